// The faults of the data and their messages, and the allocation that ends the run when memory
// runs out.
#include "sgi/fault.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/pm.hpp"

void Fault::describe(char* text, std::size_t size) const {
  switch (kind) {
    case none:
      std::snprintf(text, size, "%s", "");
      break;
    case short_read:
      if (error == 0)
        std::snprintf(text, size, "premature EOF");
      else
        std::snprintf(text, size, "read error: %s", std::strerror(error));
      break;
    case bad_offset:
      std::snprintf(text, size, "seek error for offset %ld", static_cast<long>(offset));
      break;
    case too_much_data:
      std::snprintf(text, size, "RLE error: too much input data (space left %d, need %d)", left, need);
      break;
    case short_literal:
      std::snprintf(text, size, "RLE error: not enough data for literal run (data left %d, need %d)", left, need);
      break;
    case short_replicate:
      std::snprintf(text, size, "RLE error: not enough data for replicate run");
      break;
    case no_terminator:
      std::snprintf(text, size, "RLE error: no terminating 0-byte");
      break;
  }
}

void Fault::end_run() const {
  char text[256];
  describe(text, sizeof text);
  pm_error("%s", text);
}

void Fault::warn() const {
  char text[256];
  describe(text, sizeof text);
  pm_warning("%s", text);
}

void* alloc_or_fail(std::int64_t size) {
  if (size == 0) return nullptr;
  // A negative size or one beyond the address space is a request the heap cannot meet.
  void* block = size > 0 && static_cast<std::uint64_t>(size) <= std::numeric_limits<std::size_t>::max()
                    ? std::malloc(static_cast<std::size_t>(size))
                    : nullptr;
  if (block == nullptr) pm_error("out of memory allocating %" PRId64 " bytes", size);
  return block;
}

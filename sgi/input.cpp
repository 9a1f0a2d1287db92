// Checked input and allocation.
#include "sgi/input.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

int read_fault_error(std::FILE* in) {
  if (std::ferror(in) == 0) return 0;
  // A read can fail without a reason the system gave (an error indicator set before).
  return errno != 0 ? errno : EIO;
}

void read_fault_text(int error, char* text, std::size_t size) {
  if (error == 0) std::snprintf(text, size, "premature EOF");
  else std::snprintf(text, size, "read error: %s", std::strerror(error));
}

void fail_read(std::FILE* in) {
  char text[256];
  read_fault_text(read_fault_error(in), text, sizeof text);
  pm_error("%s", text);
}

std::size_t read_bytes(std::FILE* in, std::size_t count, void* destination) {
  return std::fread(destination, 1, count, in);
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

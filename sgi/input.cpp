// Checked input and allocation.
#include "sgi/input.hpp"

#include <cinttypes>
#include <cstdlib>
#include <limits>

void fail_read(std::FILE* in) {
  if (std::ferror(in) != 0) pm_error("read error");
  pm_error("premature EOF");
}

bool read_block(std::FILE* in, std::int32_t count, void* destination) {
  const auto wanted = static_cast<std::size_t>(count);
  return std::fread(destination, 1, wanted, in) == wanted;
}

void fill_block(std::FILE* in, std::int32_t count, void* destination) {
  if (!read_block(in, count, destination)) fail_read(in);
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

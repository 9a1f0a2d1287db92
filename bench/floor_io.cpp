// The I/O alone of a conversion of one SGI file, for comparison: read the whole file in large
// blocks and write as many bytes as the anymap would take, as bench/floor.cpp does, but hold
// no rows in memory at all. What a conversion takes beyond this is the work on the samples
// and the memory that holds them.
//
// Usage: floor_io FILE > /dev/null
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t block_bytes = 1 << 20;
// Writes take a pipe's default capacity at a time: larger ones are slower through a pipe.
constexpr std::size_t write_bytes = 1 << 16;

unsigned char block[block_bytes];

[[noreturn]] void die(const char* text, const char* path) {
  std::fprintf(stderr, "floor_io: %s %s\n", text, path);
  std::exit(1);
}

std::uint32_t be(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: floor_io FILE > /dev/null\n");
    return 1;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) die("cannot open", argv[1]);
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  if (std::fread(block, 1, 512, in) != 512) die("no header in", argv[1]);
  const std::uint32_t xsize = be(block + 6, 2);
  const std::uint32_t ysize = be(block + 8, 2);
  const std::uint32_t zsize = be(block + 10, 2);
  const std::uint32_t maxval = be(block + 16, 4) - be(block + 12, 4);
  while (std::fread(block, 1, block_bytes, in) == block_bytes) {
  }
  if (std::ferror(in) != 0) die("cannot read", argv[1]);

  const std::uint32_t written_maxval = maxval == 0 ? 1 : maxval;
  const int header_length = std::snprintf(reinterpret_cast<char*>(block), 64, "P%c\n%u %u\n%u\n",
                                          zsize >= 3 ? '6' : '5', xsize, ysize, written_maxval);
  std::uint64_t left = std::uint64_t{xsize} * ysize * (zsize >= 3 ? 3 : 1) * (written_maxval < 256 ? 1 : 2) +
                       static_cast<std::uint64_t>(header_length);
  while (left > 0) {
    const std::size_t count = left < write_bytes ? static_cast<std::size_t>(left) : write_bytes;
    if (std::fwrite(block, 1, count, stdout) != count) die("cannot write for", argv[1]);
    left -= count;
  }
  return 0;
}

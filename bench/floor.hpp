// What the floors (bench/floor.cpp, bench/floor_io.cpp) share: the whole SGI file read in
// large blocks, and as many bytes written as the anymap would take.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>

namespace floor_run {

constexpr std::size_t block_bytes = 1 << 20;
// Writes take a pipe's default capacity at a time: larger ones are slower through a pipe.
constexpr std::size_t write_bytes = 1 << 16;
// A pipe on standard output is given room for this many bytes where it has less, as
// sgi2anymap gives it.
constexpr int pipe_room = 1 << 20;

inline unsigned char block[block_bytes];

[[noreturn]] inline void die(const char* program, const char* text, const char* path) {
  std::fprintf(stderr, "%s: %s %s\n", program, text, path);
  std::exit(1);
}

inline std::uint32_t be(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The header's fields that the output depends on.
struct Image {
  std::uint32_t xsize;
  std::uint32_t ysize;
  std::uint32_t zsize;
  std::uint32_t bpc;
  std::uint32_t maxval;
};

// Takes FILE from the command line ("usage: PROGRAM FILE > /dev/null" otherwise), reads it
// whole and returns its header's fields.
inline Image read_whole_file(const char* program, int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE > /dev/null\n", program);
    std::exit(1);
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) die(program, "cannot open", argv[1]);
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
#if defined(F_SETPIPE_SZ)
  const int room = fcntl(1, F_GETPIPE_SZ);
  if (room >= 0 && room < pipe_room) fcntl(1, F_SETPIPE_SZ, pipe_room);
#endif
  if (std::fread(block, 1, 512, in) != 512) die(program, "no header in", argv[1]);
  const Image image{be(block + 6, 2), be(block + 8, 2), be(block + 10, 2), block[3] == 2 ? 2u : 1u,
                    be(block + 16, 4) - be(block + 12, 4)};
  while (std::fread(block, 1, block_bytes, in) == block_bytes) {
  }
  if (std::ferror(in) != 0) die(program, "cannot read", argv[1]);
  return image;
}

// Writes the anymap's header and as many bytes as its samples take, in blocks that hold
// `mark` (so that work whose result it is cannot be left out).
inline void write_anymap_bytes(const char* program, const Image& image, unsigned char mark, const char* path) {
  const std::uint32_t written_maxval = image.maxval == 0 ? 1 : image.maxval;
  const int header_length = std::snprintf(reinterpret_cast<char*>(block), 64, "P%c\n%u %u\n%u\n",
                                          image.zsize >= 3 ? '6' : '5', image.xsize, image.ysize, written_maxval);
  std::uint64_t left = std::uint64_t{image.xsize} * image.ysize * (image.zsize >= 3 ? 3 : 1) *
                           (written_maxval < 256 ? 1 : 2) +
                       static_cast<std::uint64_t>(header_length);
  block[write_bytes - 1] = mark;
  while (left > 0) {
    const std::size_t count = left < write_bytes ? static_cast<std::size_t>(left) : write_bytes;
    if (std::fwrite(block, 1, count, stdout) != count) die(program, "cannot write for", path);
    left -= count;
  }
}

}  // namespace floor_run

// Checked input and allocation: every operation delivers what it was asked for or ends the run.
#pragma once

#include <cstdint>
#include <cstdio>

#include "support/pm.hpp"

// Ends the run with "read error" when the stream's error indicator is set, otherwise with
// "premature EOF".
[[noreturn]] void fail_read(std::FILE* in);

// The next byte, 0 to 255; a byte 255 is a value like any other.
inline std::uint16_t next_byte(std::FILE* in) {
  const int byte = SGI2ANYMAP_GETC_UNLOCKED(in);
  if (byte == EOF) fail_read(in);
  return static_cast<std::uint16_t>(byte);
}

// The next two bytes, first byte most significant.
inline std::uint16_t next_be16(std::FILE* in) {
  std::uint16_t value = 0;
  if (pm_readbigshort(in, &value) == -1) fail_read(in);
  return value;
}

// The next four bytes, first byte most significant, as a signed value.
inline std::int32_t next_be32(std::FILE* in) {
  std::int32_t value = 0;
  if (pm_readbiglong(in, &value) == -1) fail_read(in);
  return value;
}

// Reads `count` bytes into `destination` with one block read; false when fewer were there
// or a read failed, the stream's indicators telling which (see fail_read).
bool read_block(std::FILE* in, std::int32_t count, void* destination);

// Reads exactly `count` bytes into `destination` with one block read.
void fill_block(std::FILE* in, std::int32_t count, void* destination);

// An uninitialised block of `size` bytes, or no block (nullptr) for 0. When the heap gives
// nothing the run ends with "out of memory allocating SIZE bytes", SIZE in full: the size is
// 64-bit because the RLE row table alone can need up to 65535 * 65535 * 8 bytes.
void* alloc_or_fail(std::int64_t size);

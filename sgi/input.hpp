// Checked input and allocation: every operation delivers what it was asked for or ends the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "support/pm.hpp"

// Ends the run with "read error: REASON" (REASON the system's text for errno, which the
// failed read left) when the stream's error indicator is set, otherwise with "premature EOF".
[[noreturn]] void fail_read(std::FILE* in);

// The message of a read that came short: "premature EOF" for `error` 0 (the data ended),
// otherwise "read error: REASON" for that errno value, into `text` of `size` bytes.
void read_fault_text(int error, char* text, std::size_t size);

// The errno of the read that just came short of `in`: 0 when the data ended.
int read_fault_error(std::FILE* in);

// The next four bytes, first byte most significant, as a signed value.
inline std::int32_t next_be32(std::FILE* in) {
  std::int32_t value = 0;
  if (pm_readbiglong(in, &value) == -1) fail_read(in);
  return value;
}

// Reads up to `count` bytes into `destination` with one block read; returns how many were
// there: fewer when the data ended or a read failed, the stream's indicators telling which.
std::size_t read_bytes(std::FILE* in, std::size_t count, void* destination);

// An uninitialised block of `size` bytes, or no block (nullptr) for 0. When the heap gives
// nothing the run ends with "out of memory allocating SIZE bytes", SIZE in full: the size is
// 64-bit because the RLE row table alone can need up to 65535 * 65535 * 8 bytes.
void* alloc_or_fail(std::int64_t size);

// What ends a conversion: a fault of the data, which knows its message, and memory that the
// heap cannot give.
#pragma once

#include <cstddef>
#include <cstdint>

// A fault of the data, met reading a row or expanding a coded one. Kind none is no fault.
struct Fault {
  enum Kind : std::uint8_t {
    none,
    short_read,       // the data ended (`error` 0) or a read failed with errno `error`
    bad_offset,       // a coded row's `offset` cannot be reached
    too_much_data,    // a run needs `need` samples where `left` are left
    short_literal,    // a literal run needs `need` elements where `left` are left
    short_replicate,  // a replicate run has no element to repeat
    no_terminator,    // the elements end before the row does
  } kind = none;
  int error = 0;
  std::int64_t offset = 0;
  std::int32_t left = 0;
  std::int32_t need = 0;

  explicit operator bool() const { return kind != none; }

  // The message: "premature EOF", "read error: REASON", "seek error for offset N" or one of
  // the "RLE error: ..." texts; "" for none. Into `text` of `size` bytes.
  void describe(char* text, std::size_t size) const;

  // Ends the run with the message (pm_error).
  [[noreturn]] void end_run() const;

  // Prints the message whatever -quiet says (pm_warning), and returns.
  void warn() const;
};

// An uninitialised block of `size` bytes, or no block (nullptr) for 0. When the heap gives
// nothing the run ends with "out of memory allocating SIZE bytes", SIZE in full: the size is
// 64-bit because the RLE row table alone can need up to 65535 * 65535 * 8 bytes.
void* alloc_or_fail(std::int64_t size);

// The RLE row table and the expansion of one run-length coded row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Where one coded row lies on file and how many bytes it takes; both as stored, signed.
struct RowExtent {
  std::int32_t offset;
  std::int32_t byte_length;
};
static_assert(sizeof(RowExtent) == 8);

// Reads `entry_count` offsets, then `entry_count` lengths, from the stream's position (byte
// 512) without seeking. Returns the table indexed channel * ysize + row, or nullptr for 0
// entries. No value is checked; a short table ends the run with "premature EOF".
RowExtent* load_row_extents(std::FILE* in, std::uint32_t entry_count);

// What is wrong with a badly coded row, with the numbers its message gives.
struct RleFault {
  enum Kind : std::uint8_t { none, too_much_data, short_literal, short_replicate, no_terminator } kind;
  std::int32_t left;  // space left (too_much_data) or data left (short_literal)
  std::int32_t need;  // the run's count (too_much_data, short_literal)
};

// The fault's message, one of the four "RLE error: ..." texts, into `text` of `size` bytes.
void rle_fault_text(const RleFault& fault, char* text, std::size_t size);

// Expands the coded elements `data` (`data_left` of them) into `out_row`, which has room for
// `space_left` samples. Returns after a control element with count 0, with the samples that
// no run reached set to 0, or when the elements run out right after a run that filled the
// row's last sample (at least one run taken: an empty row of no samples is no row). It writes
// only within the `space_left` samples, and reads only within the first `data_left` elements
// and within the first 2 * space_left + 1: every run takes at most two elements per sample it
// writes, and the control element that ends the row one more. A `data_left` below 0 counts as
// no elements. A badly coded row ends the run with its "RLE error: ..." message, leaving
// `out_row` undefined. Elements are std::uint8_t for 1-byte samples and std::uint16_t for
// 2-byte ones, whose bits 8-15 a control element's meaning ignores.
void expand_rle_row(const std::uint8_t* data, std::int32_t data_left, std::uint8_t* out_row, std::int32_t space_left);
void expand_rle_row(const std::uint16_t* data, std::int32_t data_left, std::uint16_t* out_row,
                    std::int32_t space_left);

// Expands as expand_rle_row, within the same bounds, but returns what is wrong with a badly
// coded row instead of ending the run (kind none for a well coded one). The samples written
// before the first fault are kept, and the rest of the row is 0.
RleFault salvage_rle_row(const std::uint8_t* data, std::int32_t data_left, std::uint8_t* out_row,
                         std::int32_t space_left);
RleFault salvage_rle_row(const std::uint16_t* data, std::int32_t data_left, std::uint16_t* out_row,
                         std::int32_t space_left);

// How many coded rows expand_rle_rows takes at once.
constexpr int rle_lanes = 4;

// Expands rle_lanes coded rows, each into a row with room for `space_left` samples, as
// expand_rle_row would one after the other (and within the same bounds), but side by side.
// Returns rle_lanes when every row is well coded. Otherwise it returns the index of the first
// badly coded row and reports nothing: the rows before it are expanded, that row and those
// after it are undefined, and salvage_rle_row on that row gives its fault.
int expand_rle_rows(const std::uint8_t* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    std::uint8_t* const out_rows[rle_lanes], std::int32_t space_left);
int expand_rle_rows(const std::uint16_t* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    std::uint16_t* const out_rows[rle_lanes], std::int32_t space_left);

// Whether expand_rle_row would expand each of `count` coded rows, row k of `data_left[k]`
// elements from `data[k]`, without a fault, found without writing a sample and within the
// same bounds. The rows are walked side by side.
bool rle_rows_sound(const std::uint8_t* const data[], const std::int32_t data_left[], std::uint32_t count,
                    std::int32_t space_left);
bool rle_rows_sound(const std::uint16_t* const data[], const std::int32_t data_left[], std::uint32_t count,
                    std::int32_t space_left);

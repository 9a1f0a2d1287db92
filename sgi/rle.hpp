// The RLE row table, and the expansion of run-length coded rows.
#pragma once

#include <cstdint>

#include "sgi/fault.hpp"

class Source;

// Where each coded row lies and how many bytes it takes, both as stored, signed, indexed
// channel * ysize + row.
struct RowTable {
  const std::int32_t* offsets;
  const std::int32_t* byte_lengths;
};

// Reads `entry_count` offsets, then `entry_count` lengths, from byte 512 of the image. No
// value is checked; a short table ends the run with its fault. Null arrays for 0 entries.
RowTable load_row_table(Source& source, std::uint32_t entry_count);

// Expands the coded elements `data` (`data_left` of them) into `out_row`, which has room for
// `space_left` samples, and returns what is wrong with a badly coded row (kind none for a
// well coded one). The row ends at a control element with count 0, with the samples that no
// run reached set to 0, or when the elements run out right after a run that filled the row's
// last sample (at least one run taken: an empty row of no samples is no row). Of a badly coded
// row the samples written before its first fault are kept, and the rest is 0. It writes only
// within the `space_left` samples, and reads only within the first `data_left` elements and
// within the first 2 * space_left + 1: every run takes at most two elements per sample it
// writes, and the control element that ends the row one more. A `data_left` below 0 counts
// as no elements. With `out_row` nullptr the row is only walked: the same runs are taken and
// the same fault found, and nothing is written. Elements are std::uint8_t for 1-byte samples
// and std::uint16_t for 2-byte ones, whose bits 8-15 a control element's meaning ignores.
template <typename Element>
Fault salvage_rle_row(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left);

// How many coded rows expand_rle_rows takes at once.
constexpr int rle_lanes = 4;

// Expands rle_lanes coded rows, each into a row with room for `space_left` samples, as
// salvage_rle_row would one after the other (and within the same bounds), but side by side;
// with `out_rows` nullptr only walks them. Returns rle_lanes when every row is well coded.
// Otherwise it returns the index of the first badly coded row: the rows before it are
// expanded, that row and those after it are undefined, and salvage_rle_row on that row gives
// its fault.
template <typename Element>
int expand_rle_rows(const Element* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    Element* const out_rows[rle_lanes], std::int32_t space_left);

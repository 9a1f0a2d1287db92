// The RLE row table and row expansion.
//
//   byte 512                      entry_count offsets, big-endian 32-bit, entry 0 first
//   512 + 4 * entry_count         entry_count lengths in bytes, the same way
//   wherever the offsets point    the coded rows
//
// Entry index = channel * ysize + row. A coded row is a series of runs, each opened by a
// control element: bits 0-6 count (0 ends the row), bit 7 set for a literal run of count
// elements, clear for a replicate run of the one element that follows; bits 8-15 ignored.
#include "sgi/rle.hpp"

#include <cstdint>

#include "sgi/input.hpp"
#include "support/pm.hpp"

RowExtent* load_row_extents(std::FILE* in, std::uint32_t entry_count) {
  const auto table = static_cast<RowExtent*>(
      alloc_or_fail(static_cast<std::int64_t>(std::uint64_t{entry_count} * sizeof(RowExtent))));
  for (std::uint32_t i = 0; i < entry_count; ++i) table[i].offset = next_be32(in);
  for (std::uint32_t i = 0; i < entry_count; ++i) table[i].byte_length = next_be32(in);
  return table;
}

void expand_rle_row(const Sample* data, std::int32_t data_left, Sample* out_row, std::int32_t space_left) {
  for (;;) {
    if (data_left <= 0) pm_error("RLE error: no terminating 0-byte");
    const Sample control = *data++;
    --data_left;
    const std::int32_t count = control & 0x7F;
    if (count == 0) return;
    // Space before run kind: an over-long literal run reports the space message.
    if (space_left < count) pm_error("RLE error: too much input data (space left %d, need %d)", space_left, count);
    space_left -= count;
    if ((control & 0x80) != 0) {
      if (data_left < count)
        pm_error("RLE error: not enough data for literal run (data left %d, need %d)", data_left, count);
      for (std::int32_t i = 0; i < count; ++i) *out_row++ = *data++;
      data_left -= count;
    } else {
      if (data_left == 0) pm_error("RLE error: not enough data for replicate run");
      const Sample value = *data++;
      --data_left;
      for (std::int32_t i = 0; i < count; ++i) *out_row++ = value;
    }
  }
}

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

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sgi/input.hpp"
#include "support/pm.hpp"

RowExtent* load_row_extents(std::FILE* in, std::uint32_t entry_count) {
  const auto table = static_cast<RowExtent*>(
      alloc_or_fail(static_cast<std::int64_t>(std::uint64_t{entry_count} * sizeof(RowExtent))));
  for (std::uint32_t i = 0; i < entry_count; ++i) table[i].offset = next_be32(in);
  for (std::uint32_t i = 0; i < entry_count; ++i) table[i].byte_length = next_be32(in);
  return table;
}

namespace {

// Runs are written in whole blocks of this many samples where the row and the data have room
// for them, so that the short runs of a photo cost no loop exit of their own; what a block
// writes past its run is overwritten by the next run or by the zeros that end the row.
constexpr std::int32_t block_samples = 16;

}  // namespace

void expand_rle_row(const Sample* data, std::int32_t data_left, Sample* out_row, std::int32_t space_left) {
  for (;;) {
    if (data_left <= 0) pm_error("RLE error: no terminating 0-byte");
    const Sample control = *data++;
    --data_left;
    const std::int32_t count = control & 0x7F;
    if (count == 0) break;
    // Space before run kind: an over-long literal run reports the space message.
    if (space_left < count) pm_error("RLE error: too much input data (space left %d, need %d)", space_left, count);
    const bool literal = (control & 0x80) != 0;
    const std::int32_t taken = literal ? count : 1;
    if (data_left < taken) {
      if (literal) pm_error("RLE error: not enough data for literal run (data left %d, need %d)", data_left, count);
      pm_error("RLE error: not enough data for replicate run");
    }

    // Blocks stay within the row's space and its elements (also for a replicate run, so that
    // the test does not depend on the run kind); and since every run takes at most two
    // elements per sample, within 2 * space_left + 1 elements too.
    const std::int32_t span = (count + block_samples - 1) / block_samples * block_samples;
    if (span <= space_left && span <= data_left) {
      Sample value[block_samples];
      std::fill_n(value, block_samples, *data);
      const Sample* from = literal ? data : value;
      const std::int32_t step = literal ? block_samples : 0;
      for (std::int32_t i = 0; i < span; i += block_samples, from += step)
        std::memcpy(out_row + i, from, sizeof value);
    } else if (literal) {
      std::copy_n(data, count, out_row);
    } else {
      std::fill_n(out_row, count, *data);
    }
    out_row += count;
    space_left -= count;
    data += taken;
    data_left -= taken;
  }
  std::fill_n(out_row, space_left, Sample{0});
}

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
#include <cstdio>
#include <cstring>

#include "sgi/header.hpp"
#include "sgi/source.hpp"
#include "support/clones.hpp"

RowTable load_row_table(Source& source, std::uint32_t entry_count) {
  const auto bytes = static_cast<std::int64_t>(std::uint64_t{entry_count} * 8);
  auto* const values = static_cast<std::int32_t*>(alloc_or_fail(bytes));
  std::int64_t got = 0;
  const Fault fault = source.read(source.origin() + header_bytes, values, bytes, got);
  if (fault) fault.end_run();
  auto* const stored = reinterpret_cast<std::uint8_t*>(values);
  for (std::uint64_t i = 0; i < std::uint64_t{entry_count} * 2; ++i) {
    const std::uint8_t* const at = stored + 4 * i;
    values[i] = static_cast<std::int32_t>(std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 |
                                          std::uint32_t{at[2]} << 8 | at[3]);
  }
  return {values, values + entry_count};
}

namespace {

// Runs are written in whole blocks of this many samples where the row and the data have room
// for them, so that the short runs of a photo cost no loop exit of their own; what a block
// writes past its run is overwritten by the next run or by the zeros that end the row.
constexpr std::uint32_t block_samples = 16;

// A block of samples as one vector register (one of AVX2's for 2-byte samples).
template <typename Element>
struct Blocks {
  typedef Element Block __attribute__((vector_size(block_samples * sizeof(Element))));
  static_assert(sizeof(Block) == block_samples * sizeof(Element));
};

// One block of samples: the elements at `from`, or the one repeated, through `mask`.
template <typename Block, typename Element>
[[gnu::always_inline]] inline void put_block(Element* out, const Element* from, const Block& mask,
                                             const Block& repeated) {
  Block elements;
  std::memcpy(&elements, from, sizeof elements);
  const Block block = (elements & mask) | (repeated & ~mask);
  std::memcpy(out, &block, sizeof block);
}

// Writes the run of `count` samples whose elements follow its control element at `from`, in
// whole blocks: at least one, and as many as cover `count`, each taking as many elements from
// `from` on, for a replicate run too. The samples are taken from those elements or from the
// one repeated through a mask rather than a branch, since the kinds of a photo's runs follow
// no pattern that a branch predictor learns. `literal` is all ones for a literal run, 0 for a
// replicate one. A count of 0 writes one block.
template <typename Element>
[[gnu::always_inline]] inline void write_blocks(Element* out, const Element* from, std::uint32_t count,
                                                std::uint32_t literal) {
  using Block = typename Blocks<Element>::Block;
  const Block mask = Block{} + static_cast<Element>(literal);
  const Block repeated = Block{} + *from;
  put_block(out, from, mask, repeated);
  if (count > block_samples) [[unlikely]]
    for (std::uint32_t i = block_samples; i < count; i += block_samples) put_block(out + i, from + i, mask, repeated);
}

// The checked expansion. `ran` tells whether a run of the row was taken before `data`. At a
// fault the rest of the row is set to 0: a block written past the last whole run is not left
// behind. Without `Write` the row is only walked, and `out_row` is not used: the same runs
// are taken and the same fault found.
template <typename Element, bool Write>
Fault expand_checked(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left, bool ran) {
  Fault fault;
  for (;;) {
    if (data_left <= 0) {
      // A row whose runs fill it exactly is whole without the control element that closes it.
      if (ran && space_left == 0) break;
      fault = {Fault::no_terminator};
      break;
    }
    const Element control = *data++;
    --data_left;
    const std::int32_t count = control & 0x7F;
    if (count == 0) break;
    // Space before run kind: an over-long literal run reports the space message.
    if (space_left < count) {
      fault = {Fault::too_much_data, 0, 0, space_left, count};
      break;
    }
    const bool literal = (control & 0x80) != 0;
    const std::int32_t taken = literal ? count : 1;
    if (data_left < taken) {
      fault = literal ? Fault{Fault::short_literal, 0, 0, data_left, count} : Fault{Fault::short_replicate};
      break;
    }
    // Whole blocks where they stay within the row's space and its elements, and so within
    // the bounds that salvage_rle_row promises.
    if constexpr (Write) {
      const auto span = static_cast<std::int32_t>((static_cast<std::uint32_t>(count) + block_samples - 1) /
                                                  block_samples * block_samples);
      if (span <= space_left && span <= data_left) {
        write_blocks(out_row, data, static_cast<std::uint32_t>(count), literal ? ~0u : 0u);
      } else if (literal) {
        std::copy_n(data, count, out_row);
      } else {
        std::fill_n(out_row, count, *data);
      }
      out_row += count;
    }
    space_left -= count;
    data += taken;
    data_left -= taken;
    ran = true;
  }
  if constexpr (Write) std::fill_n(out_row, space_left, Element{0});
  return fault;
}

// How far a lane moves past a run, by the low byte of its control element: past the control
// element and the one element of a replicate run or the count of a literal one; not at all at
// the element that ends a row, where a lane stays. A table load is fewer steps than working
// it out, on the chain of dependent loads that a row is.
struct RunSteps {
  std::uint8_t of[256];
  constexpr RunSteps() : of() {
    for (unsigned control = 0; control < 256; ++control) {
      const unsigned count = control & 0x7F;
      of[control] = static_cast<std::uint8_t>(count == 0 ? 0 : (control & 0x80) != 0 ? 1 + count : 2);
    }
  }
};
constexpr RunSteps run_steps;

constexpr std::int32_t lane_reach = 8 * block_samples + 1;

// Where a row of the side-by-side expansion stands: its next control element, and how many
// samples its runs filled (into `row` when writing; without Write they are only counted).
// Before `data_end` and `filled_end` every run fits without a test: a run writes at most 128
// samples (127 rounded up to whole blocks) and looks at most 129 elements ahead, its control
// element included, which keeps it within the bounds that salvage_rle_row promises too. The
// ends are compared before subtracting: a data_left as low as the smallest 32-bit value is
// no element.
template <typename Element, bool Write>
struct Lane {
  const Element* data;
  const Element* data_end;
  Element* row;
  std::int32_t filled;
  std::int32_t filled_end;

  Lane(const Element* start, std::int32_t data_left, Element* out_row, std::int32_t space_left)
      : data(start),
        data_end(start + (data_left > lane_reach ? data_left - lane_reach : 0)),
        row(out_row),
        filled(0),
        filled_end(space_left > lane_reach ? space_left - lane_reach : 0) {}

  // Whether the next `steps` runs fit untested: a run moves both places less than lane_reach.
  bool in_reach(std::int32_t steps) const {
    return data_end - data > (steps - 1) * lane_reach && filled_end - filled > (steps - 1) * lane_reach;
  }
  // Whether a lane in reach stands at the control element that ends its row.
  bool at_end() const { return (data[0] & 0x7F) == 0; }

  // One run, with no test. At the row's end the lane stays where it is, and the block
  // written there is overwritten by the row's zeros, however often the step is taken.
  [[gnu::always_inline]] void step() {
    const std::uint32_t control = data[0] & 0xFFu;
    const std::uint32_t count = control & 0x7F;
    if constexpr (Write) write_blocks(row + filled, data + 1, count, 0u - (control >> 7));
    data += run_steps.of[control];
    filled += static_cast<std::int32_t>(count);
  }

  // The rest of the row, from `start`'s `data_left` elements: its runs one at a time while
  // they fit untested, then run by run with every test. Returns the row's fault.
  Fault finish(const Element* start, std::int32_t data_left, std::int32_t space_left) {
    while (in_reach(1) && !at_end()) step();
    const auto taken = static_cast<std::int32_t>(data - start);
    return expand_checked<Element, Write>(data, data_left - taken, Write ? row + filled : nullptr, space_left - filled,
                                          filled > 0);
  }
};

// Runs taken per lane between two reach tests, while every lane is far from its ends.
constexpr std::int32_t batch_steps = 8;

// A run's place in its row depends on the run before it, so a row is a chain of dependent
// loads; four rows side by side keep the processor busy four times over. Far from the rows'
// ends, the lanes take batch_steps runs between tests. Returns the index of the first badly
// coded row, rle_lanes for none. Inlined into each clone, and into the walk.
template <typename Element, bool Write>
[[gnu::always_inline]] inline int side_by_side(const Element* const data[rle_lanes],
                                               const std::int32_t data_left[rle_lanes],
                                               Element* const out_rows[rle_lanes], std::int32_t space_left) {
  static_assert(rle_lanes == 4);
  using L = Lane<Element, Write>;
  L a(data[0], data_left[0], Write ? out_rows[0] : nullptr, space_left);
  L b(data[1], data_left[1], Write ? out_rows[1] : nullptr, space_left);
  L c(data[2], data_left[2], Write ? out_rows[2] : nullptr, space_left);
  L d(data[3], data_left[3], Write ? out_rows[3] : nullptr, space_left);
  const auto go_on = [&](std::int32_t steps) {
    return a.in_reach(steps) && b.in_reach(steps) && c.in_reach(steps) && d.in_reach(steps) &&
           !(a.at_end() || b.at_end() || c.at_end() || d.at_end());
  };
  const auto step_all = [&] {
    a.step();
    b.step();
    c.step();
    d.step();
  };
  while (go_on(batch_steps))
    for (std::int32_t i = 0; i < batch_steps; ++i) step_all();
  while (go_on(1)) step_all();
  L* const lanes[rle_lanes] = {&a, &b, &c, &d};
  for (int k = 0; k < rle_lanes; ++k)
    if (lanes[k]->finish(data[k], data_left[k], space_left)) return k;
  return rle_lanes;
}

// The expansion for each element type, cloned for AVX2, where a block of 2-byte samples is
// one vector register. A cloned function cannot be a template, hence one per type; and it is
// called from this file only: clang names its dispatcher apart from the function, so that a
// call from another file would not link.
SGI2ANYMAP_CLONES int expand_side_by_side(const std::uint8_t* const data[rle_lanes],
                                          const std::int32_t data_left[rle_lanes],
                                          std::uint8_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return side_by_side<std::uint8_t, true>(data, data_left, out_rows, space_left);
}

SGI2ANYMAP_CLONES int expand_side_by_side(const std::uint16_t* const data[rle_lanes],
                                          const std::int32_t data_left[rle_lanes],
                                          std::uint16_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return side_by_side<std::uint16_t, true>(data, data_left, out_rows, space_left);
}

}  // namespace

template <typename Element>
Fault salvage_rle_row(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left) {
  if (out_row == nullptr) return expand_checked<Element, false>(data, data_left, nullptr, space_left, false);
  return expand_checked<Element, true>(data, data_left, out_row, space_left, false);
}

template <typename Element>
int expand_rle_rows(const Element* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    Element* const out_rows[rle_lanes], std::int32_t space_left) {
  if (out_rows == nullptr) return side_by_side<Element, false>(data, data_left, nullptr, space_left);
  return expand_side_by_side(data, data_left, out_rows, space_left);
}

template Fault salvage_rle_row(const std::uint8_t*, std::int32_t, std::uint8_t*, std::int32_t);
template Fault salvage_rle_row(const std::uint16_t*, std::int32_t, std::uint16_t*, std::int32_t);
template int expand_rle_rows(const std::uint8_t* const[rle_lanes], const std::int32_t[rle_lanes],
                             std::uint8_t* const[rle_lanes], std::int32_t);
template int expand_rle_rows(const std::uint16_t* const[rle_lanes], const std::int32_t[rle_lanes],
                             std::uint16_t* const[rle_lanes], std::int32_t);

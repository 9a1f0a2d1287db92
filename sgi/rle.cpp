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

#include "sgi/input.hpp"
#include "support/clones.hpp"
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
// replicate one. Returns false for a count of 0, having written one block.
template <typename Element>
[[gnu::always_inline]] inline bool write_blocks(Element* out, const Element* from, std::uint32_t count,
                                                std::uint32_t literal) {
  using Block = typename Blocks<Element>::Block;
  const Block mask = Block{} + static_cast<Element>(literal);
  const Block repeated = Block{} + *from;
  put_block(out, from, mask, repeated);
  // One test for both rare cases: a count of 0, and a run of more than one block.
  if (count - 1 >= block_samples) [[unlikely]] {
    if (count == 0) return false;
    for (std::uint32_t i = block_samples; i < count; i += block_samples) put_block(out + i, from + i, mask, repeated);
  }
  return true;
}

// The checked expansion. `ran` tells whether a run of the row was taken before `data`. At a
// fault the rest of the row is set to 0: a block written past the last whole run is not left
// behind. Without `Write` the row is only walked, and `out_row` is not used: the same runs
// are taken and the same fault found.
template <typename Element, bool Write = true>
RleFault expand_checked(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left,
                        bool ran) {
  RleFault fault{RleFault::none, 0, 0};
  for (;;) {
    if (data_left <= 0) {
      // A row whose runs fill it exactly is whole without the control element that closes it.
      if (ran && space_left == 0) break;
      fault = {RleFault::no_terminator, 0, 0};
      break;
    }
    const Element control = *data++;
    --data_left;
    const std::int32_t count = control & 0x7F;
    if (count == 0) break;
    // Space before run kind: an over-long literal run reports the space message.
    if (space_left < count) {
      fault = {RleFault::too_much_data, space_left, count};
      break;
    }
    const bool literal = (control & 0x80) != 0;
    const std::int32_t taken = literal ? count : 1;
    if (data_left < taken) {
      fault = literal ? RleFault{RleFault::short_literal, data_left, count} : RleFault{RleFault::short_replicate, 0, 0};
      break;
    }
    // Whole blocks where they stay within the row's space and its elements, and so within
    // the bounds that expand_rle_row promises.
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

// Where a row of the side-by-side expansion stands. Before `data_end` and `out_end` every run
// fits without a test: a run writes at most 128 samples (127 rounded up to whole blocks) and
// looks at most 129 elements ahead, its control element included, which keeps it within the
// bounds that expand_rle_row promises too.
template <typename Element>
struct Lane {
  const Element* data;
  Element* out;
  const Element* data_end;
  Element* out_end;
};

constexpr std::int32_t lane_reach = 8 * block_samples + 1;

// Compared before subtracting: a data_left as low as the smallest 32-bit value is no element.
template <typename Element>
Lane<Element> start_lane(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left) {
  return Lane<Element>{data, out_row, data + (data_left > lane_reach ? data_left - lane_reach : 0),
                       out_row + (space_left > lane_reach ? space_left - lane_reach : 0)};
}

// Whether the next `steps` runs of the lane fit untested: a run moves both places less than
// lane_reach.
template <typename Element>
bool in_reach(const Lane<Element>& lane, std::int32_t steps = 1) {
  return lane.data_end - lane.data > (steps - 1) * lane_reach && lane.out_end - lane.out > (steps - 1) * lane_reach;
}

// Whether a lane in reach stands at the control element that ends its row.
template <typename Element>
bool at_end(const Lane<Element>& lane) {
  return (lane.data[0] & 0x7F) == 0;
}

// One run of a lane, with no test but the count's. At the row's end the lane stays where it
// is, and the block written there is overwritten by the row's zeros, however often the step
// is taken.
template <typename Element>
[[gnu::always_inline]] inline void step_lane(Lane<Element>& lane) {
  const std::uint32_t control = lane.data[0];
  const std::uint32_t count = control & 0x7F;
  const std::uint32_t literal = 0u - ((control >> 7) & 1);  // all ones for a literal run
  const Element* const from = lane.data + 1;
  if (!write_blocks(lane.out, from, count, literal)) return;
  lane.out += count;
  lane.data = from + 1 + ((count - 1) & literal);
}

// Ends a lane after the side-by-side loop: its runs one at a time while they fit untested,
// then the rest of the row checked run by run.
template <typename Element>
bool finish_lane(Lane<Element> lane, const Element* data, std::int32_t data_left, Element* out_row,
                 std::int32_t space_left) {
  while (in_reach(lane) && !at_end(lane)) step_lane(lane);
  const auto taken = static_cast<std::int32_t>(lane.data - data);
  const auto filled = static_cast<std::int32_t>(lane.out - out_row);
  return expand_checked(lane.data, data_left - taken, lane.out, space_left - filled, filled > 0).kind == RleFault::none;
}

// Runs taken per lane between two reach tests, while every lane is far from its ends.
constexpr std::int32_t batch_steps = 8;

// A run's place in its row depends on the run before it, so a row is a chain of dependent
// loads; four rows expanded side by side keep the processor busy four times over. Far from
// the rows' ends, the lanes take batch_steps runs between tests. Inlined into each clone.
template <typename Element>
[[gnu::always_inline]] inline int side_by_side(const Element* const data[rle_lanes],
                                               const std::int32_t data_left[rle_lanes],
                                               Element* const out_rows[rle_lanes], std::int32_t space_left) {
  static_assert(rle_lanes == 4);
  Lane<Element> a = start_lane(data[0], data_left[0], out_rows[0], space_left);
  Lane<Element> b = start_lane(data[1], data_left[1], out_rows[1], space_left);
  Lane<Element> c = start_lane(data[2], data_left[2], out_rows[2], space_left);
  Lane<Element> d = start_lane(data[3], data_left[3], out_rows[3], space_left);
  const auto go_on = [&](std::int32_t steps) {
    return in_reach(a, steps) && in_reach(b, steps) && in_reach(c, steps) && in_reach(d, steps) &&
           !(at_end(a) || at_end(b) || at_end(c) || at_end(d));
  };
  const auto step_all = [&] {
    step_lane(a);
    step_lane(b);
    step_lane(c);
    step_lane(d);
  };
  while (go_on(batch_steps))
    for (std::int32_t i = 0; i < batch_steps; ++i) step_all();
  while (go_on(1)) step_all();
  const Lane<Element> lanes[rle_lanes] = {a, b, c, d};
  for (int k = 0; k < rle_lanes; ++k)
    if (!finish_lane(lanes[k], data[k], data_left[k], out_rows[k], space_left)) return k;
  return rle_lanes;
}

// How far a walk moves past a run, by the low byte of its control element: past the control
// element and the one element of a replicate run or the count of a literal one; not at all at
// the element that ends a row, where a lane stays. A table load is fewer steps than working
// it out, on the chain of dependent loads that a walk is.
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

// Where a row of a walk stands, as a Lane does, with the samples its runs reach counted in
// place of being written.
template <typename Element>
struct WalkLane {
  const Element* data;
  const Element* data_end;
  std::int32_t filled;
  std::int32_t filled_end;

  WalkLane(const Element* row, std::int32_t data_left, std::int32_t space_left)
      : data(row),
        data_end(row + (data_left > lane_reach ? data_left - lane_reach : 0)),
        filled(0),
        filled_end(space_left > lane_reach ? space_left - lane_reach : 0) {}

  // Whether the next `steps` runs fit untested.
  bool in_reach(std::int32_t steps) const {
    return data_end - data > (steps - 1) * lane_reach && filled_end - filled > (steps - 1) * lane_reach;
  }
  bool at_end() const { return (data[0] & 0x7F) == 0; }

  // One run, with no test: at the row's end the lane stays where it is.
  [[gnu::always_inline]] void step() {
    const std::uint32_t control = data[0] & 0xFF;
    data += run_steps.of[control];
    filled += static_cast<std::int32_t>(control & 0x7F);
  }

  // Whether the rest of the row, from `row`'s `data_left` elements, is sound: its runs one at
  // a time while they fit untested, then run by run with every test.
  bool finish(const Element* row, std::int32_t data_left, std::int32_t space_left) {
    while (in_reach(1) && !at_end()) step();
    const auto taken = static_cast<std::int32_t>(data - row);
    return expand_checked<Element, false>(data, data_left - taken, nullptr, space_left - filled, filled > 0).kind ==
           RleFault::none;
  }
};

// Walks rle_lanes coded rows side by side, as side_by_side expands them, without writing a
// sample: the chain of dependent loads is all there is to a walk, and four of them keep the
// processor busy four times over.
template <typename Element>
bool walk_side_by_side(const Element* const data[], const std::int32_t data_left[], std::int32_t space_left) {
  static_assert(rle_lanes == 4);
  WalkLane<Element> a(data[0], data_left[0], space_left);
  WalkLane<Element> b(data[1], data_left[1], space_left);
  WalkLane<Element> c(data[2], data_left[2], space_left);
  WalkLane<Element> d(data[3], data_left[3], space_left);
  while (a.in_reach(batch_steps) && b.in_reach(batch_steps) && c.in_reach(batch_steps) && d.in_reach(batch_steps) &&
         !(a.at_end() || b.at_end() || c.at_end() || d.at_end())) {
    for (std::int32_t i = 0; i < batch_steps; ++i) {
      a.step();
      b.step();
      c.step();
      d.step();
    }
  }
  return a.finish(data[0], data_left[0], space_left) && b.finish(data[1], data_left[1], space_left) &&
         c.finish(data[2], data_left[2], space_left) && d.finish(data[3], data_left[3], space_left);
}

// Walks `count` coded rows, four at a time side by side, and the rest one at a time.
template <typename Element>
bool walk_rows(const Element* const data[], const std::int32_t data_left[], std::uint32_t count,
               std::int32_t space_left) {
  std::uint32_t k = 0;
  for (; k + rle_lanes <= count; k += rle_lanes)
    if (!walk_side_by_side(data + k, data_left + k, space_left)) return false;
  for (; k < count; ++k)
    if (!WalkLane<Element>(data[k], data_left[k], space_left).finish(data[k], data_left[k], space_left)) return false;
  return true;
}

// The side-by-side expansion for each element type, cloned for AVX2, where a block of 2-byte
// samples is one vector register. A cloned function cannot be a template, hence one per
// type; and it is called from this file only: clang names its dispatcher apart from the
// function, so that a call from another file would not link.
SGI2ANYMAP_CLONES int expand_side_by_side(const std::uint8_t* const data[rle_lanes],
                                          const std::int32_t data_left[rle_lanes],
                                          std::uint8_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return side_by_side(data, data_left, out_rows, space_left);
}

SGI2ANYMAP_CLONES int expand_side_by_side(const std::uint16_t* const data[rle_lanes],
                                          const std::int32_t data_left[rle_lanes],
                                          std::uint16_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return side_by_side(data, data_left, out_rows, space_left);
}

}  // namespace

void rle_fault_text(const RleFault& fault, char* text, std::size_t size) {
  switch (fault.kind) {
    case RleFault::too_much_data:
      std::snprintf(text, size, "RLE error: too much input data (space left %d, need %d)", fault.left, fault.need);
      break;
    case RleFault::short_literal:
      std::snprintf(text, size, "RLE error: not enough data for literal run (data left %d, need %d)", fault.left,
                    fault.need);
      break;
    case RleFault::short_replicate: std::snprintf(text, size, "RLE error: not enough data for replicate run"); break;
    case RleFault::no_terminator: std::snprintf(text, size, "RLE error: no terminating 0-byte"); break;
    case RleFault::none: std::snprintf(text, size, "%s", ""); break;
  }
}

namespace {

template <typename Element>
void expand_or_fail(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left) {
  const RleFault fault = expand_checked(data, data_left, out_row, space_left, false);
  if (fault.kind == RleFault::none) return;
  char text[128];
  rle_fault_text(fault, text, sizeof text);
  pm_error("%s", text);
}

}  // namespace

void expand_rle_row(const std::uint8_t* data, std::int32_t data_left, std::uint8_t* out_row, std::int32_t space_left) {
  expand_or_fail(data, data_left, out_row, space_left);
}

void expand_rle_row(const std::uint16_t* data, std::int32_t data_left, std::uint16_t* out_row,
                    std::int32_t space_left) {
  expand_or_fail(data, data_left, out_row, space_left);
}

RleFault salvage_rle_row(const std::uint8_t* data, std::int32_t data_left, std::uint8_t* out_row,
                         std::int32_t space_left) {
  return expand_checked(data, data_left, out_row, space_left, false);
}

RleFault salvage_rle_row(const std::uint16_t* data, std::int32_t data_left, std::uint16_t* out_row,
                         std::int32_t space_left) {
  return expand_checked(data, data_left, out_row, space_left, false);
}

int expand_rle_rows(const std::uint8_t* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    std::uint8_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return expand_side_by_side(data, data_left, out_rows, space_left);
}

int expand_rle_rows(const std::uint16_t* const data[rle_lanes], const std::int32_t data_left[rle_lanes],
                    std::uint16_t* const out_rows[rle_lanes], std::int32_t space_left) {
  return expand_side_by_side(data, data_left, out_rows, space_left);
}

bool rle_rows_sound(const std::uint8_t* const data[], const std::int32_t data_left[], std::uint32_t count,
                    std::int32_t space_left) {
  return walk_rows(data, data_left, count, space_left);
}

bool rle_rows_sound(const std::uint16_t* const data[], const std::int32_t data_left[], std::uint32_t count,
                    std::int32_t space_left) {
  return walk_rows(data, data_left, count, space_left);
}

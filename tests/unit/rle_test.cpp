// The row table and the expansion of coded rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "sgi/source.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"

namespace {

// The message of what salvage_rle_row met, "" for a well coded row.
std::string text_of(const Fault& fault) {
  char text[128];
  fault.describe(text, sizeof text);
  return text;
}

// Expands a row into `out_row`, as the loading does; returns the fault's message.
template <typename Element>
std::string expand_rle_row(const Element* data, std::int32_t data_left, Element* out_row, std::int32_t space_left) {
  return text_of(salvage_rle_row(data, data_left, out_row, space_left));
}

// Whether `count` rows are all sound, walked as the first reading walks them: four side by
// side, the rest alone.
template <typename Element>
bool rows_sound(const Element* const data[], const std::int32_t data_left[], std::size_t count, std::int32_t width) {
  std::size_t k = 0;
  for (; k + rle_lanes <= count; k += rle_lanes)
    if (expand_rle_rows<Element>(data + k, data_left + k, nullptr, width) != rle_lanes) return false;
  for (; k < count; ++k)
    if (salvage_rle_row<Element>(data[k], data_left[k], nullptr, width)) return false;
  return true;
}

constexpr Sample untouched = 0xEEEE;  // what out_row holds before the call

struct ExpandCase {
  const char* name;
  std::vector<Sample> data;
  std::int32_t space_left;
  std::vector<Sample> row = {};  // the whole out_row afterwards
  std::string error = "";
  std::int32_t data_left = -2;   // -2: all of `data`
};

class Expand : public testing::TestWithParam<ExpandCase> {};

// The elements of a 1-byte coded row: the low byte of each.
std::vector<std::uint8_t> low_bytes(const std::vector<Sample>& elements) {
  std::vector<std::uint8_t> bytes;
  for (const Sample element : elements) bytes.push_back(static_cast<std::uint8_t>(element));
  return bytes;
}

bool all_bytes(const std::vector<Sample>& elements) {
  return std::all_of(elements.begin(), elements.end(), [](Sample element) { return element < 256; });
}

// Exact-size blocks, so that a sanitizer sees any step past either one.
template <typename Element>
void expect_expansion(const ExpandCase& c, const std::vector<Element>& data, const std::vector<Element>& row) {
  std::vector<Element> out(static_cast<std::size_t>(c.space_left), static_cast<Element>(untouched));
  const std::int32_t data_left = c.data_left == -2 ? static_cast<std::int32_t>(data.size()) : c.data_left;
  EXPECT_EQ(expand_rle_row(data.data(), data_left, out.data(), c.space_left), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(out, row);
  }
  // The walk finds the same fault.
  EXPECT_EQ(text_of(salvage_rle_row<Element>(data.data(), data_left, nullptr, c.space_left)), c.error);
}

// At a fault the salvaging expansion keeps the samples of the runs before it and sets the
// rest to 0, also where a run's whole blocks wrote past the run.
TEST(SalvageRow, KeepsTheRunsBeforeTheFaultAndZeroesTheRest) {
  const std::vector<std::uint8_t> data = {0x81, 7, 0x02, 9, 0x90, 1, 2};
  std::vector<std::uint8_t> row(40, 0xEE);
  const Fault fault = salvage_rle_row(data.data(), static_cast<std::int32_t>(data.size()), row.data(), 40);
  EXPECT_EQ(fault.kind, Fault::short_literal);
  std::vector<std::uint8_t> expected(40, 0);
  expected[0] = 7;
  expected[1] = 9;
  expected[2] = 9;
  EXPECT_EQ(row, expected);
}

// Every case with 2-byte elements, and with 1-byte ones where its values are bytes.
TEST_P(Expand, ExpandsOrFailsWithTheRightMessage) {
  const ExpandCase& c = GetParam();
  expect_expansion(c, c.data, c.row);
  if (all_bytes(c.data)) {
    SCOPED_TRACE("1-byte elements");
    expect_expansion(c, low_bytes(c.data), low_bytes(c.row));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Expand,
    testing::Values(
        ExpandCase{.name = "literal_and_replicate_fill_the_row",
                   .data = {0x82, 1, 2, 0x03, 9, 0}, .space_left = 5, .row = {1, 2, 9, 9, 9}},
        ExpandCase{.name = "zero_count_with_bit_7_ends_the_row",
                   .data = {0x80, 0x85, 1}, .space_left = 2, .row = {0, 0}},
        ExpandCase{.name = "short_row_ends_in_zeros",
                   .data = {0x01, 4, 0}, .space_left = 3, .row = {4, 0, 0}},
        ExpandCase{.name = "no_elements", .data = {}, .space_left = 3,
                   .error = "RLE error: no terminating 0-byte"},
        ExpandCase{.name = "negative_element_count_takes_nothing", .data = {0}, .space_left = 3,
                   .error = "RLE error: no terminating 0-byte", .data_left = -5},
        ExpandCase{.name = "full_row_without_terminator", .data = {0x81, 1, 0x02, 2}, .space_left = 3,
                   .row = {1, 2, 2}},
        ExpandCase{.name = "row_one_short_without_terminator", .data = {0x81, 1, 0x01, 2}, .space_left = 3,
                   .error = "RLE error: no terminating 0-byte"},
        ExpandCase{.name = "full_row_then_more_elements", .data = {0x83, 1, 2, 3, 0x01}, .space_left = 3,
                   .error = "RLE error: too much input data (space left 0, need 1)"},
        ExpandCase{.name = "no_run_and_no_samples", .data = {}, .space_left = 0,
                   .error = "RLE error: no terminating 0-byte"},
        ExpandCase{.name = "zero_count_ends_even_with_no_space", .data = {0x81, 7, 0}, .space_left = 1, .row = {7}},
        ExpandCase{.name = "no_space_at_all", .data = {0x01, 7, 0}, .space_left = 0,
                   .error = "RLE error: too much input data (space left 0, need 1)"},
        ExpandCase{.name = "literal_short_of_data", .data = {0x85, 1, 2, 3}, .space_left = 5,
                   .error = "RLE error: not enough data for literal run (data left 3, need 5)"},
        ExpandCase{.name = "space_checked_before_data", .data = {0x85, 1, 2, 3}, .space_left = 4,
                   .error = "RLE error: too much input data (space left 4, need 5)"},
        ExpandCase{.name = "space_left_is_the_value_before_the_run", .data = {0x02, 1, 0x02, 2, 0}, .space_left = 3,
                   .error = "RLE error: too much input data (space left 1, need 2)"},
        ExpandCase{.name = "replicate_without_value", .data = {0x82, 1, 2, 0x02}, .space_left = 4,
                   .error = "RLE error: not enough data for replicate run"},
        ExpandCase{.name = "replicate_value_last", .data = {0x02, 5}, .space_left = 4,
                   .error = "RLE error: no terminating 0-byte"},
        ExpandCase{.name = "high_byte_ignored_for_count_and_kind", .data = {0xFF00, 0x1203, 0xABCD, 0}, .space_left = 3,
                   .row = {0, 0, 0}},
        ExpandCase{.name = "16_bit_elements_carried_whole", .data = {0x1203, 0xABCD, 0x0081, 0xFFFF, 0}, .space_left = 4,
                   .row = {0xABCD, 0xABCD, 0xABCD, 0xFFFF}}),
    case_name<ExpandCase>);

template <typename Element>
class ExpandWidths : public testing::Test {};
using ElementTypes = testing::Types<std::uint8_t, Sample>;
TYPED_TEST_SUITE(ExpandWidths, ElementTypes);

TYPED_TEST(ExpandWidths, CountsOf127) {
  std::vector<TypeParam> data = {0xFF};
  for (TypeParam i = 0; i < 127; ++i) data.push_back(i);
  data.insert(data.end(), {127, 3, 0});
  std::vector<TypeParam> out(254);
  EXPECT_EQ(expand_rle_row(data.data(), static_cast<std::int32_t>(data.size()), out.data(), 254), "");
  EXPECT_EQ(out[126], 126);
  EXPECT_EQ(out[127], 3);
  EXPECT_EQ(out[253], 3);
}

// Runs of every length from 1 to 40, literal and replicate in turn, over a row that they
// leave 5 samples short of its end: what blocks write past a run must not show, neither
// inside the row nor in the zeros after the last run.
TYPED_TEST(ExpandWidths, MixedRunsOfEveryLengthThenZeros) {
  std::vector<TypeParam> data;
  std::vector<TypeParam> expected;
  TypeParam next = 1;
  for (TypeParam count = 1; count <= 40; ++count) {
    const bool literal = count % 2 == 1;
    data.push_back(static_cast<TypeParam>((literal ? 0x80 : 0) | count));
    if (literal) {
      for (TypeParam i = 0; i < count; ++i, ++next) {
        data.push_back(next);
        expected.push_back(next);
      }
    } else {
      data.push_back(next);
      expected.insert(expected.end(), count, next++);
    }
  }
  data.push_back(0);
  expected.insert(expected.end(), 5, 0);
  std::vector<TypeParam> out(expected.size(), static_cast<TypeParam>(untouched));
  EXPECT_EQ(expand_rle_row(data.data(), static_cast<std::int32_t>(data.size()), out.data(),
                           static_cast<std::int32_t>(out.size())),
            "");
  EXPECT_EQ(out, expected);
}

// A coded row of `width` samples from a fixed pseudo-random sequence: runs of 1 to 127 of
// both kinds, most of them short as in a photo, 16-bit elements with bits set above the
// count; with `short_by` the runs stop that many samples before the end.
std::vector<Sample> random_row(std::uint32_t seed, std::int32_t width, std::int32_t short_by = 0) {
  std::vector<Sample> data;
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  for (std::int32_t left = width - short_by; left > 0;) {
    const std::uint32_t pick = next();
    const std::uint32_t longest = left < 127 ? static_cast<std::uint32_t>(left) : 127;
    const std::uint32_t count = 1 + next() % (pick % 8 == 0 || longest < 6 ? longest : 6);
    const bool literal = (pick & 16) != 0;
    data.push_back(static_cast<Sample>((next() & 0xFF00) | (literal ? 0x80u : 0u) | count));
    for (std::uint32_t i = 0; i < (literal ? count : 1); ++i) data.push_back(static_cast<Sample>(next()));
    left -= static_cast<std::int32_t>(count);
  }
  data.push_back(static_cast<Sample>(next() & 0xFF80));  // count 0, whatever the other bits
  return data;
}

// A coded row made of 2-byte elements, with `Element`s: 1-byte elements are their low bytes,
// which keeps every run's kind and count.
template <typename Element>
std::vector<Element> elements_as(const std::vector<Sample>& coded) {
  if constexpr (sizeof(Element) == 1) return low_bytes(coded);
  else return coded;
}

template <typename Element>
struct Lanes {
  std::vector<std::vector<Element>> rows;
  int returned;
};

// expand_rle_rows on the given coded rows, each in a block of its exact size.
template <typename Element>
Lanes<Element> expand_side_by_side(const std::vector<std::vector<Sample>>& coded, std::int32_t width) {
  Lanes<Element> lanes{
      std::vector<std::vector<Element>>(
          rle_lanes, std::vector<Element>(static_cast<std::size_t>(width), static_cast<Element>(untouched))),
      0};
  std::vector<std::vector<Element>> blocks;
  const Element* data[rle_lanes];
  std::int32_t data_left[rle_lanes];
  Element* rows[rle_lanes];
  for (std::size_t k = 0; k < rle_lanes; ++k) blocks.push_back(elements_as<Element>(coded[k]));
  for (std::size_t k = 0; k < rle_lanes; ++k) {
    data[k] = blocks[k].data();
    data_left[k] = static_cast<std::int32_t>(blocks[k].size());
    rows[k] = lanes.rows[k].data();
  }
  lanes.returned = expand_rle_rows(data, data_left, rows, width);
  return lanes;
}

template <typename Element>
std::vector<Element> expanded_alone(const std::vector<Sample>& coded, std::int32_t width) {
  const std::vector<Element> data = elements_as<Element>(coded);
  std::vector<Element> row(static_cast<std::size_t>(width), static_cast<Element>(untouched));
  EXPECT_EQ(expand_rle_row(data.data(), static_cast<std::int32_t>(data.size()), row.data(), width), "");
  return row;
}

// Rows narrower than a run's reach, about as wide, and far wider; of unequal coded lengths;
// one (with the last seed every one) ending in zeros, with elements stored after its end:
// side by side they expand exactly as one after the other.
TYPED_TEST(ExpandWidths, SideBySideAsOneAfterAnother) {
  for (const std::int32_t width : {1, 5, 128, 129, 130, 200, 700, 3000}) {
    for (std::uint32_t seed = 0; seed < 6; ++seed) {
      std::vector<std::vector<Sample>> coded;
      for (std::uint32_t k = 0; k < rle_lanes; ++k) {
        const bool ends_early = k == 2 || seed == 5;
        coded.push_back(random_row(seed * 8 + k, width, ends_early ? width / 2 : 0));
        if (!ends_early) continue;
        const std::vector<Sample> after_end = random_row(seed * 8 + k + 100, 2 * width);
        coded.back().insert(coded.back().end(), after_end.begin(), after_end.end());
      }
      const Lanes<TypeParam> lanes = expand_side_by_side<TypeParam>(coded, width);
      SCOPED_TRACE(testing::Message() << "width " << width << ", seed " << seed);
      EXPECT_EQ(lanes.returned, rle_lanes);
      for (std::size_t k = 0; k < rle_lanes; ++k)
        EXPECT_EQ(lanes.rows[k], expanded_alone<TypeParam>(coded[k], width)) << "row " << k;
    }
  }
}

// Each kind of fault, early in a row or deep in it, in any of the rows, with a later row
// broken too: the index returned is the first badly coded row's, the rows before it are
// expanded, and expand_rle_row finds that row badly coded.
TYPED_TEST(ExpandWidths, FirstBadlyCodedRowIsTheOneReturned) {
  constexpr std::int32_t width = 600;
  const std::vector<Sample> whole = random_row(99, width);
  // Rows that run out of elements before they are full: a full one is whole without the
  // control element that closes it.
  const std::vector<Sample> short_row = random_row(99, width, 1);
  const auto broken = [&](int fault, std::size_t at) {
    const std::vector<Sample>& source = fault == 0 ? short_row : whole;
    std::vector<Sample> coded(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(std::min(at, source.size() - 1)));
    switch (fault) {
      case 0:  // no terminating 0
        break;
      case 1:  // runs past the row's end
        coded.insert(coded.end(), 40, 0x85);
        break;
      case 2:  // a literal run short of elements
        coded.push_back(0xFF);
        break;
      default:  // a replicate run with no element
        coded.push_back(0x05);
        break;
    }
    return coded;
  };
  for (int fault = 0; fault < 4; ++fault) {
    for (const std::size_t at : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
      for (int bad = 0; bad < rle_lanes; ++bad) {
        std::vector<std::vector<Sample>> coded;
        for (int k = 0; k < rle_lanes; ++k)
          coded.push_back(k == bad || k == bad + 2 ? broken(fault, at) : random_row(static_cast<std::uint32_t>(k), width));
        const Lanes<TypeParam> lanes = expand_side_by_side<TypeParam>(coded, width);
        SCOPED_TRACE(testing::Message() << "fault " << fault << ", cut at " << at << ", in row " << bad);
        EXPECT_EQ(lanes.returned, bad);
        for (std::size_t k = 0; k < static_cast<std::size_t>(bad); ++k)
          EXPECT_EQ(lanes.rows[k], expanded_alone<TypeParam>(coded[k], width));
        const std::vector<Sample>& faulty = coded[static_cast<std::size_t>(bad)];
        const std::vector<TypeParam> elements = elements_as<TypeParam>(faulty);
        std::vector<TypeParam> row(static_cast<std::size_t>(width));
        EXPECT_NE(expand_rle_row(elements.data(), static_cast<std::int32_t>(elements.size()), row.data(), width), "");
      }
    }
  }
}

// The table lies at byte 512 of the image: a header's worth of bytes before it.
TEST(RowTable, OffsetsThenLengthsSignedAndUnchecked) {
  Bytes bytes(header_bytes, 0);
  for (const std::uint32_t value : {600u, 0xFFFFFFFFu, 700u, 5u, 0x80000000u, 0u}) append_be32(bytes, value);
  bytes.push_back(9);
  std::FILE* in = stream_of(bytes);
  Source source(in, nullptr, false);
  const RowTable table = load_row_table(source, 3);
  ASSERT_NE(table.offsets, nullptr);
  EXPECT_EQ(table.offsets[0], 600);
  EXPECT_EQ(table.offsets[1], -1);
  EXPECT_EQ(table.offsets[2], 700);
  EXPECT_EQ(table.byte_lengths[0], 5);
  EXPECT_EQ(table.byte_lengths[1], INT32_MIN);
  EXPECT_EQ(table.byte_lengths[2], 0);
  std::fclose(in);
}

TEST(RowTable, NoEntriesReadNothing) {
  std::FILE* in = stream_of({1, 2, 3});
  Source source(in, nullptr, false);
  EXPECT_EQ(load_row_table(source, 0).offsets, nullptr);
  std::fclose(in);
}

TEST(RowTable, TableCutInItsLastLengthIsPrematureEof) {
  Bytes bytes(header_bytes + 8 * 2 - 1, 0);
  std::FILE* in = stream_of(bytes);
  Source source(in, nullptr, false);
  EXPECT_EQ(fatal_text([&] { load_row_table(source, 2); }), "premature EOF");
  std::fclose(in);
}

// Sound and broken rows of every fault kind, early and deep, narrow and wide, in groups of 1
// to 9 (four side by side and the rest alone), each in a block of its exact size: the walk
// finds a group sound exactly when every row of it expands without a fault.
TYPED_TEST(ExpandWidths, WalkFindsWhatExpansionFinds) {
  for (const std::int32_t width : {1, 5, 129, 130, 700, 3000}) {
    std::vector<std::vector<Sample>> pool;
    for (std::uint32_t seed = 0; seed < 6; ++seed) pool.push_back(random_row(seed, width));
    const std::vector<Sample> whole = random_row(77, width);
    const std::vector<Sample> short_row = random_row(77, width, 1);
    for (const std::size_t at : {std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
      const auto short_end = static_cast<std::ptrdiff_t>(std::min(at, short_row.size() - 1));
      pool.emplace_back(short_row.begin(), short_row.begin() + short_end);
      for (const Sample broken : {Sample{0x85}, Sample{0xFF}, Sample{0x05}}) {
        const auto whole_end = static_cast<std::ptrdiff_t>(std::min(at, whole.size() - 1));
        std::vector<Sample> coded(whole.begin(), whole.begin() + whole_end);
        coded.insert(coded.end(), broken == 0x85 ? 40 : 1, broken);
        pool.push_back(coded);
      }
    }
    for (std::size_t first = 0; first < pool.size(); ++first) {
      for (std::size_t count = 1; count <= 9; ++count) {
        std::vector<std::vector<TypeParam>> blocks;
        bool sound = true;
        for (std::size_t k = 0; k < count; ++k) {
          // Mostly sound rows, with the broken one at any place in the group.
          const std::vector<Sample>& coded = pool[k == count / 2 ? first : (first + k) % 6];
          blocks.push_back(elements_as<TypeParam>(coded));
          std::vector<TypeParam> row(static_cast<std::size_t>(width));
          sound = sound && !salvage_rle_row(blocks.back().data(), static_cast<std::int32_t>(blocks.back().size()),
                                            row.data(), width);
        }
        std::vector<const TypeParam*> data;
        std::vector<std::int32_t> data_left;
        for (const auto& block : blocks) {
          data.push_back(block.data());
          data_left.push_back(static_cast<std::int32_t>(block.size()));
        }
        SCOPED_TRACE(testing::Message() << "width " << width << ", row " << first << ", " << count << " rows");
        EXPECT_EQ(rows_sound<TypeParam>(data.data(), data_left.data(), count, width), sound);
      }
    }
  }
}

}  // namespace

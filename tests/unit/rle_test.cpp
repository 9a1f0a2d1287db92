// The row table and the expansion of coded rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sgi/rle.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"

namespace {

constexpr Sample untouched = 0xEEEE;  // what out_row holds before the call

struct ExpandCase {
  const char* name;
  std::vector<Sample> data;
  std::int32_t space_left;
  std::vector<Sample> row = {};  // the whole out_row afterwards
  std::string error = "";
  std::int32_t data_left = -2;   // -2: all of `data`
};

void PrintTo(const ExpandCase& c, std::ostream* os) {
  *os << c.name;
}

class Expand : public testing::TestWithParam<ExpandCase> {};

TEST_P(Expand, ExpandsOrFailsWithTheRightMessage) {
  const ExpandCase& c = GetParam();
  // Exact-size blocks, so that a sanitizer sees any step past either one.
  std::vector<Sample> out(static_cast<std::size_t>(c.space_left), untouched);
  const std::int32_t data_left = c.data_left == -2 ? static_cast<std::int32_t>(c.data.size()) : c.data_left;
  EXPECT_EQ(fatal_text([&] { expand_rle_row(c.data.data(), data_left, out.data(), c.space_left); }), c.error);
  if (c.error.empty()) {
    EXPECT_EQ(out, c.row);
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
        ExpandCase{.name = "full_row_without_terminator", .data = {0x83, 1, 2, 3}, .space_left = 3,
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

TEST(Expand, CountsOf127) {
  std::vector<Sample> data = {0xFF};
  for (Sample i = 0; i < 127; ++i) data.push_back(i);
  data.insert(data.end(), {127, 3, 0});
  std::vector<Sample> out(254);
  expand_rle_row(data.data(), static_cast<std::int32_t>(data.size()), out.data(), 254);
  EXPECT_EQ(out[126], 126);
  EXPECT_EQ(out[127], 3);
  EXPECT_EQ(out[253], 3);
}

// Runs of every length from 1 to 40, literal and replicate in turn, over a row that they
// leave 5 samples short of its end: what blocks write past a run must not show, neither
// inside the row nor in the zeros after the last run.
TEST(Expand, MixedRunsOfEveryLengthThenZeros) {
  std::vector<Sample> data;
  std::vector<Sample> expected;
  Sample next = 1;
  for (Sample count = 1; count <= 40; ++count) {
    const bool literal = count % 2 == 1;
    data.push_back(static_cast<Sample>((literal ? 0x80 : 0) | count));
    if (literal) {
      for (Sample i = 0; i < count; ++i, ++next) {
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
  std::vector<Sample> out(expected.size(), untouched);
  expand_rle_row(data.data(), static_cast<std::int32_t>(data.size()), out.data(),
                 static_cast<std::int32_t>(out.size()));
  EXPECT_EQ(out, expected);
}

TEST(RowExtents, OffsetsThenLengthsSignedAndUnchecked) {
  Bytes bytes;
  for (const std::uint32_t value : {600u, 0xFFFFFFFFu, 700u, 5u, 0x80000000u, 0u}) append_be32(bytes, value);
  std::FILE* in = stream_of(bytes);
  const RowExtent* table = load_row_extents(in, 3);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0].offset, 600);
  EXPECT_EQ(table[1].offset, -1);
  EXPECT_EQ(table[2].offset, 700);
  EXPECT_EQ(table[0].byte_length, 5);
  EXPECT_EQ(table[1].byte_length, INT32_MIN);
  EXPECT_EQ(table[2].byte_length, 0);
  EXPECT_EQ(std::ftell(in), 24);
  std::fclose(in);
}

TEST(RowExtents, NoEntriesReadNothing) {
  std::FILE* in = stream_of({1, 2, 3});
  EXPECT_EQ(load_row_extents(in, 0), nullptr);
  EXPECT_EQ(std::ftell(in), 0);
  std::fclose(in);
}

TEST(RowExtents, TableCutInItsLastLengthIsPrematureEof) {
  Bytes bytes(8 * 2 - 1, 0);
  std::FILE* in = stream_of(bytes);
  EXPECT_EQ(fatal_text([&] { load_row_extents(in, 2); }), "premature EOF");
  std::fclose(in);
}

}  // namespace

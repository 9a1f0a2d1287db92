// Fuzz target: salvage_rle_row, and expand_rle_rows with rle_lanes rows, against a model of
// the run coding, and both walking (no rows given) against the same, for 1-byte and for
// 2-byte elements.
//
// An input is two bytes of space_left (big-endian, modulo 301, plus 1100 with flag bit 3 for
// rows wide enough that the lanes take several runs between tests), one byte of flags, then
// the coded elements: one byte each, or two bytes each (most significant first) with flag
// bit 0. One-byte elements go through the 1-byte expansion, and widened through the 2-byte
// one; two-byte elements through the 2-byte one. Flag bit 1 hands the row over with a
// data_left of 0 or below instead, with no elements.
// out_row is a heap block of exactly space_left samples, and data one of exactly the elements
// the expansion may take, min(data_left, 2 * space_left + 1), while data_left still says how
// many there are: under AddressSanitizer a write past the row, or a read past either bound,
// is reported at once. Outcome and, for a row that ends well, the row are then compared with
// the model's. Then rle_lanes rows go through expand_rle_rows in blocks made the same way:
// with flag bit 2 each row holds all the elements, otherwise row k starts k quarters into
// them. It must give the index of the first row that the model finds badly coded, and the
// rows before it as the model does. The walk must find sound exactly the rows that expand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "tests/support/fatal.hpp"

namespace {

constexpr std::int32_t largest_space = 300;
constexpr std::int32_t wide_space = 1100;
constexpr Sample untouched = 0xA5C3;  // what every sample of out_row holds before the call

struct Expansion {
  std::string fault;  // "" when the row ended well
  std::vector<Sample> row;
};

// The run coding as documented, one element at a time, on the whole element list; the samples
// that no run reaches are 0. A row whose runs fill it exactly may end without its closing
// control element.
Expansion model(const std::vector<Sample>& elements, std::int32_t data_left, std::int32_t space_left) {
  Expansion result{"", std::vector<Sample>(static_cast<std::size_t>(space_left), untouched)};
  std::size_t taken = 0;
  std::size_t written = 0;
  const std::size_t available = data_left > 0 ? static_cast<std::size_t>(data_left) : 0;
  const auto left = [&] { return static_cast<std::int32_t>(available - taken); };
  const auto free_samples = [&] { return space_left - static_cast<std::int32_t>(written); };
  char text[128];
  for (;;) {
    if (taken == available) {
      if (written > 0 && free_samples() == 0) return result;
      return {"RLE error: no terminating 0-byte", result.row};
    }
    const Sample control = elements[taken++];
    const std::int32_t count = control & 0x7F;
    if (count == 0) {
      std::fill(result.row.begin() + static_cast<std::ptrdiff_t>(written), result.row.end(), Sample{0});
      return result;
    }
    if (count > free_samples()) {
      std::snprintf(text, sizeof text, "RLE error: too much input data (space left %d, need %d)", free_samples(),
                    count);
      return {text, result.row};
    }
    if ((control & 0x80) != 0) {
      if (left() < count) {
        std::snprintf(text, sizeof text, "RLE error: not enough data for literal run (data left %d, need %d)",
                      left(), count);
        return {text, result.row};
      }
      for (std::int32_t i = 0; i < count; ++i) result.row[written++] = elements[taken++];
    } else {
      if (left() == 0) return {"RLE error: not enough data for replicate run", result.row};
      const Sample value = elements[taken++];
      for (std::int32_t i = 0; i < count; ++i) result.row[written++] = value;
    }
  }
}

[[noreturn]] void fail(const char* what, const Expansion& expected, const std::string& fault) {
  std::fprintf(stderr, "rle_fuzzer: %s (expected \"%s\", got \"%s\")\n", what, expected.fault.c_str(), fault.c_str());
  std::abort();
}

// Both expansions of `elements` against the model, with `Element`s of the elements' values.
template <typename Element>
void check(const std::vector<Sample>& elements, std::int32_t data_left, std::int32_t space_left, bool same_rows) {
  const std::int32_t bound = 2 * space_left + 1;
  // A block of exactly the elements the expansion may take, from `first` on.
  const auto reachable_block = [&](std::size_t first, std::int32_t left) {
    const std::size_t reachable = static_cast<std::size_t>(left < 0 ? 0 : left < bound ? left : bound);
    std::unique_ptr<Element[]> block(new Element[reachable]);
    for (std::size_t i = 0; i < reachable; ++i) block[i] = static_cast<Element>(elements[first + i]);
    return block;
  };
  const auto fresh_row = [&] {
    std::unique_ptr<Element[]> row(new Element[static_cast<std::size_t>(space_left)]);
    std::fill_n(row.get(), space_left, static_cast<Element>(untouched));
    return row;
  };
  // The model's row as Elements.
  const auto as_elements = [](const Expansion& expansion) {
    std::vector<Element> row;
    for (const Sample sample : expansion.row) row.push_back(static_cast<Element>(sample));
    return row;
  };

  const std::unique_ptr<Element[]> in = reachable_block(0, data_left);
  const std::unique_ptr<Element[]> out_row = fresh_row();
  const Expansion expected = model(elements, data_left, space_left);
  const auto text_of = [](const Fault& met) {
    char text[128];
    met.describe(text, sizeof text);
    return std::string(text);
  };
  const std::string fault = text_of(salvage_rle_row(in.get(), data_left, out_row.get(), space_left));
  if (fault != expected.fault) fail("outcome differs", expected, fault);
  const std::vector<Element> expected_row = as_elements(expected);
  if (fault.empty() && !std::equal(expected_row.begin(), expected_row.end(), out_row.get()))
    fail("row differs", expected, fault);

  std::unique_ptr<Element[]> lane_blocks[rle_lanes];
  std::unique_ptr<Element[]> lane_rows[rle_lanes];
  const Element* lane_data[rle_lanes];
  std::int32_t lane_left[rle_lanes];
  Element* lane_out[rle_lanes];
  Expansion lane_expected[rle_lanes];
  int first_bad = rle_lanes;
  for (int k = 0; k < rle_lanes; ++k) {
    const std::size_t first =
        same_rows || data_left <= 0 ? 0 : elements.size() * static_cast<std::size_t>(k) / rle_lanes;
    lane_left[k] = data_left <= 0 ? data_left : data_left - static_cast<std::int32_t>(first);
    lane_blocks[k] = reachable_block(first, lane_left[k]);
    lane_rows[k] = fresh_row();
    lane_data[k] = lane_blocks[k].get();
    lane_out[k] = lane_rows[k].get();
    const std::vector<Sample> lane_elements(elements.begin() + static_cast<std::ptrdiff_t>(first), elements.end());
    lane_expected[k] = model(lane_elements, lane_left[k], space_left);
    if (first_bad == rle_lanes && !lane_expected[k].fault.empty()) first_bad = k;
  }
  const int returned = expand_rle_rows(lane_data, lane_left, lane_out, space_left);
  if (returned != first_bad) {
    std::fprintf(stderr, "rle_fuzzer: expand_rle_rows gave %d, the first badly coded row is %d\n", returned,
                 first_bad);
    std::abort();
  }
  for (int k = 0; k < first_bad; ++k) {
    const std::vector<Element> row = as_elements(lane_expected[k]);
    if (!std::equal(row.begin(), row.end(), lane_out[k])) fail("row of expand_rle_rows differs", lane_expected[k], "");
  }

  // The walk: the row alone, and the lanes side by side.
  const std::string walked = text_of(salvage_rle_row<Element>(in.get(), data_left, nullptr, space_left));
  if (walked != expected.fault || expand_rle_rows<Element>(lane_data, lane_left, nullptr, space_left) != first_bad) {
    std::fprintf(stderr, "rle_fuzzer: the walk finds otherwise than the expansion\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  install_throwing_handler();
  if (size < 3) return -1;
  const std::int32_t space_left =
      ((data[0] << 8) | data[1]) % (largest_space + 1) + ((data[2] & 8) != 0 ? wide_space : 0);
  const bool two_bytes = (data[2] & 1) != 0;
  const bool no_elements = (data[2] & 2) != 0;

  std::vector<Sample> elements;
  for (std::size_t at = 3; at + (two_bytes ? 1 : 0) < size; at += two_bytes ? 2 : 1)
    elements.push_back(two_bytes ? static_cast<Sample>(data[at] << 8 | data[at + 1]) : Sample{data[at]});

  // A data_left of 0 or below: 0, -1, -(element count) or the smallest 32-bit value, by the
  // count of the bytes that follow.
  std::int32_t data_left = static_cast<std::int32_t>(elements.size());
  if (no_elements) {
    const std::int32_t choices[] = {0, -1, -data_left, std::numeric_limits<std::int32_t>::min()};
    data_left = choices[elements.size() % 4];
    elements.clear();
  }
  const bool same_rows = (data[2] & 4) != 0;
  if (!two_bytes) check<std::uint8_t>(elements, data_left, space_left, same_rows);
  check<Sample>(elements, data_left, space_left, same_rows);
  return 0;
}

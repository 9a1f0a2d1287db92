// Fuzz target: expand_rle_row alone, against a model of the run coding.
//
// An input is two bytes of space_left (big-endian, modulo 301), one byte of flags, then the
// coded elements: one byte each, or two bytes each (most significant first) with flag bit 0.
// Flag bit 1 hands the row over with a data_left of 0 or below instead, with no elements.
// out_row is a heap block of exactly space_left samples, and data one of exactly the elements
// the expansion may take, min(data_left, 2 * space_left + 1), while data_left still says how
// many there are: under AddressSanitizer a write past the row, or a read past either bound,
// is reported at once. Outcome and, for a row that ends well, the row are then compared with
// the model's.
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

#include "sgi/rle.hpp"
#include "tests/support/fatal.hpp"

namespace {

constexpr std::int32_t largest_space = 300;
constexpr Sample untouched = 0xA5C3;  // what every sample of out_row holds before the call

struct Expansion {
  std::string fault;  // "" when the row ended with a count-0 control element
  std::vector<Sample> row;
};

// The run coding as documented, one element at a time, on the whole element list; the samples
// that no run reaches are 0.
Expansion model(const std::vector<Sample>& elements, std::int32_t data_left, std::int32_t space_left) {
  Expansion result{"", std::vector<Sample>(static_cast<std::size_t>(space_left), untouched)};
  std::size_t taken = 0;
  std::size_t written = 0;
  const std::size_t available = data_left > 0 ? static_cast<std::size_t>(data_left) : 0;
  const auto left = [&] { return static_cast<std::int32_t>(available - taken); };
  const auto free_samples = [&] { return space_left - static_cast<std::int32_t>(written); };
  char text[128];
  for (;;) {
    if (taken == available) return {"RLE error: no terminating 0-byte", result.row};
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  install_throwing_handler();
  if (size < 3) return -1;
  const std::int32_t space_left = ((data[0] << 8) | data[1]) % (largest_space + 1);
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
  const std::int32_t bound = 2 * space_left + 1;
  const std::size_t reachable = static_cast<std::size_t>(data_left < 0 ? 0 : data_left < bound ? data_left : bound);

  const std::unique_ptr<Sample[]> in(new Sample[reachable]);
  if (reachable > 0) std::memcpy(in.get(), elements.data(), reachable * sizeof(Sample));
  const std::unique_ptr<Sample[]> out_row(new Sample[static_cast<std::size_t>(space_left)]);
  for (std::int32_t i = 0; i < space_left; ++i) out_row[static_cast<std::size_t>(i)] = untouched;

  const Expansion expected = model(elements, data_left, space_left);
  const std::string fault = fatal_text([&] { expand_rle_row(in.get(), data_left, out_row.get(), space_left); });
  if (fault != expected.fault) fail("outcome differs", expected, fault);
  if (fault.empty() && !std::equal(expected.row.begin(), expected.row.end(), out_row.get()))
    fail("row differs", expected, fault);
  return 0;
}

// The anymap writer's driver: the output kind, the packed row's size and the count of samples
// outside the range.
#include "anymap/emit.hpp"

#include <cstdint>
#include <cstdio>

#include "support/clones.hpp"
#include "support/pm.hpp"

namespace {

// The samples of a row whose value's low 16 bits lie above maxval: the low 16 bits of the
// value are those of the sample minus pixmin's, for a byte widened as for a 2-byte sample.
template <typename Element>
[[gnu::always_inline]] inline std::uint32_t count_outside(const Element* samples, int count, std::uint16_t low_pixmin,
                                                          std::uint16_t maxval) {
  std::uint32_t outside = 0;
  // The subtraction is done in int and cast back to 16 bits, so a value below pixmin wraps to a
  // large one and a single comparison catches both ends of the range. With pixmin 10 and maxval
  // 245, sample 5 gives 65531 and is counted, while 255 gives 245 and is not.
  for (int x = 0; x < count; ++x)
    outside += static_cast<std::uint16_t>(static_cast<std::uint16_t>(samples[x]) - low_pixmin) > maxval ? 1u : 0u;
  return outside;
}

SGI2ANYMAP_CLONES std::uint32_t row_outside(const std::uint8_t* samples, int count, std::uint16_t low_pixmin,
                                            std::uint16_t maxval) {
  return count_outside(samples, count, low_pixmin, maxval);
}

SGI2ANYMAP_CLONES std::uint32_t row_outside(const Sample* samples, int count, std::uint16_t low_pixmin,
                                            std::uint16_t maxval) {
  return count_outside(samples, count, low_pixmin, maxval);
}

// Whether some sample of the element's width has a value outside 0..maxval.
template <typename Element>
bool any_value_outside(std::uint16_t low_pixmin, std::uint32_t maxval) {
  // No 16-bit value exceeds 0xFFFF. Rows must not be counted in this case, because
  // row_samples_outside narrows maxval: 65536 would become 0 there.
  if (maxval >= 0xFFFF) return false;
  if constexpr (sizeof(Element) == 2) {
    // Subtracting pixmin only permutes the 65536 possible samples, so one of them always yields
    // 0xFFFF, above any maxval left here.
    return true;
  } else {
    // Pixmin 0 with maxval 255 leaves no byte outside; pixmin 10 with maxval 245 does, since
    // sample 0 gives 65526.
    for (unsigned sample = 0; sample < 256; ++sample)
      if (static_cast<std::uint16_t>(sample - low_pixmin) > maxval) return true;
    return false;
  }
}

}  // namespace

template <typename Element>
bool samples_may_lie_outside(std::uint32_t pixmin, std::uint32_t maxval) {
  // Only pixmin is narrowed: maxval goes on whole for the test against 0xFFFF.
  return any_value_outside<Element>(static_cast<std::uint16_t>(pixmin), maxval);
}

template <typename Element>
std::uint32_t row_samples_outside(const Element* row, std::int32_t count, std::uint32_t pixmin, std::uint32_t maxval) {
  // A negative pixmin survives the narrowing: -5 becomes 0xFFFB, and sample 0 then has the value
  // 5.
  return row_outside(row, count, static_cast<std::uint16_t>(pixmin), static_cast<std::uint16_t>(maxval));
}

void start_anymap(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options,
                  PnmWriter& writer) {
  const int xsize = header.xsize;
  const std::uint32_t depth = loaded_channels(header, options);
  const int rows = static_cast<int>(header.ysize);
  if (depth == 2 || depth == 4) {
    pm_message("writing PAM image");
    pnm_writepaminit(writer, xsize, rows, maxval, static_cast<int>(depth),
                     depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
  } else {
    pm_message(depth == 1 ? "writing PGM image" : "writing PPM image");
    pnm_writepnminit(writer, xsize, rows, maxval, depth == 1 ? pgm_format : ppm_format, 0);
  }
}

std::int64_t packed_row_bytes(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options) {
  const std::uint32_t depth = loaded_channels(header, options);
  // PAM has no plain form, so depths 2 and 4 keep their raw size even when plain output is
  // requested.
  if ((depth == 1 || depth == 3) && pm_plain_requested()) return 0;
  return static_cast<std::int64_t>(pnm_rawrowbytes(header.xsize, static_cast<int>(depth), maxval));
}

bool packs_as_stored(const ImageHeader& header, std::uint32_t pixmin, std::uint32_t maxval,
                     const ConversionOptions& options) {
  // Plain output is not considered here, so the answer matters only where packed_row_bytes is not
  // 0.
  return header.bpc == 1 && loaded_channels(header, options) == 1 && pixmin == 0 && maxval == 255;
}

// The template bodies are visible only in this source file, so another element type needs its
// instantiations here and matching extern declarations in the header.
template bool samples_may_lie_outside<std::uint8_t>(std::uint32_t, std::uint32_t);
template bool samples_may_lie_outside<Sample>(std::uint32_t, std::uint32_t);
template std::uint32_t row_samples_outside(const std::uint8_t*, std::int32_t, std::uint32_t, std::uint32_t);
template std::uint32_t row_samples_outside(const Sample*, std::int32_t, std::uint32_t, std::uint32_t);

// The anymap writer's driver: output kind, row order and sample arithmetic.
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
  // The subtraction is cut back to 16 bits, so a sample below pixmin wraps to a large number and
  // one comparison catches both ends. With low_pixmin 10 and maxval 200, sample 210 gives 200 and
  // passes, 211 gives 201 and sample 5 gives 65531, and both are counted.
  for (int x = 0; x < count; ++x)
    outside += static_cast<std::uint16_t>(static_cast<std::uint16_t>(samples[x]) - low_pixmin) > maxval ? 1u : 0u;
  return outside;
}

// count_outside is inlined here, so whatever SGI2ANYMAP_CLONES applies to this function covers the
// loop as well.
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
  // A 16-bit difference cannot exceed 65535. Returning here also means that samples_outside_range
  // narrows maxval to 16 bits only when it fits; 65536 would become 0.
  if (maxval >= 0xFFFF) return false;
  if constexpr (sizeof(Element) == 2) {
    // Subtracting low_pixmin only permutes the 65536 possible samples, so one of them gives 65535,
    // above the maxval left here.
    return true;
  } else {
    // Tries each byte value: with pixmin 0 and maxval 254 only 255 fails, while with pixmin 1 and
    // maxval 255 sample 0 wraps to 65535.
    for (unsigned sample = 0; sample < 256; ++sample)
      if (static_cast<std::uint16_t>(sample - low_pixmin) > maxval) return true;
    return false;
  }
}

}  // namespace

// A negative pixmin arrives wrapped, and its low 16 bits suffice: -10 becomes 65526, from which
// sample 0 gives 10. On false, write_image may send rows out in bands without counting.
template <typename Element>
bool samples_may_lie_outside(std::uint32_t pixmin, std::uint32_t maxval) {
  return any_value_outside<Element>(static_cast<std::uint16_t>(pixmin), maxval);
}

template <typename Element>
std::uint64_t samples_outside_range(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin,
                                    std::uint32_t maxval, const ConversionOptions& options) {
  const auto low_pixmin = static_cast<std::uint16_t>(pixmin);
  // Settled from the range alone, before a sample is read.
  if (!any_value_outside<Element>(low_pixmin, maxval)) return 0;
  const std::uint32_t rows = loaded_channels(header, options) * header.ysize;
  // Row counts fit 32 bits but their sum may not: four channels of 40000 x 40000 samples make 6.4
  // billion.
  std::uint64_t outside = 0;
  for (std::uint32_t y = 0; y < rows; ++y)
    outside += row_outside(planes[y], header.xsize, low_pixmin, static_cast<std::uint16_t>(maxval));
  return outside;
}

void start_anymap(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options,
                  std::FILE* out) {
  const int xsize = header.xsize;
  const std::uint32_t depth = loaded_channels(header, options);
  const int rows = static_cast<int>(header.ysize);
  if (depth == 2 || depth == 4) {
    pm_message("writing PAM image");
    pnm_writepaminit(out, xsize, rows, maxval, static_cast<int>(depth), depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
  } else {
    pm_message(depth == 1 ? "writing PGM image" : "writing PPM image");
    pnm_writepnminit(out, xsize, rows, maxval, depth == 1 ? pgm_format : ppm_format, 0);
  }
}

std::int64_t packed_row_bytes(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options) {
  const std::uint32_t depth = loaded_channels(header, options);
  // Only PGM and PPM have a plain form; depths 2 and 4 go out as PAM, which is raw even when plain
  // was requested.
  if ((depth == 1 || depth == 3) && pm_plain_requested()) return 0;
  return static_cast<std::int64_t>(pnm_rawrowbytes(header.xsize, static_cast<int>(depth), maxval));
}

bool packs_as_stored(const ImageHeader& header, std::uint32_t pixmin, std::uint32_t maxval,
                     const ConversionOptions& options) {
  // Several channels would have to be interleaved, and a pixmin other than 0 would change the
  // bytes.
  return header.bpc == 1 && loaded_channels(header, options) == 1 && pixmin == 0 && maxval == 255;
}

template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin, std::uint32_t maxval,
                 const ConversionOptions& options, std::FILE* out) {
  // Must precede the rows: pnm_writerow below is given neither maxval nor depth.
  start_anymap(header, maxval, options, out);
  const std::uint32_t ysize = header.ysize;
  const std::uint32_t depth = loaded_channels(header, options);
  // The file stores the bottom row first; the anymap starts with the top row.
  const Element* channels[4];
  // The test comes before the decrement, so the unsigned y runs from ysize - 1 down to 0, and a
  // ysize of 0 writes no row.
  for (std::uint32_t y = ysize; y-- > 0;) {
    // Planes hold channel after channel: with ysize 10 and depth 3, y = 9 takes rows 9, 19 and 29.
    for (std::uint32_t c = 0; c < depth; ++c) channels[c] = planes[y + c * ysize];
    pnm_writerow(out, channels, header.xsize, pixmin);
  }
}

// The header declares these instantiations extern, so other files link to the ones here; another
// element type needs entries in both places and a row_outside overload.
template bool samples_may_lie_outside<std::uint8_t>(std::uint32_t, std::uint32_t);
template bool samples_may_lie_outside<Sample>(std::uint32_t, std::uint32_t);
template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                                             const ConversionOptions&);
template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t,
                                             const ConversionOptions&);
template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                          const ConversionOptions&, std::FILE*);
template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t, const ConversionOptions&,
                          std::FILE*);

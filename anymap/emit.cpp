// The anymap writer's driver: output kind, row order and sample arithmetic.
#include "anymap/emit.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/clones.hpp"
#include "support/pm.hpp"

namespace {

// Widened as a signed 16-bit value, which leaves a byte as it is.
template <typename Element>
std::uint32_t output_value(Element sample, std::uint32_t pixmin) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(sample))) - pixmin;
}

// One pixmap row from three sample rows.
template <typename Element>
[[gnu::always_inline]] inline void color_row(AnymapPixel* pixels, const Element* red, const Element* green,
                                             const Element* blue, int xsize, std::uint32_t pixmin) {
  for (int x = 0; x < xsize; ++x)
    pixels[x] =
        AnymapPixel{output_value(red[x], pixmin), output_value(green[x], pixmin), output_value(blue[x], pixmin)};
}

using SignedWords = std::int32_t __attribute__((vector_size(32)));

using EightSamples = std::int16_t __attribute__((vector_size(16)));
using EightBytes = std::uint8_t __attribute__((vector_size(8)));

// Eight samples as signed 16-bit values, which a byte is unchanged as. Bytes are widened in
// two steps: straight to 32 bits, the compiler takes them apart one by one.
template <typename Element>
[[gnu::always_inline]] inline EightSamples eight_samples(const Element* samples) {
  if constexpr (sizeof(Element) == 1) {
    EightBytes bytes;
    std::memcpy(&bytes, samples, sizeof bytes);
    return __builtin_convertvector(bytes, EightSamples);
  } else {
    EightSamples words;
    std::memcpy(&words, samples, sizeof words);
    return words;
  }
}

// One graymap row, eight pixels (24 words) at a time: each value is shuffled into every
// third word of three vectors of zeros, the b of its pixel, where the writer's
// put_gray_values (support/writer.cpp) gathers it back.
template <typename Element>
[[gnu::always_inline]] inline void gray_row(AnymapPixel* pixels, const Element* gray, int xsize, std::uint32_t pixmin) {
  int x = 0;
  for (; x + 8 <= xsize; x += 8) {
    const AnymapWords values =
        reinterpret_cast<AnymapWords>(__builtin_convertvector(eight_samples(gray + x), SignedWords)) - pixmin;
    const AnymapWords zero{};
    const AnymapWords first = __builtin_shufflevector(zero, values, 0, 0, 8, 0, 0, 9, 0, 0);
    const AnymapWords second = __builtin_shufflevector(zero, values, 10, 0, 0, 11, 0, 0, 12, 0);
    const AnymapWords third = __builtin_shufflevector(zero, values, 0, 13, 0, 0, 14, 0, 0, 15);
    auto* const at = reinterpret_cast<unsigned char*>(pixels + x);
    std::memcpy(at, &first, sizeof first);
    std::memcpy(at + sizeof first, &second, sizeof second);
    std::memcpy(at + 2 * sizeof first, &third, sizeof third);
  }
  for (; x < xsize; ++x) pixels[x] = AnymapPixel{0, 0, output_value(gray[x], pixmin)};
}

// The rows for each sample width, cloned for AVX2: there the compiler interleaves the three
// rows of a pixmap in vector registers, and a graymap's vector is one register. A cloned
// function cannot be a template, hence the overloads.
SGI2ANYMAP_CLONES void fill_color_row(AnymapPixel* pixels, const std::uint8_t* red, const std::uint8_t* green,
                                      const std::uint8_t* blue, int xsize, std::uint32_t pixmin) {
  color_row(pixels, red, green, blue, xsize, pixmin);
}

SGI2ANYMAP_CLONES void fill_color_row(AnymapPixel* pixels, const Sample* red, const Sample* green, const Sample* blue,
                                      int xsize, std::uint32_t pixmin) {
  color_row(pixels, red, green, blue, xsize, pixmin);
}

SGI2ANYMAP_CLONES void fill_gray_row(AnymapPixel* pixels, const std::uint8_t* gray, int xsize, std::uint32_t pixmin) {
  gray_row(pixels, gray, xsize, pixmin);
}

SGI2ANYMAP_CLONES void fill_gray_row(AnymapPixel* pixels, const Sample* gray, int xsize, std::uint32_t pixmin) {
  gray_row(pixels, gray, xsize, pixmin);
}

// One PAM row of `depth` channels, pixel after pixel, from the rows of `planes` for stored
// row y: channel c's row at y + c * ysize.
template <typename Element>
void tuple_row(std::uint32_t* tuples, PlaneRows<Element> planes, std::uint32_t y, std::uint32_t ysize,
               std::uint32_t depth, int xsize, std::uint32_t pixmin) {
  for (std::uint32_t c = 0; c < depth; ++c) {
    const Element* const samples = planes[y + c * ysize];
    for (int x = 0; x < xsize; ++x)
      tuples[std::size_t{depth} * static_cast<std::size_t>(x) + c] = output_value(samples[x], pixmin);
  }
}

// The samples of a row whose value's low 16 bits lie above maxval: the low 16 bits of the
// value are those of the sample minus pixmin's, for a byte widened as for a 2-byte sample.
template <typename Element>
[[gnu::always_inline]] inline std::uint32_t count_outside(const Element* samples, int count, std::uint16_t low_pixmin,
                                                          std::uint16_t maxval) {
  std::uint32_t outside = 0;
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
  if (maxval >= 0xFFFF) return false;
  if constexpr (sizeof(Element) == 2) {
    return true;
  } else {
    for (unsigned sample = 0; sample < 256; ++sample)
      if (static_cast<std::uint16_t>(sample - low_pixmin) > maxval) return true;
    return false;
  }
}

}  // namespace

template <typename Element>
std::uint64_t samples_outside_range(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin,
                                    std::uint32_t maxval, const ConversionOptions& options) {
  const auto low_pixmin = static_cast<std::uint16_t>(pixmin);
  if (!any_value_outside<Element>(low_pixmin, maxval)) return 0;
  const std::uint32_t rows = loaded_channels(header, options) * header.ysize;
  std::uint64_t outside = 0;
  for (std::uint32_t y = 0; y < rows; ++y)
    outside += row_outside(planes[y], header.xsize, low_pixmin, static_cast<std::uint16_t>(maxval));
  return outside;
}

template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin, std::uint32_t maxval,
                 const ConversionOptions& options, std::FILE* out) {
  const int xsize = header.xsize;
  const std::uint32_t ysize = header.ysize;
  const std::uint32_t depth = loaded_channels(header, options);

  // The file stores the bottom row first; the anymap starts with the top row.
  if (depth == 2 || depth == 4) {
    auto* const tuples =
        static_cast<std::uint32_t*>(pm_allocrow(xsize, static_cast<int>(depth * sizeof(std::uint32_t))));
    pm_message("writing PAM image");
    pnm_writepaminit(out, xsize, static_cast<int>(ysize), maxval, static_cast<int>(depth),
                     depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
    for (std::uint32_t y = ysize; y-- > 0;) {
      tuple_row(tuples, planes, y, ysize, depth, xsize, pixmin);
      pnm_writepamrow(out, tuples, xsize, static_cast<int>(depth), maxval);
    }
    pm_freerow(tuples);
  } else {
    auto* const pixels = static_cast<AnymapPixel*>(pm_allocrow(xsize, sizeof(AnymapPixel)));
    const bool graymap = depth == 1;
    const int format = graymap ? pgm_format : ppm_format;
    pm_message(graymap ? "writing PGM image" : "writing PPM image");
    pnm_writepnminit(out, xsize, static_cast<int>(ysize), maxval, format, 0);
    for (std::uint32_t y = ysize; y-- > 0;) {
      if (graymap) {
        fill_gray_row(pixels, planes[y], xsize, pixmin);
      } else {
        fill_color_row(pixels, planes[y], planes[y + ysize], planes[y + 2 * ysize], xsize, pixmin);
      }
      pnm_writepnmrow(out, pixels, xsize, maxval, format, 0);
    }
    pm_freerow(pixels);
  }
}

template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                                             const ConversionOptions&);
template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t,
                                             const ConversionOptions&);
template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                          const ConversionOptions&, std::FILE*);
template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t, const ConversionOptions&,
                          std::FILE*);

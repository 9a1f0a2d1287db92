// The anymap writer: PGM and PPM, raw or plain, and PAM.
#include <bit>
#include <cerrno>
#include <cstring>

#include "support/clones.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

constexpr std::size_t plain_line_limit = 70;

// Rows still to come in the image whose header was written last; the stream is flushed
// after the last one, so that a failed write is reported while the run can still fail.
long rows_left = 0;

void write_or_fail(const void* bytes, std::size_t count, std::FILE* out) {
  if (std::fwrite(bytes, 1, count, out) != count) pm_error("write error: %s", std::strerror(write_error()));
}

void flush_or_fail(std::FILE* out) {
  if (std::fflush(out) != 0 || std::ferror(out) != 0) pm_error("write error: %s", std::strerror(write_error()));
}

std::uint32_t written_maxval(std::uint32_t maxval) {
  return maxval == 0 ? 1 : maxval;
}

// The value put on file for one component: its low 16 bits, held to maxval (so 0 for 0).
// `held` counts the values so held.
std::uint32_t written_value(std::uint32_t component, std::uint32_t maxval, std::uint32_t& held) {
  const std::uint32_t low = component & 0xFFFFu;
  held += low > maxval ? 1u : 0u;
  return low > maxval ? maxval : low;
}

// A raw sample on file: std::uint8_t when the written maxval is below 256, otherwise
// std::uint16_t in big-endian order.
template <typename Element>
[[gnu::always_inline]] inline void put_value(Element* at, std::uint32_t component, std::uint32_t maxval,
                                             std::uint32_t& held) {
  const std::uint32_t value = written_value(component, maxval, held);
  if constexpr (sizeof(Element) == 2) {
    *at = big_endian_16(static_cast<std::uint16_t>(value));
  } else {
    *at = static_cast<Element>(value);
  }
}

// The graymap values of eight pixels (the b of each, every third of the 24 words they hold,
// where gray_row in anymap/emit.cpp put them) as written: written_value of each, with one
// added to the word of `held` for each value held. Results come back through references: a
// 32-byte vector returned by value would take another calling convention in the default clone.
[[gnu::always_inline]] inline void put_gray_values(AnymapWords& values, AnymapWords& held, const AnymapPixel* pixels,
                                                   std::uint32_t maxval) {
  AnymapWords first;
  AnymapWords second;
  AnymapWords third;
  const auto* const at = reinterpret_cast<const unsigned char*>(pixels);
  std::memcpy(&first, at, sizeof first);
  std::memcpy(&second, at + sizeof first, sizeof second);
  std::memcpy(&third, at + 2 * sizeof first, sizeof third);
  const AnymapWords b = __builtin_shufflevector(__builtin_shufflevector(first, second, 2, 5, 8, 11, 14, 0, 0, 0),
                                                third, 0, 1, 2, 3, 4, 9, 12, 15);
  const AnymapWords low = b & 0xFFFFu;
  const auto above = low > maxval;  // all ones where true
  values = above ? maxval : low;
  held -= reinterpret_cast<AnymapWords>(above);
}

// The components of `count` pixmap pixels, which lie one after another in the row as their
// samples do on file, put as written. Returns the largest of their low 16 bits: above maxval
// when any was held. Keeping that maximum costs the vector loop one step per eight values,
// where a count would cost several.
template <typename Element>
[[gnu::always_inline]] inline std::uint32_t put_components(Element* block, const AnymapPixel* pixels, int count,
                                                           std::uint32_t maxval) {
  const auto* const words = reinterpret_cast<const unsigned char*>(pixels);
  std::uint32_t top = 0;
  for (int i = 0; i < 3 * count; ++i) {
    std::uint32_t component;
    std::memcpy(&component, words + std::ptrdiff_t{4} * i, sizeof component);
    const std::uint32_t low = component & 0xFFFFu;
    top = low > top ? low : top;
    const std::uint32_t value = low > maxval ? maxval : low;
    if constexpr (sizeof(Element) == 2) {
      block[i] = big_endian_16(static_cast<std::uint16_t>(value));
    } else {
      block[i] = static_cast<Element>(value);
    }
  }
  return top;
}

// `Color` puts r, g and b, otherwise b alone. One-byte graymap values go sixteen at a time.
// Returns the values held to maxval. Always inlined, so that each clone of put_raw_pixels has
// its own copy.
template <typename Element, bool Color>
[[gnu::always_inline]] inline std::uint32_t put_pixels(Element* block, const AnymapPixel* pixels, int count,
                                                       std::uint32_t maxval) {
  std::uint32_t held = 0;
  if constexpr (Color) {
    // Counted only when some value was held, which in-range images never have.
    if (put_components(block, pixels, count, maxval) > maxval) {
      for (int i = 0; i < count; ++i)
        for (const std::uint32_t component : {pixels[i].r, pixels[i].g, pixels[i].b})
          held += (component & 0xFFFFu) > maxval ? 1u : 0u;
    }
    return held;
  }
  int i = 0;
  if constexpr (sizeof(Element) == 1) {
    // Sixteen values below 256 at a time, each the low byte of its word.
    using WordBytes = unsigned char __attribute__((vector_size(32)));
    using SixteenBytes = unsigned char __attribute__((vector_size(16)));
    constexpr int low = std::endian::native == std::endian::little ? 0 : 3;
    AnymapWords held_words{};
    for (; i + 16 <= count; i += 16) {
      AnymapWords first;
      AnymapWords second;
      put_gray_values(first, held_words, pixels + i, maxval);
      put_gray_values(second, held_words, pixels + i + 8, maxval);
      const SixteenBytes bytes = __builtin_shufflevector(
          reinterpret_cast<WordBytes>(first), reinterpret_cast<WordBytes>(second), low, low + 4, low + 8, low + 12,
          low + 16, low + 20, low + 24, low + 28, low + 32, low + 36, low + 40, low + 44, low + 48, low + 52, low + 56,
          low + 60);
      std::memcpy(block + i, &bytes, sizeof bytes);
    }
    for (int k = 0; k < 8; ++k) held += held_words[k];
  }
  for (; i < count; ++i) put_value(block + i, pixels[i].b, maxval, held);
  return held;
}

// The raw samples of `count` pixels, for each sample width. Cloned for AVX2, where a vector
// of eight words is one register. A cloned function cannot be a template, hence one
// definition per width.
SGI2ANYMAP_CLONES std::uint32_t put_raw_pixels(std::uint8_t* block, const AnymapPixel* pixels, int count,
                                               std::uint32_t maxval, bool color) {
  if (color) return put_pixels<std::uint8_t, true>(block, pixels, count, maxval);
  return put_pixels<std::uint8_t, false>(block, pixels, count, maxval);
}

SGI2ANYMAP_CLONES std::uint32_t put_raw_pixels(std::uint16_t* block, const AnymapPixel* pixels, int count,
                                               std::uint32_t maxval, bool color) {
  if (color) return put_pixels<std::uint16_t, true>(block, pixels, count, maxval);
  return put_pixels<std::uint16_t, false>(block, pixels, count, maxval);
}

// A block holds whole pixels, so that the loop that fills it tests nothing but its end.
// Returns the values held to maxval.
template <typename Element>
std::uint32_t write_raw(std::FILE* out, const AnymapPixel* row, int cols, std::uint32_t maxval, bool color) {
  const int pixel_samples = color ? 3 : 1;
  constexpr int block_samples = static_cast<int>(output_block_bytes / sizeof(Element));
  const int block_pixels = block_samples / pixel_samples;
  Element block[output_block_bytes / sizeof(Element)];
  std::uint32_t held = 0;
  for (int start = 0; start < cols; start += block_pixels) {
    const int count = cols - start < block_pixels ? cols - start : block_pixels;
    held += put_raw_pixels(block, row + start, count, maxval, color);
    write_or_fail(block, static_cast<std::size_t>(count * pixel_samples) * sizeof(Element), out);
  }
  return held;
}

// The samples of a PAM row, `count` of them, raw. Returns the values held to maxval.
template <typename Element>
std::uint32_t write_raw_tuples(std::FILE* out, const std::uint32_t* samples, int count, std::uint32_t maxval) {
  constexpr int block_samples = static_cast<int>(output_block_bytes / sizeof(Element));
  Element block[output_block_bytes / sizeof(Element)];
  std::uint32_t held = 0;
  for (int start = 0; start < count; start += block_samples) {
    const int samples_in_block = count - start < block_samples ? count - start : block_samples;
    for (int i = 0; i < samples_in_block; ++i) put_value(block + i, samples[start + i], maxval, held);
    write_or_fail(block, static_cast<std::size_t>(samples_in_block) * sizeof(Element), out);
  }
  return held;
}

std::uint32_t write_plain(std::FILE* out, const AnymapPixel* row, int cols, std::uint32_t maxval, bool color) {
  char line[plain_line_limit + 8];
  std::size_t used = 0;
  std::uint32_t held = 0;
  const auto put = [&](std::uint32_t component) {
    char number[8];
    const int length = std::snprintf(number, sizeof number, "%u", written_value(component, maxval, held));
    const std::size_t digits = static_cast<std::size_t>(length);
    if (used > 0 && used + 1 + digits > plain_line_limit) {
      line[used++] = '\n';
      write_or_fail(line, used, out);
      used = 0;
    }
    if (used > 0) line[used++] = ' ';
    std::memcpy(line + used, number, digits);
    used += digits;
  };
  for (int x = 0; x < cols; ++x) {
    if (color) {
      put(row[x].r);
      put(row[x].g);
    }
    put(row[x].b);
  }
  line[used++] = '\n';
  write_or_fail(line, used, out);
  return held;
}

bool is_color(int format) {
  if (format == ppm_format) return true;
  if (format == pgm_format) return false;
  pm_error("unknown anymap format code %d", format);
}

}  // namespace

void pnm_writepnminit(std::FILE* out, int cols, int rows, std::uint32_t maxval, int format, int forceplain) {
  const bool color = is_color(format);
  const char kind = forceplain != 0 || pm_plain_requested() ? (color ? '3' : '2') : (color ? '6' : '5');
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", kind, cols, rows, written_maxval(maxval));
  write_or_fail(header, static_cast<std::size_t>(length), out);
  rows_left = rows;
  if (rows_left <= 0) flush_or_fail(out);
}

std::uint32_t pnm_writepnmrow(std::FILE* out, const AnymapPixel* row, int cols, std::uint32_t maxval, int format,
                              int forceplain) {
  const bool color = is_color(format);
  std::uint32_t held = 0;
  if (forceplain != 0 || pm_plain_requested()) {
    held = write_plain(out, row, cols, maxval, color);
  } else {
    if (written_maxval(maxval) < 256) held = write_raw<std::uint8_t>(out, row, cols, maxval, color);
    else held = write_raw<std::uint16_t>(out, row, cols, maxval, color);
  }
  if (--rows_left == 0) flush_or_fail(out);
  return held;
}

void pnm_writepaminit(std::FILE* out, int cols, int rows, std::uint32_t maxval, int depth, const char* tupltype) {
  char header[128];
  const int length =
      std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", cols,
                    rows, depth, written_maxval(maxval), tupltype);
  write_or_fail(header, static_cast<std::size_t>(length), out);
  rows_left = rows;
  if (rows_left <= 0) flush_or_fail(out);
}

std::uint32_t pnm_writepamrow(std::FILE* out, const std::uint32_t* row, int cols, int depth, std::uint32_t maxval) {
  const int count = cols * depth;
  const std::uint32_t held = written_maxval(maxval) < 256 ? write_raw_tuples<std::uint8_t>(out, row, count, maxval)
                                                          : write_raw_tuples<std::uint16_t>(out, row, count, maxval);
  if (--rows_left == 0) flush_or_fail(out);
  return held;
}

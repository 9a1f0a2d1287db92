// Writing the image as a PGM graymap, a PPM pixmap or, with alpha, a PAM.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"
#include "support/pm.hpp"

// Whether some sample of `Element`'s width can lie outside the range of `pixmin` and
// `maxval`, as row_samples_outside counts them: where none can, there is nothing to count.
template <typename Element>
bool samples_may_lie_outside(std::uint32_t pixmin, std::uint32_t maxval);

// How many of the `count` samples of `row` lie outside the range of `pixmin` and `maxval`:
// those whose value, the sample widened as a signed 16-bit number minus `pixmin`, has low 16
// bits above maxval. Several threads may count at once.
template <typename Element>
std::uint32_t row_samples_outside(const Element* row, std::int32_t count, std::uint32_t pixmin, std::uint32_t maxval);

// Prints "writing PGM image", "writing PPM image" or "writing PAM image", then writes the
// anymap's header with `writer`. The kind follows loaded_channels (sgi/header.hpp), whose channels
// the caller guarantees are loaded: a PGM of 1, a PPM of channels 0 to 2, a PAM of 2
// (GRAYSCALE_ALPHA) or of channels 0 to 3 (RGB_ALPHA).
void start_anymap(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options, PnmWriter& writer);

// The bytes of one row of the anymap that start_anymap begins, packed raw (pnm_packrow); 0
// when its rows are written plain.
std::int64_t packed_row_bytes(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options);

// Whether a row packed raw is the row's samples byte for byte: one channel of 1-byte samples,
// nothing taken off them, written with maxval 255.
bool packs_as_stored(const ImageHeader& header, std::uint32_t pixmin, std::uint32_t maxval,
                     const ConversionOptions& options);

// Where the bands go (sgi/bands.hpp): the anymap of `header` written to `out` with `pixmin`
// and `maxval`, a row at a time or packed. A range that the samples contradict is not the
// image's: start is told how many samples lie outside it, and then every sample is written
// as stored, in the full range of its width, as under -fullrange. `Element` is std::uint8_t
// for 1-byte samples, Sample for 2-byte ones.
template <typename Element>
class AnymapSink {
 public:
  AnymapSink(const ImageHeader& header, const ConversionOptions& options, std::uint32_t pixmin, std::uint32_t maxval,
             std::FILE* out)
      : header_(header),
        options_(options),
        pixmin_(pixmin),
        maxval_(maxval),
        depth_(static_cast<int>(loaded_channels(header, options))),
        writer_(out) {}

  // The bytes of one packed row, fixed once start has run; 0 when rows go out one at a time
  // through write_row.
  std::int64_t row_bytes() const { return packed_row_bytes(header_, maxval_, options_); }
  // The most that row_bytes can come to.
  std::int64_t most_row_bytes() const {
    return range_can_be_contradicted() ? packed_row_bytes(header_, 65535, options_) : row_bytes();
  }
  // Whether a packed row is the row's samples byte for byte (one channel of bytes).
  bool samples_are_bytes() const { return packs_as_stored(header_, pixmin_, maxval_, options_); }
  // Whether some sample can lie outside the range: then every row is counted before start.
  bool range_can_be_contradicted() const { return samples_may_lie_outside<Element>(pixmin_, maxval_); }
  // How many of a row's `xsize` samples lie outside the range. Any thread.
  std::uint32_t samples_outside(const Element* row, std::int32_t xsize) const {
    return row_samples_outside(row, xsize, pixmin_, maxval_);
  }

  // Once, before the first row, with the count of samples outside the range (0 where it
  // cannot be contradicted): the range message, then start_anymap.
  void start(std::uint64_t outside) {
    if (outside != 0) {
      const int full = header_.bpc == 1 ? 255 : 65535;
      pm_message("%" PRIu64 " samples outside the header's range %d..%d; written as stored with maxval %d", outside,
                 header_.pixmin, header_.pixmax, full);
      pixmin_ = 0;
      maxval_ = static_cast<std::uint32_t>(full);
    }
    start_anymap(header_, maxval_, options_, writer_);
  }

  // Packs one row, given the row's samples of each loaded channel, into row_bytes at `into`.
  // Any thread, several at once; before start only where the range cannot be contradicted.
  void pack(const Element* const* channels, unsigned char* into) const {
    pnm_packrow(into, channels, header_.xsize, depth_, maxval_, pixmin_);
  }
  // Writes `rows` packed rows, `size` bytes, the top one first.
  void write(const unsigned char* bytes, std::int64_t size, std::uint32_t rows) {
    pnm_writepacked(writer_, bytes, static_cast<std::size_t>(size), static_cast<int>(rows));
  }
  // Writes one row of samples, given as to pack.
  void write_row(const Element* const* channels) { pnm_writerow(writer_, channels, header_.xsize, pixmin_); }

 private:
  const ImageHeader& header_;
  const ConversionOptions& options_;
  std::uint32_t pixmin_;
  std::uint32_t maxval_;
  int depth_;
  PnmWriter writer_;
};

extern template bool samples_may_lie_outside<std::uint8_t>(std::uint32_t, std::uint32_t);
extern template bool samples_may_lie_outside<Sample>(std::uint32_t, std::uint32_t);
extern template std::uint32_t row_samples_outside(const std::uint8_t*, std::int32_t, std::uint32_t, std::uint32_t);
extern template std::uint32_t row_samples_outside(const Sample*, std::int32_t, std::uint32_t, std::uint32_t);

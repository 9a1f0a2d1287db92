// Writing the image as a PGM graymap, a PPM pixmap or, with alpha, a PAM.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"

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
// anymap's header to `out`. The kind follows loaded_channels (sgi/header.hpp), whose channels
// the caller guarantees are loaded: a PGM of 1, a PPM of channels 0 to 2, a PAM of 2
// (GRAYSCALE_ALPHA) or of channels 0 to 3 (RGB_ALPHA).
void start_anymap(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options, std::FILE* out);

// The bytes of one row of the anymap that start_anymap begins, packed raw (pnm_packrow); 0
// when its rows are written plain.
std::int64_t packed_row_bytes(const ImageHeader& header, std::uint32_t maxval, const ConversionOptions& options);

// Whether a row packed raw is the row's samples byte for byte: one channel of 1-byte samples,
// nothing taken off them, written with maxval 255.
bool packs_as_stored(const ImageHeader& header, std::uint32_t pixmin, std::uint32_t maxval,
                     const ConversionOptions& options);

extern template bool samples_may_lie_outside<std::uint8_t>(std::uint32_t, std::uint32_t);
extern template bool samples_may_lie_outside<Sample>(std::uint32_t, std::uint32_t);
extern template std::uint32_t row_samples_outside(const std::uint8_t*, std::int32_t, std::uint32_t, std::uint32_t);
extern template std::uint32_t row_samples_outside(const Sample*, std::int32_t, std::uint32_t, std::uint32_t);

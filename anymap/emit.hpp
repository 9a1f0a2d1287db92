// Writing the loaded image to standard output as a PGM graymap, a PPM pixmap or, with alpha, a PAM.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"
#include "sgi/planes.hpp"

// Whether some sample of `Element`'s width can lie outside the range of `pixmin` and
// `maxval`, as samples_outside_range counts them: where none can, there is nothing to count.
template <typename Element>
bool samples_may_lie_outside(std::uint32_t pixmin, std::uint32_t maxval);

// How many of the samples that emit_anymap would write with `pixmin` and `maxval` lie
// outside that range: those whose value, the sample widened as a signed 16-bit number minus
// `pixmin`, has low 16 bits above maxval. Costs nothing where no sample of the header's width
// can lie outside (1-byte samples with range 0..255 or wider, 2-byte ones with maxval 65535).
template <typename Element>
std::uint64_t samples_outside_range(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin,
                                    std::uint32_t maxval, const ConversionOptions& options);

// Prints "writing PGM image", "writing PPM image" or "writing PAM image", then writes the
// anymap's header to `out`. The kind follows loaded_channels (sgi/planes.hpp), whose channels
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

// The whole image: start_anymap, then the rows of the planes, the last stored row first.
// Every output value is the sample, widened as a signed 16-bit number, minus `pixmin` in
// 32-bit wrapping arithmetic; the caller has made sure that every one lies within 0..maxval
// (samples_outside_range). `Element` is the loaded samples' type (std::uint8_t or Sample).
template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin, std::uint32_t maxval,
                 const ConversionOptions& options, std::FILE* out);

extern template bool samples_may_lie_outside<std::uint8_t>(std::uint32_t, std::uint32_t);
extern template bool samples_may_lie_outside<Sample>(std::uint32_t, std::uint32_t);
extern template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t,
                                                    std::uint32_t, const ConversionOptions&);
extern template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<Sample>, std::uint32_t,
                                                    std::uint32_t, const ConversionOptions&);
extern template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                                 const ConversionOptions&, std::FILE*);
extern template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t,
                                 const ConversionOptions&, std::FILE*);

// Writing the loaded image to standard output as a PGM graymap, a PPM pixmap or, with alpha, a PAM.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"
#include "sgi/planes.hpp"

// How many of the samples that emit_anymap would write with `pixmin` and `maxval` lie
// outside that range: those whose value, the sample widened as a signed 16-bit number minus
// `pixmin`, has low 16 bits above maxval. Costs nothing where no sample of the header's width
// can lie outside (1-byte samples with range 0..255 or wider, 2-byte ones with maxval 65535).
template <typename Element>
std::uint64_t samples_outside_range(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin,
                                    std::uint32_t maxval, const ConversionOptions& options);

// Prints "writing PGM image", "writing PPM image" or "writing PAM image", then writes the
// header and the rows to `out`, the last stored row first. Every output value is the sample,
// widened as a signed 16-bit number, minus `pixmin` in 32-bit wrapping arithmetic; the caller
// has made sure that every one lies within 0..maxval (samples_outside_range). The kind
// follows loaded_channels (sgi/planes.hpp), whose channels the caller guarantees are loaded:
// a PGM of 1, a PPM of channels 0 to 2, a PAM of 2 (GRAYSCALE_ALPHA) or of channels 0 to 3
// (RGB_ALPHA). `Element` is the loaded samples' type (std::uint8_t or Sample).
template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin, std::uint32_t maxval,
                 const ConversionOptions& options, std::FILE* out);

extern template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t,
                                                    std::uint32_t, const ConversionOptions&);
extern template std::uint64_t samples_outside_range(const ImageHeader&, PlaneRows<Sample>, std::uint32_t,
                                                    std::uint32_t, const ConversionOptions&);
extern template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                                 const ConversionOptions&, std::FILE*);
extern template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t,
                                 const ConversionOptions&, std::FILE*);

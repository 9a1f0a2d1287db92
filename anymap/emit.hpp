// Writing the loaded image to standard output as a PGM graymap, a PPM pixmap or, with alpha, a PAM.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"
#include "sgi/planes.hpp"

// Prints "writing PGM image", "writing PPM image" or "writing PAM image", then writes the
// header and the rows, the last stored row first. Every output value is the sample, widened
// as a signed 16-bit number, minus `pixmin` in 32-bit wrapping arithmetic. The kind follows
// loaded_channels (sgi/planes.hpp), whose channels the caller guarantees are loaded: a PGM of
// 1, a PPM of channels 0 to 2, a PAM of 2 (GRAYSCALE_ALPHA) or of channels 0 to 3
// (RGB_ALPHA). When the writer held any value to maxval, prints after the last row "N samples
// outside the header's range PIXMIN..PIXMAX written as MAXVAL; -fullrange ignores the range".
// `Element` is the loaded samples' type (std::uint8_t or Sample).
template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t pixmin, std::uint32_t maxval,
                 std::int32_t selected_channel);

extern template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::uint32_t,
                                 std::int32_t);
extern template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::uint32_t, std::int32_t);

// Writing the loaded image to standard output as a PGM graymap or a PPM pixmap.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"
#include "sgi/planes.hpp"

// Prints "writing PGM image" or "writing PPM image", then writes the header and the rows,
// the last stored row first. Every output value is the sample, widened as a signed 16-bit
// number, minus pixmin in 32-bit wrapping arithmetic. PGM when zsize is 1 or a channel is
// selected, PPM of channels 0 to 2 otherwise; the caller guarantees that those are loaded.
// `Element` is the loaded samples' type (std::uint8_t or Sample).
template <typename Element>
void emit_anymap(const ImageHeader& header, PlaneRows<Element> planes, std::uint32_t maxval,
                 std::int32_t selected_channel);

extern template void emit_anymap(const ImageHeader&, PlaneRows<std::uint8_t>, std::uint32_t, std::int32_t);
extern template void emit_anymap(const ImageHeader&, PlaneRows<Sample>, std::uint32_t, std::int32_t);

// Writing the loaded image to standard output as a PGM graymap or a PPM pixmap.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"
#include "sgi/planes.hpp"

// Prints "writing PGM image" or "writing PPM image", then writes the header and the rows,
// the last stored row first. Every output value is the sample, widened as a signed 16-bit
// number, minus pixmin in 32-bit wrapping arithmetic. PGM when zsize is 1 or a channel is
// selected, PPM of channels 0 to 2 otherwise; the caller guarantees that those are loaded.
void emit_anymap(const ImageHeader& header, PlaneRows planes, std::uint32_t maxval, std::int32_t selected_channel);

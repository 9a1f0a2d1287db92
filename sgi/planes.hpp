// Loading the sample rows that the output needs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"
#include "sgi/rle.hpp"

// One 2-byte sample in memory, in host order, and an element of a 2-byte coded row. 1-byte
// samples and elements are held as stored too, as std::uint8_t: a loaded sample keeps its
// stored width, and that element type is how the width is told from planes to output.
using Sample = std::uint16_t;

// The channels that load_planes loads and emit_anymap writes. With a channel selected, that
// one alone: 1. Otherwise, from channel 0 on: 1 of 1 or 2 channels, 3 of 3 or more, 0 of
// none; under keep_alpha 2 of 2 and 4 of 4 or more.
std::uint32_t loaded_channels(const ImageHeader& header, std::int32_t selected_channel);

// Rows of xsize samples each, row 0 the first stored (bottom) row. With no channel selected,
// stored row y of channel c is at c * ysize + y (channels 0 to loaded_channels - 1); with a
// channel selected, its row y is at y. nullptr when there are no rows, and every row is
// nullptr when xsize is 0.
template <typename Element>
using PlaneRows = Element**;

// Loads the rows, with `Element` std::uint8_t for the header's bpc 1 and Sample for bpc 2:
// uncompressed data strictly forward from the stream's position (byte 512), or, when `table`
// is given, each coded row from its offset, expanded. Samples are read in blocks, with the
// same bytes taken and the same faults reported as one read per sample. Coded rows are read
// a few ahead and expanded side by side, but of several faulty rows the first in the order
// of the rows is the one reported. Samples that no run of a coded row reaches are 0. Read,
// seek and coding faults end the run.
template <typename Element>
PlaneRows<Element> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                               std::int32_t selected_channel);

extern template PlaneRows<std::uint8_t> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);
extern template PlaneRows<Sample> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);

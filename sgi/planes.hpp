// Loading the sample rows that the output needs.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/header.hpp"
#include "sgi/input.hpp"
#include "sgi/rle.hpp"

// Reads one stored sample: next_byte for 1-byte samples, next_be16 for 2-byte ones.
using SampleReader = std::uint16_t (*)(std::FILE* in);

// A loaded sample at its stored width: a byte for next_byte, Sample for next_be16.
template <SampleReader read>
struct StoredSample {
  using Type = Sample;
};
template <>
struct StoredSample<next_byte> {
  using Type = std::uint8_t;
};
template <SampleReader read>
using PlaneSample = typename StoredSample<read>::Type;

// Rows of xsize samples each, row 0 the first stored (bottom) row. With no channel selected,
// stored row y of channel c is at c * ysize + y (channels 0 to 2, fewer when zsize is below
// 3); with a channel selected, its row y is at y. nullptr when there are no rows, and every
// row is nullptr when xsize is 0.
template <typename Element>
using PlaneRows = Element**;

// Loads the rows: uncompressed data strictly forward from the stream's position (byte 512),
// or, when `table` is given, each coded row by seeking to its offset and expanding it.
// `read` is the SampleReader for the header's bpc, a template argument: samples are read in
// blocks of the reader's size, with the same bytes taken and the same faults reported as
// one read per sample, and held at their stored width. Coded rows are read a few ahead and
// expanded side by side, but the first fault in the order of the rows is the one reported.
// Samples that no run of a coded row reaches are 0. Read, seek and coding faults end the run.
template <SampleReader read>
PlaneRows<PlaneSample<read>> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                                         std::int32_t selected_channel);

extern template PlaneRows<std::uint8_t> load_planes<next_byte>(std::FILE*, const ImageHeader&, const RowExtent*,
                                                               std::int32_t);
extern template PlaneRows<Sample> load_planes<next_be16>(std::FILE*, const ImageHeader&, const RowExtent*,
                                                         std::int32_t);

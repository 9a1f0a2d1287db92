// Loading the sample rows that the output needs.
#pragma once

#include <cstddef>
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
// none; under options.alpha 2 of 2 and 4 of 4 or more.
std::uint32_t loaded_channels(const ImageHeader& header, const ConversionOptions& options);

// Rows of xsize samples each, row 0 the first stored (bottom) row. With no channel selected,
// stored row y of channel c is at c * ysize + y (channels 0 to loaded_channels - 1); with a
// channel selected, its row y is at y. nullptr when there are no rows, and every row is
// nullptr when xsize is 0. Rows that -partial could not read at all may share one block of
// zeros: they are only read.
template <typename Element>
using PlaneRows = Element**;

// A fault of the data, met while reading samples or coded rows or expanding a row: without
// -partial the run ends with its message, with -partial the image is written all the same.
struct DataFault {
  enum Kind : std::uint8_t { none, short_read, bad_offset, bad_coding } kind;
  int error;            // short_read: the errno of the failed read, 0 when the data ended
  std::int64_t offset;  // bad_offset: the row's offset
  RleFault rle;         // bad_coding
};

// The fault's message, into `text` of `size` bytes: "premature EOF", "read error: REASON",
// "seek error for offset N" or one of the "RLE error: ..." texts.
void data_fault_text(const DataFault& fault, char* text, std::size_t size);

// What a load under -partial met: the first fault in the order the rows are visited, and how
// many of the loaded rows met a fault or were never reached (0 for a sound file).
struct Salvage {
  DataFault first;
  std::uint32_t rows_incomplete;
};

// Loads the rows, with `Element` std::uint8_t for the header's bpc 1 and Sample for bpc 2:
// uncompressed data strictly forward from the stream's position (byte 512), or, when `table`
// is given, each coded row from its offset, expanded. Samples are read in blocks, with the
// same bytes taken and the same faults reported as one read per sample. Coded rows are read
// a few ahead and expanded side by side, but of several faulty rows the first in the order
// of the rows is the one reported. Samples that no run of a coded row reaches are 0.
// Without options.partial a fault of the data ends the run. With it, the load carries on and
// `salvage` tells what it met: uncompressed samples after the data ended or a read failed are
// 0, and nothing more is read; every coded row is tried, one whose offset cannot be reached
// stays 0, one whose elements end early or whose read fails is expanded from the whole
// elements read, an expansion keeps the samples written before its row's first coding fault,
// and after a read error nothing more is read. Faults of memory end the run either way.
template <typename Element>
PlaneRows<Element> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                               const ConversionOptions& options, Salvage& salvage);

extern template PlaneRows<std::uint8_t> load_planes(std::FILE*, const ImageHeader&, const RowExtent*,
                                                    const ConversionOptions&, Salvage&);
extern template PlaneRows<Sample> load_planes(std::FILE*, const ImageHeader&, const RowExtent*,
                                              const ConversionOptions&, Salvage&);

// Takes the bands of a load_by_bands: `start` once before the first, `pack` for each row, on
// any of several threads at once, into `row_bytes` of output bytes (0: rows cannot be packed
// apart), then `write` for the rows of each band in the order they are written, the top
// ones first. `pack` takes the row's samples of each loaded channel. Where the output bytes
// are the samples as they are (`samples_are_bytes`), coded rows are expanded straight into
// them, with no `pack`.
template <typename Element>
struct BandSink {
  std::int64_t row_bytes;
  bool samples_are_bytes;
  void (*start)(void* context);
  void (*pack)(void* context, const Element* const* channels, unsigned char* into);
  void (*write)(void* context, const unsigned char* bytes, std::int64_t size, std::uint32_t rows);
  void* context;
};

// Loads the rows that load_planes would, a band at a time, handing each to `sink` as it is
// ready, when the stream is a regular file in which every visited row lies whole and, coded,
// is soundly coded: what load_planes would load without a fault, taking a few bands of memory
// in place of the planes. The file is read whole once, and a coded file's rows walked, before
// `sink` starts, the first bands loaded and packed meanwhile; coded files go this way only
// where helpers start (large planes, three processors or more). Returns false, with nothing
// started or written (though rows may have been packed) and the stream where load_planes may
// start, for any other stream or file, for a read that fails, and for rows that cannot be
// packed apart. A file that changes meanwhile, or whose reading fails the second time only,
// ends the run with the fault met, part of the image written by then.
template <typename Element>
bool load_by_bands(std::FILE* in, const ImageHeader& header, const RowExtent* table, const ConversionOptions& options,
                   const BandSink<Element>& sink);

extern template bool load_by_bands(std::FILE*, const ImageHeader&, const RowExtent*, const ConversionOptions&,
                                   const BandSink<std::uint8_t>&);
extern template bool load_by_bands(std::FILE*, const ImageHeader&, const RowExtent*, const ConversionOptions&,
                                   const BandSink<Sample>&);

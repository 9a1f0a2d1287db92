// The 512-byte SGI header: its record, its checks and the dimension rules.
#pragma once

#include <array>
#include <cstdint>

class Source;

// The header as on file, field for field in file order; numbers in host byte order.
struct ImageHeader {
  std::uint16_t magic;
  std::int8_t storage;
  std::int8_t bpc;
  std::uint16_t dimension;
  std::uint16_t xsize;
  std::uint16_t ysize;
  std::uint16_t zsize;
  std::int32_t pixmin;
  std::int32_t pixmax;
  std::array<std::uint8_t, 4> reserved1;
  std::array<char, 80> name;  // need not hold a zero byte
  std::uint32_t colormap;
  std::array<std::uint8_t, 404> reserved2;
};
static_assert(sizeof(ImageHeader) == 512);

constexpr std::int32_t header_bytes = 512;
constexpr std::uint16_t sgi_magic = 474;

// What the command line asks of one conversion: filled by the entry, handed to the stages,
// each of which reads the fields it needs.
struct ConversionOptions {
  std::int32_t selected_channel = -1;  // -channel n, or -1 for none
  std::uint16_t verbose = 0;           // each -verbose adds one, -noverbose sets 0; only nonzero matters
  // -alpha, never together with a selected channel: a 2-channel image is written whole, and
  // one of 4 or more channels with its first four (loaded_channels).
  bool alpha = false;
  bool full_range = false;  // -fullrange: the header's pixmin and pixmax are ignored (convert)
  bool partial = false;     // -partial: faults of the data leave samples 0 (sgi/bands.hpp)
  // The input's name as the command line gave it ("-" too); nullptr for standard input.
  const char* input_name = nullptr;
};

// One 2-byte sample in memory, in host order, and an element of a 2-byte coded row. 1-byte
// samples and elements are held as stored, as std::uint8_t: a loaded sample keeps its stored
// width, and the element type is how the width is told from loading to output.
using Sample = std::uint16_t;

// The channel rule: the channels a conversion loads and writes, from channel 0 on (or the
// selected one alone). With a channel selected, 1. Otherwise 1 of 1 or 2 channels, 3 of 3 or
// more, 0 of none; under options.alpha 2 of 2 and 4 of 4 or more.
std::uint32_t loaded_channels(const ImageHeader& header, const ConversionOptions& options);

// Reads the 512 bytes at the source's origin, checks them in the order magic, storage,
// precision, pixel data kind, dimension, applies the dimension rules, tells which channels of
// a 3-dimensional image a conversion without a selected channel leaves out (loaded_channels)
// and, when options.verbose is set, reports size, compression, sample size and range, and
// name. Every fault ends the run; an input that ends within the header is "bad magic number -
// not an SGI image" when its first two bytes were read and are not the magic number,
// otherwise "premature EOF".
ImageHeader& parse_header(Source& source, const ConversionOptions& options);

// "none" for 0, "RLE" for 1, "unknown" otherwise (low 8 bits of `code`).
const char* storage_label(int code);

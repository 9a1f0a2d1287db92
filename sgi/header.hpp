// The 512-byte SGI header: its record, its checks and the dimension rules.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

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

// Program-wide: each -verbose adds one, -noverbose sets it to 0; only nonzero matters.
extern std::uint16_t verbose;
// Program-wide, set by -alpha (never together with a selected channel): a 2-channel image
// is written whole, and one of 4 or more channels with its first four (loaded_channels in
// sgi/planes.hpp).
extern bool keep_alpha;
// Program-wide, set by -fullrange: the header's pixmin and pixmax are ignored (convert).
extern bool full_range;

// Reads the 512 bytes at the stream's position, checks them in the order magic, storage,
// precision, pixel data kind, dimension, applies the dimension rules, tells which channels of
// a 3-dimensional image a conversion without a selected channel leaves out (after
// keep_alpha) and, when `verbose` is set, reports size, compression and name.
// `selected_channel` is negative when no channel was selected. Leaves the stream at byte 512.
// Every fault ends the run.
ImageHeader& parse_header(std::FILE* in, std::int32_t selected_channel);

// The 512 bytes that the last parse_header read, as they are on file: coded rows may point
// into the header, and a stream that cannot be positioned cannot give them again.
void stored_header(std::uint8_t (&bytes)[header_bytes]);

// "none" for 0, "RLE" for 1, "unknown" otherwise (low 8 bits of `code`).
const char* storage_label(int code);

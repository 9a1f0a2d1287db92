// Builds SGI files for tests and benchmark images: a header with chosen fields, then raw
// samples or RLE rows with a row table. The scripting tools have the same in sgi_file.py.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct SgiFields {
  std::uint16_t magic = 474;
  std::uint8_t storage = 0;
  std::uint8_t bpc = 1;
  std::uint16_t dimension = 3;
  std::uint16_t xsize = 1;
  std::uint16_t ysize = 1;
  std::uint16_t zsize = 1;
  std::int32_t pixmin = 0;
  std::int32_t pixmax = 255;
  std::uint32_t colormap = 0;
  const char* name = "";  // at most 80 bytes; the rest of the field is zero
};

// The 512-byte header.
Bytes sgi_header(const SgiFields& fields);

// Header plus `samples`, each in fields.bpc bytes, most significant first.
Bytes sgi_raw(const SgiFields& fields, const std::vector<std::uint16_t>& samples);

// Header, row table and coded rows, the rows stored in table order right after the table.
// `rows` holds one element list per table entry (channel * ysize + row); each element takes
// fields.bpc bytes. storage is set to 1.
Bytes sgi_rle(SgiFields fields, const std::vector<std::vector<std::uint16_t>>& rows);

// Header, then the given offsets and lengths as the table, then `tail`. storage is set to 1.
Bytes sgi_rle_table(SgiFields fields, const std::vector<std::int32_t>& offsets,
                    const std::vector<std::int32_t>& lengths, const Bytes& tail);

void append_be16(Bytes& out, std::uint16_t value);
void append_be32(Bytes& out, std::uint32_t value);
// One sample or coded-row element in `bpc` bytes, most significant first.
void append_element(Bytes& out, std::uint16_t value, std::uint8_t bpc);

// A seekable stream holding `bytes`, positioned at its start.
std::FILE* stream_of(const Bytes& bytes);

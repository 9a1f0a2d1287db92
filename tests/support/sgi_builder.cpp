// Test-side SGI file builder.
#include "tests/support/sgi_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include "tests/support/temporary.hpp"

// Builds SGI files in memory as big-endian bytes and turns them into streams that the code under
// test can read. The header comes first, filled to 512 bytes, and sgi_raw appends samples to it.
// For RLE, sgi_rle packs the rows and works out their offsets and lengths, then leaves the header
// and the table to sgi_rle_table. Field values other than the name's length go in unchecked, so a
// test can build a broken file.
void append_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_be32(Bytes& out, std::uint32_t value) {
  append_be16(out, static_cast<std::uint16_t>(value >> 16));
  append_be16(out, static_cast<std::uint16_t>(value));
}

// A bpc other than 2, legal or not, writes one byte: 0x1234 becomes 0x34.
void append_element(Bytes& out, std::uint16_t value, std::uint8_t bpc) {
  if (bpc == 2) {
    append_be16(out, value);
  } else {
    out.push_back(static_cast<std::uint8_t>(value));
  }
}

Bytes sgi_header(const SgiFields& fields) {
  Bytes out;
  append_be16(out, fields.magic);
  out.push_back(fields.storage);
  out.push_back(fields.bpc);
  append_be16(out, fields.dimension);
  append_be16(out, fields.xsize);
  append_be16(out, fields.ysize);
  append_be16(out, fields.zsize);
  append_be32(out, static_cast<std::uint32_t>(fields.pixmin));
  append_be32(out, static_cast<std::uint32_t>(fields.pixmax));
  out.resize(out.size() + 4, 0);
  const std::string name = fields.name;
  if (name.size() > 80) throw std::invalid_argument("name longer than 80 bytes");
  out.insert(out.end(), name.begin(), name.end());
  // The name starts at byte 24 and is zero-filled to byte 104, where the colormap belongs.
  out.resize(24 + 80, 0);
  append_be32(out, fields.colormap);
  out.resize(512, 0);
  return out;
}

Bytes sgi_raw(const SgiFields& fields, const std::vector<std::uint16_t>& samples) {
  Bytes out = sgi_header(fields);
  for (const std::uint16_t sample : samples) append_element(out, sample, fields.bpc);
  return out;
}

Bytes sgi_rle(SgiFields fields, const std::vector<std::vector<std::uint16_t>>& rows) {
  std::vector<std::int32_t> offsets;
  std::vector<std::int32_t> lengths;
  Bytes data;
  const auto table_end = static_cast<std::int32_t>(512 + 8 * rows.size());
  for (const auto& row : rows) {
    // Offsets count from the start of the file: with two rows of 3 and 2 one-byte elements the
    // table ends at 528, so they are 528 and 531.
    offsets.push_back(table_end + static_cast<std::int32_t>(data.size()));
    for (const std::uint16_t element : row) append_element(data, element, fields.bpc);
    lengths.push_back(static_cast<std::int32_t>(row.size() * fields.bpc));
  }
  return sgi_rle_table(fields, offsets, lengths, data);
}

Bytes sgi_rle_table(SgiFields fields, const std::vector<std::int32_t>& offsets,
                    const std::vector<std::int32_t>& lengths, const Bytes& tail) {
  fields.storage = 1;
  Bytes out = sgi_header(fields);
  for (const std::int32_t offset : offsets) append_be32(out, static_cast<std::uint32_t>(offset));
  for (const std::int32_t length : lengths) append_be32(out, static_cast<std::uint32_t>(length));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::FILE* stream_of(const Bytes& bytes) {
  std::FILE* stream = temporary_stream();
  if (stream == nullptr) throw std::runtime_error("temporary file failed");
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
    throw std::runtime_error("temporary file write failed");
  // C requires repositioning between writing a stream and reading it.
  std::rewind(stream);
  return stream;
}

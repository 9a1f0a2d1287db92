// The SGI header.
//
//   offset  size  field      on file
//   0       2     magic      474 (01 DA)
//   2       1     storage    0 uncompressed, 1 RLE
//   3       1     bpc        bytes per sample, 1 or 2
//   4       2     dimension  1, 2 or 3
//   6       2     xsize      samples per row
//   8       2     ysize      rows per channel
//   10      2     zsize      channels
//   12      4     pixmin     signed
//   16      4     pixmax     signed
//   20      4     reserved1
//   24      80    name       text, not always zero-terminated
//   104     4     colormap   0 for normal pixel data
//   108     404   reserved2
// Numbers are big-endian.
#include "sgi/header.hpp"

#include <algorithm>
#include <new>

#include "sgi/input.hpp"

std::uint16_t verbose = 0;
bool keep_alpha = false;
bool full_range = false;

namespace {

// The record as read, before the dimension rules and the verbose report change it.
ImageHeader header_read;

void put_be(std::uint8_t*& at, std::uint32_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(value >> shift);
}

}  // namespace

const char* storage_label(int code) {
  switch (code & 0xFF) {
    case 0: return "none";
    case 1: return "RLE";
    default: return "unknown";
  }
}

namespace {

// The channels of a 3-dimensional image of `zsize` channels, other than one, that a
// conversion without a selected channel leaves out, as loaded_channels (sgi/planes.cpp)
// decides: channel 1 of two, the channels past the third, or under keep_alpha the channels
// past the fourth. A 0-channel image is told of too, as one whose first 3 channels are used,
// before it is refused.
void report_channels_left_out(std::uint16_t zsize) {
  if (zsize == 3 || (keep_alpha && (zsize == 2 || zsize == 4))) return;
  if (zsize == 2) {
    pm_message("2-channel image, using only the first channel");
  } else if (keep_alpha && zsize > 4) {
    pm_message("%d-channel image, using only first 4 channels", zsize);
  } else {
    pm_message("%d-channel image, using only first 3 channels", zsize);
  }
}

}  // namespace

ImageHeader& parse_header(std::FILE* in, std::int32_t selected_channel) {
  auto& header = *new (alloc_or_fail(header_bytes)) ImageHeader;

  // Everything is read before anything is checked: a short header is "premature EOF"
  // whatever its first bytes say.
  header.magic = next_be16(in);
  header.storage = static_cast<std::int8_t>(next_byte(in));
  header.bpc = static_cast<std::int8_t>(next_byte(in));
  header.dimension = next_be16(in);
  header.xsize = next_be16(in);
  header.ysize = next_be16(in);
  header.zsize = next_be16(in);
  header.pixmin = next_be32(in);
  header.pixmax = next_be32(in);
  fill_block(in, 4, header.reserved1.data());
  fill_block(in, 80, header.name.data());
  header.colormap = static_cast<std::uint32_t>(next_be32(in));
  fill_block(in, 404, header.reserved2.data());
  header_read = header;

  if (header.magic != sgi_magic) pm_error("bad magic number - not an SGI image");
  if (static_cast<std::uint8_t>(header.storage) > 1) pm_error("unknown compression type");
  if (header.bpc != 1 && header.bpc != 2) pm_error("illegal precision value %d (only 1-2 allowed)", header.bpc);
  if (header.colormap != 0) pm_error("unsupported non-normal pixel data");

  switch (header.dimension) {
    case 1:
      header.ysize = 1;
      break;
    case 2:
      header.zsize = 1;
      break;
    case 3:
      if (header.zsize == 1) {
        header.dimension = 2;
      } else if (selected_channel < 0) {
        report_channels_left_out(header.zsize);
      }
      break;
    default:
      pm_error("illegal dimension value %d (only 1-3 allowed)", header.dimension);
  }

  if (verbose != 0) {
    pm_message("raster size %dx%d, %d channels", header.xsize, header.ysize, header.zsize);
    pm_message("compression: %d = %s", header.storage, storage_label(header.storage));
    header.name[79] = '\0';
    char shown[printable_bytes(79)];
    pm_message("Image name: \"%s\"", printable_text(header.name.data(), shown));
  }
  return header;
}

void stored_header(std::uint8_t (&bytes)[header_bytes]) {
  const ImageHeader& h = header_read;
  std::uint8_t* at = bytes;
  put_be(at, h.magic, 2);
  put_be(at, static_cast<std::uint8_t>(h.storage), 1);
  put_be(at, static_cast<std::uint8_t>(h.bpc), 1);
  for (const std::uint16_t size : {h.dimension, h.xsize, h.ysize, h.zsize}) put_be(at, size, 2);
  put_be(at, static_cast<std::uint32_t>(h.pixmin), 4);
  put_be(at, static_cast<std::uint32_t>(h.pixmax), 4);
  at = std::copy(h.reserved1.begin(), h.reserved1.end(), at);
  at = std::copy(h.name.begin(), h.name.end(), at);
  put_be(at, h.colormap, 4);
  std::copy(h.reserved2.begin(), h.reserved2.end(), at);
}

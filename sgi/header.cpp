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

namespace {

// The 512 bytes as read, before the dimension rules and the verbose report change the record.
std::uint8_t header_read[header_bytes];

std::uint32_t be_at(const std::uint8_t* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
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
// decides: channel 1 of two, the channels past the third, or under -alpha the channels
// past the fourth. A 0-channel image is told of too, as one whose first 3 channels are used,
// before it is refused.
void report_channels_left_out(std::uint16_t zsize, bool alpha) {
  if (zsize == 3 || (alpha && (zsize == 2 || zsize == 4))) return;
  if (zsize == 2) {
    pm_message("2-channel image, using only the first channel");
  } else if (alpha && zsize > 4) {
    pm_message("%d-channel image, using only first 4 channels", zsize);
  } else {
    pm_message("%d-channel image, using only first 3 channels", zsize);
  }
}

}  // namespace

ImageHeader& parse_header(std::FILE* in, const ConversionOptions& options) {
  // Everything is read before anything is checked: a header cut short is "premature EOF"
  // whatever its fields say, unless its first two bytes already tell that this is no SGI
  // image at all (a short text or web page, say).
  const std::size_t got = read_bytes(in, header_bytes, header_read);
  if (got < header_bytes) {
    if (std::ferror(in) == 0 && got >= 2 && be_at(header_read, 2) != sgi_magic)
      pm_error("bad magic number - not an SGI image");
    fail_read(in);
  }

  auto& header = *new (alloc_or_fail(header_bytes)) ImageHeader;
  const std::uint8_t* const bytes = header_read;
  header.magic = static_cast<std::uint16_t>(be_at(bytes, 2));
  header.storage = static_cast<std::int8_t>(bytes[2]);
  header.bpc = static_cast<std::int8_t>(bytes[3]);
  header.dimension = static_cast<std::uint16_t>(be_at(bytes + 4, 2));
  header.xsize = static_cast<std::uint16_t>(be_at(bytes + 6, 2));
  header.ysize = static_cast<std::uint16_t>(be_at(bytes + 8, 2));
  header.zsize = static_cast<std::uint16_t>(be_at(bytes + 10, 2));
  header.pixmin = static_cast<std::int32_t>(be_at(bytes + 12, 4));
  header.pixmax = static_cast<std::int32_t>(be_at(bytes + 16, 4));
  std::copy_n(bytes + 20, header.reserved1.size(), header.reserved1.begin());
  std::copy_n(bytes + 24, header.name.size(), header.name.begin());
  header.colormap = be_at(bytes + 104, 4);
  std::copy_n(bytes + 108, header.reserved2.size(), header.reserved2.begin());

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
      } else if (options.selected_channel < 0) {
        report_channels_left_out(header.zsize, options.alpha);
      }
      break;
    default:
      pm_error("illegal dimension value %d (only 1-3 allowed)", header.dimension);
  }

  if (options.verbose != 0) {
    pm_message("raster size %dx%d, %d channels", header.xsize, header.ysize, header.zsize);
    pm_message("compression: %d = %s", header.storage, storage_label(header.storage));
    pm_message("%d %s per sample, header range %d..%d", header.bpc, header.bpc == 1 ? "byte" : "bytes", header.pixmin,
               header.pixmax);
    header.name[79] = '\0';
    char shown[printable_bytes(79)];
    pm_message("Image name: \"%s\"", printable_text(header.name.data(), shown));
  }
  return header;
}

void stored_header(std::uint8_t (&bytes)[header_bytes]) {
  std::copy_n(header_read, header_bytes, bytes);
}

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

#include "sgi/source.hpp"
#include "support/pm.hpp"

namespace {

std::uint32_t be_at(const std::uint8_t* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

}  // namespace

const char* storage_label(int code) {
  switch (code & 0xFF) {
    case 0:
      return "none";
    case 1:
      return "RLE";
    default:
      return "unknown";
  }
}

namespace {

// Tells of the channels of a 3-dimensional image that loaded_channels leaves out; a 0-channel
// image too, as one whose first 3 channels are used, before it is refused.
void report_channels_left_out(const ImageHeader& header, const ConversionOptions& options) {
  const std::uint32_t loaded = loaded_channels(header, options);
  if (loaded == header.zsize && loaded != 0) return;
  if (loaded == 1) {
    pm_message("2-channel image, using only the first channel");
  } else if (loaded == 4) {
    pm_message("%d-channel image, using only first 4 channels", header.zsize);
  } else {
    pm_message("%d-channel image, using only first 3 channels", header.zsize);
  }
}

}  // namespace

std::uint32_t loaded_channels(const ImageHeader& header, const ConversionOptions& options) {
  if (options.selected_channel >= 0) return 1;
  const std::uint32_t zsize = header.zsize;
  if (zsize == 2) return options.alpha ? 2 : 1;
  if (zsize >= 4 && options.alpha) return 4;
  return zsize < 3 ? zsize : 3;
}

ImageHeader& parse_header(Source& source, const ConversionOptions& options) {
  // Everything is read before anything is checked: a header cut short is "premature EOF"
  // whatever its fields say, unless its first two bytes already tell that this is no SGI
  // image at all (a short text or web page, say).
  std::uint8_t header_read[header_bytes];
  std::int64_t got = 0;
  const Fault fault = source.read(source.origin(), header_read, header_bytes, got);
  if (fault) {
    if (fault.error == 0 && got >= 2 && be_at(header_read, 2) != sgi_magic)
      pm_error("bad magic number - not an SGI image");
    fault.end_run();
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
        report_channels_left_out(header, options);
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

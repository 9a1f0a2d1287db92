// The order of one conversion.
#include "converter/convert.hpp"

#include <cinttypes>
#include <cstdint>

#include "anymap/emit.hpp"
#include "sgi/planes.hpp"
#include "sgi/rle.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

// Where a band of rows goes: packed, and straight out.
struct BandOutput {
  const ImageHeader* header;
  const ConversionOptions* options;
  std::uint32_t pixmin;
  std::uint32_t maxval;
  std::uint32_t depth;
  std::FILE* out;
};

void start_band_output(void* context) {
  const BandOutput& output = *static_cast<const BandOutput*>(context);
  start_anymap(*output.header, output.maxval, *output.options, output.out);
}

template <typename Element>
void pack_band_row(void* context, const Element* const* channels, unsigned char* into) {
  const BandOutput& output = *static_cast<const BandOutput*>(context);
  pnm_packrow(into, channels, output.header->xsize, static_cast<int>(output.depth), output.maxval, output.pixmin);
}

void write_band(void* context, const unsigned char* bytes, std::int64_t size, std::uint32_t rows) {
  const BandOutput& output = *static_cast<const BandOutput*>(context);
  pnm_writepacked(output.out, bytes, static_cast<std::size_t>(size), static_cast<int>(rows));
}

// The image a band at a time where the file is known whole and sound and no sample can
// contradict the range; otherwise the planes, what a damaged file left of them, the range
// check, then the anymap. Output into the input file itself (a shell's 1<>FILE) would
// overwrite rows not read yet: that file is held whole first.
template <typename Element>
int write_image(std::FILE* in, std::FILE* out, const ImageHeader& header, const RowExtent* table, std::uint32_t pixmin,
                std::uint32_t maxval, const ConversionOptions& options) {
  if (!samples_may_lie_outside<Element>(pixmin, maxval) && !same_file(in, out)) {
    BandOutput output{&header, &options, pixmin, maxval, loaded_channels(header, options), out};
    const BandSink<Element> sink{packed_row_bytes(header, maxval, options),
                                 packs_as_stored(header, pixmin, maxval, options),
                                 start_band_output,
                                 pack_band_row<Element>,
                                 write_band,
                                 &output};
    if (load_by_bands<Element>(in, header, table, options, sink)) return 0;
  }
  Salvage salvage{};
  const PlaneRows<Element> planes = load_planes<Element>(in, header, table, options, salvage);
  if (salvage.rows_incomplete != 0) {
    // Told whatever -quiet says: the image that follows is not the whole picture.
    char text[256];
    data_fault_text(salvage.first, text, sizeof text);
    pm_warning("%s", text);
    pm_warning("%" PRIu32 " of %" PRIu32 " rows incomplete; their missing samples are written as 0",
               salvage.rows_incomplete, loaded_channels(header, options) * header.ysize);
  }
  // A range that the samples contradict is not the image's: every sample is written as
  // stored, in the full range of its width, as under -fullrange.
  const std::uint64_t outside = samples_outside_range(header, planes, pixmin, maxval, options);
  if (outside != 0) {
    const int full = header.bpc == 1 ? 255 : 65535;
    pm_message("%" PRIu64 " samples outside the header's range %d..%d; written as stored with maxval %d", outside,
               header.pixmin, header.pixmax, full);
    pixmin = 0;
    maxval = static_cast<std::uint32_t>(full);
  }
  emit_anymap(header, planes, pixmin, maxval, options, out);
  return salvage.rows_incomplete != 0 ? 2 : 0;
}

}  // namespace

int convert(std::FILE* in, std::FILE* out, const ConversionOptions& options) {
  const ImageHeader& header = parse_header(in, options);

  // Under -fullrange every sample is written as stored, in the full range of its width, and
  // nothing is taken off it: that maxval always passes the check below.
  const auto pixmin = options.full_range ? std::uint32_t{0} : static_cast<std::uint32_t>(header.pixmin);
  const std::uint32_t maxval = options.full_range ? (header.bpc == 1 ? 255u : 65535u)
                                                  : static_cast<std::uint32_t>(header.pixmax) - pixmin;
  if (maxval > 65535)
    pm_error("Maximum sample value in input image (%d) is too large.  This program's limit is %d.",
             static_cast<std::int32_t>(maxval), 65535);
  if (options.selected_channel >= static_cast<std::int32_t>(header.zsize))
    pm_error("channel out of range - only %d channels in image", header.zsize);
  // An image of no channels has no output form.
  if (options.selected_channel < 0 && header.zsize == 0)
    pm_error("%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", header.zsize);

  const RowExtent* table = nullptr;
  if (header.storage != 0) table = load_row_extents(in, std::uint32_t{header.ysize} * header.zsize);

  if (header.bpc == 1) return write_image<std::uint8_t>(in, out, header, table, pixmin, maxval, options);
  return write_image<Sample>(in, out, header, table, pixmin, maxval, options);
}

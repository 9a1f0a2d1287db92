// The order of one conversion.
#include "converter/convert.hpp"

#include <cinttypes>
#include <cstdint>

#include "anymap/emit.hpp"
#include "sgi/bands.hpp"
#include "sgi/rle.hpp"
#include "sgi/source.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

template <typename Element>
int write_image(Source& source, std::FILE* out, const ImageHeader& header, const RowTable* table, std::uint32_t pixmin,
                std::uint32_t maxval, const ConversionOptions& options) {
  AnymapSink<Element> sink(header, options, pixmin, maxval, out);
  return write_by_bands<Element>(source, header, table, options, sink);
}

}  // namespace

int convert(std::FILE* in, std::FILE* out, const ConversionOptions& options) {
  // Output into the input file itself (a shell's 1<>FILE) would overwrite rows not read yet:
  // that file is read whole first.
  Source source(in, options.input_name, same_file(in, out));
  const ImageHeader& header = parse_header(source, options);

  // Under -fullrange every sample is written as stored, in the full range of its width, and
  // nothing is taken off it: that maxval always passes the check below.
  const auto pixmin = options.full_range ? std::uint32_t{0} : static_cast<std::uint32_t>(header.pixmin);
  const std::uint32_t maxval =
      options.full_range ? (header.bpc == 1 ? 255u : 65535u) : static_cast<std::uint32_t>(header.pixmax) - pixmin;
  if (maxval > 65535)
    pm_error("Maximum sample value in input image (%d) is too large.  This program's limit is %d.",
             static_cast<std::int32_t>(maxval), 65535);
  if (options.selected_channel >= static_cast<std::int32_t>(header.zsize))
    pm_error("channel out of range - only %d channels in image", header.zsize);
  // An image of no channels has no output form.
  if (loaded_channels(header, options) == 0)
    pm_error("%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", header.zsize);

  RowTable table{};
  if (header.storage != 0) table = load_row_table(source, std::uint32_t{header.ysize} * header.zsize);
  const RowTable* const coded = header.storage != 0 ? &table : nullptr;

  if (header.bpc == 1) return write_image<std::uint8_t>(source, out, header, coded, pixmin, maxval, options);
  return write_image<Sample>(source, out, header, coded, pixmin, maxval, options);
}

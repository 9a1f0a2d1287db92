// The order of one conversion.
#include "converter/convert.hpp"

#include "anymap/emit.hpp"
#include "sgi/header.hpp"
#include "sgi/planes.hpp"
#include "sgi/rle.hpp"
#include "support/pm.hpp"

void convert(std::FILE* in, std::int32_t selected_channel) {
  const ImageHeader& header = parse_header(in, selected_channel);

  // Under -fullrange every sample is written as stored, in the full range of its width, and
  // nothing is taken off it: that maxval always passes the check below.
  const auto pixmin = full_range ? std::uint32_t{0} : static_cast<std::uint32_t>(header.pixmin);
  const std::uint32_t maxval = full_range ? (header.bpc == 1 ? 255u : 65535u)
                                          : static_cast<std::uint32_t>(header.pixmax) - pixmin;
  if (maxval > 65535)
    pm_error("Maximum sample value in input image (%d) is too large.  This program's limit is %d.",
             static_cast<std::int32_t>(maxval), 65535);
  if (selected_channel >= static_cast<std::int32_t>(header.zsize))
    pm_error("channel out of range - only %d channels in image", header.zsize);
  // An image of no channels has no output form.
  if (selected_channel < 0 && header.zsize == 0)
    pm_error("%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", header.zsize);

  const RowExtent* table = nullptr;
  if (header.storage != 0) table = load_row_extents(in, std::uint32_t{header.ysize} * header.zsize);

  if (header.bpc == 1) {
    emit_anymap(header, load_planes<std::uint8_t>(in, header, table, selected_channel), pixmin, maxval,
                selected_channel);
  } else {
    emit_anymap(header, load_planes<Sample>(in, header, table, selected_channel), pixmin, maxval, selected_channel);
  }
}

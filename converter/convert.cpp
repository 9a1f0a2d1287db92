// The order of one conversion.
#include "converter/convert.hpp"

#include "anymap/emit.hpp"
#include "sgi/header.hpp"
#include "sgi/planes.hpp"
#include "sgi/rle.hpp"
#include "support/pm.hpp"

void convert(std::FILE* in, std::int32_t selected_channel) {
  const ImageHeader& header = parse_header(in, selected_channel);

  const std::uint32_t maxval = static_cast<std::uint32_t>(header.pixmax) - static_cast<std::uint32_t>(header.pixmin);
  if (maxval > 65535)
    pm_error("Maximum sample value in input image (%d) is too large.  This program's limit is %d.",
             static_cast<std::int32_t>(maxval), 65535);
  if (selected_channel >= static_cast<std::int32_t>(header.zsize))
    pm_error("channel out of range - only %d channels in image", header.zsize);
  // A PPM needs three loaded channels and a PGM one: 0 or 2 channels give neither.
  if (selected_channel < 0 && header.zsize != 1 && header.zsize < 3)
    pm_error("%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", header.zsize);

  const RowExtent* table = nullptr;
  if (header.storage != 0) table = load_row_extents(in, std::uint32_t{header.ysize} * header.zsize);

  if (header.bpc == 1) {
    emit_anymap(header, load_planes<std::uint8_t>(in, header, table, selected_channel), maxval, selected_channel);
  } else {
    emit_anymap(header, load_planes<Sample>(in, header, table, selected_channel), maxval, selected_channel);
  }
}

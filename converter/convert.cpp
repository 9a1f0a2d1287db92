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

// The anymap writer as the bands' sink. A range that the samples contradict is not the
// image's: then every sample is written as stored, in the full range of its width, as under
// -fullrange.
template <typename Element>
class AnymapSink final : public BandSink<Element> {
 public:
  AnymapSink(const ImageHeader& header, const ConversionOptions& options, std::uint32_t pixmin, std::uint32_t maxval,
             std::FILE* out)
      : header_(header),
        options_(options),
        pixmin_(pixmin),
        maxval_(maxval),
        depth_(static_cast<int>(loaded_channels(header, options))),
        out_(out) {}

  std::int64_t row_bytes() const override { return packed_row_bytes(header_, maxval_, options_); }
  std::int64_t most_row_bytes() const override {
    return range_can_be_contradicted() ? packed_row_bytes(header_, 65535, options_) : row_bytes();
  }
  bool samples_are_bytes() const override { return packs_as_stored(header_, pixmin_, maxval_, options_); }
  bool range_can_be_contradicted() const override { return samples_may_lie_outside<Element>(pixmin_, maxval_); }
  std::uint32_t samples_outside(const Element* row, std::int32_t xsize) const override {
    return row_samples_outside(row, xsize, pixmin_, maxval_);
  }

  void start(std::uint64_t outside) override {
    if (outside != 0) {
      const int full = header_.bpc == 1 ? 255 : 65535;
      pm_message("%" PRIu64 " samples outside the header's range %d..%d; written as stored with maxval %d", outside,
                 header_.pixmin, header_.pixmax, full);
      pixmin_ = 0;
      maxval_ = static_cast<std::uint32_t>(full);
    }
    start_anymap(header_, maxval_, options_, out_);
  }

  void pack(const Element* const* channels, unsigned char* into) const override {
    pnm_packrow(into, channels, header_.xsize, depth_, maxval_, pixmin_);
  }
  void write(const unsigned char* bytes, std::int64_t size, std::uint32_t rows) override {
    pnm_writepacked(out_, bytes, static_cast<std::size_t>(size), static_cast<int>(rows));
  }
  void write_row(const Element* const* channels) override { pnm_writerow(out_, channels, header_.xsize, pixmin_); }

 private:
  const ImageHeader& header_;
  const ConversionOptions& options_;
  std::uint32_t pixmin_;
  std::uint32_t maxval_;
  int depth_;
  std::FILE* out_;
};

template <typename Element>
int write_image(Source& source, std::FILE* in, std::FILE* out, const ImageHeader& header, const RowTable* table,
                std::uint32_t pixmin, std::uint32_t maxval, const ConversionOptions& options) {
  AnymapSink<Element> sink(header, options, pixmin, maxval, out);
  // Output into the input file itself (a shell's 1<>FILE) would overwrite rows not read yet:
  // that file is held whole first.
  return write_by_bands<Element>(source, header, table, options, same_file(in, out), sink);
}

}  // namespace

int convert(std::FILE* in, std::FILE* out, const ConversionOptions& options) {
  Source source(in, options.input_name);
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
  if (options.selected_channel < 0 && header.zsize == 0)
    pm_error("%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", header.zsize);

  RowTable table{};
  if (header.storage != 0) table = load_row_table(source, std::uint32_t{header.ysize} * header.zsize);
  const RowTable* const coded = header.storage != 0 ? &table : nullptr;

  if (header.bpc == 1) return write_image<std::uint8_t>(source, in, out, header, coded, pixmin, maxval, options);
  return write_image<Sample>(source, in, out, header, coded, pixmin, maxval, options);
}

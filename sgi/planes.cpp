// Plane loading.
//
// Uncompressed data starts at byte 512: channel after channel, within a channel stored row 0
// first, within a row xsize samples of bpc bytes. The sample of channel c, row y, column x
// begins at 512 + ((c * ysize + y) * xsize + x) * bpc. Coded rows lie where the row table
// says, byte_length bytes each: byte_length elements for bpc 1, byte_length / 2 for bpc 2.
#include "sgi/planes.hpp"

#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>

#include "support/memory_limit.hpp"
#include "support/pm.hpp"

namespace {

constexpr std::int32_t block_bytes = 1 << 16;

// The bytes of one stored sample for each SampleReader.
template <SampleReader read>
constexpr std::int32_t sample_bytes = sizeof(PlaneSample<read>);

// Reads `count` samples into `out` as `read` would, but with one block read: a block read
// also takes every byte there is, so a short file fails after the same bytes. Bytes go
// straight into place; 2-byte samples are then put in host order. Returns false when the
// data ends early or a read fails; fail_read then tells which.
template <SampleReader read>
bool read_samples(std::FILE* in, PlaneSample<read>* out, std::int32_t count) {
  if (!read_block(in, count * sample_bytes<read>, out)) return false;
  if constexpr (sample_bytes<read> == 2 && std::endian::native == std::endian::little)
    for (std::int32_t i = 0; i < count; ++i) out[i] = static_cast<Sample>(out[i] << 8 | out[i] >> 8);
  return true;
}

// Reads and drops `count` samples (a negative count is none), as read_samples.
template <SampleReader read>
bool skip_samples(std::FILE* in, std::int64_t count) {
  std::uint8_t block[block_bytes];
  for (std::int64_t left = count * sample_bytes<read>; left > 0; left -= block_bytes)
    if (!read_block(in, left < block_bytes ? static_cast<std::int32_t>(left) : block_bytes, block)) return false;
  return true;
}

// Reads a coded row of `count` elements into `scratch`, which holds `scratch_room`, and sets
// `kept` to the elements kept. A longer row is still read to its end, so that a row past
// the end of the file is reported, but what does not fit is dropped: the expansion never
// takes more than 2 * xsize + 1 elements, so the row expands just as it would from the
// whole. Returns false as read_samples.
template <SampleReader read>
bool read_coded_row(std::FILE* in, std::int32_t count, PlaneSample<read>* scratch, std::int32_t scratch_room,
                    std::int32_t& kept) {
  kept = count < scratch_room ? count : scratch_room;
  return (kept <= 0 || read_samples<read>(in, scratch, kept)) && skip_samples<read>(in, std::int64_t{count} - kept);
}

// Coded rows that have been read but not yet expanded, up to rle_lanes of them, each in a
// scratch row of its own. Rows are expanded in the order they were read, rle_lanes at a
// time. Before a fault met further on is reported, the rows read so far are expanded: a
// badly coded row is reported before a fault met while reading past it, as it would be if
// every row were expanded as soon as it was read.
template <typename Element>
class PendingRows {
 public:
  // `scratch` holds one row's elements; `more_scratch`, when given, rle_lanes - 1 more.
  PendingRows(Element* scratch, Element* more_scratch, std::int32_t scratch_room, std::int32_t xsize)
      : lanes_(more_scratch != nullptr ? rle_lanes : 1), xsize_(xsize) {
    data_[0] = scratch;
    for (int k = 1; k < lanes_; ++k) data_[k] = more_scratch + std::ptrdiff_t{k - 1} * scratch_room;
  }

  bool empty() const { return count_ == 0; }
  Element* next_scratch() const { return data_[count_]; }

  // Takes the row just read into next_scratch(); expands them all once every lane is taken.
  void add(Element* row, std::int32_t kept) {
    rows_[count_] = row;
    kept_[count_] = kept;
    if (++count_ == lanes_) expand();
  }

  // Expands the waiting rows; a badly coded one ends the run with its message.
  void expand() {
    int done = 0;
    if (count_ == rle_lanes) done = expand_rle_rows(data_, kept_, rows_, xsize_);
    for (int k = done; k < count_; ++k) expand_rle_row(data_[k], kept_[k], rows_[k], xsize_);
    count_ = 0;
  }

 private:
  int lanes_;
  std::int32_t xsize_;
  int count_ = 0;
  Element* data_[rle_lanes] = {};
  std::int32_t kept_[rle_lanes] = {};
  Element* rows_[rle_lanes] = {};
};

}  // namespace

template <SampleReader read>
PlaneRows<PlaneSample<read>> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                                         std::int32_t selected_channel) {
  using Element = PlaneSample<read>;
  const std::uint32_t xsize = header.xsize;
  const std::uint32_t ysize = header.ysize;
  const std::uint32_t zsize = header.zsize;
  const bool selected = selected_channel >= 0;
  const std::uint32_t channels = selected ? static_cast<std::uint32_t>(selected_channel) + 1 : (zsize < 3 ? zsize : 3);
  const std::uint32_t pointers = selected ? ysize : channels * ysize;
  const std::int64_t pointer_bytes = std::int64_t{pointers} * std::int64_t{sizeof(Element*)};
  const std::int64_t row_bytes = std::int64_t{xsize} * sample_bytes<read>;
  // Coded rows may share their bytes, so a small file can claim planes far larger than
  // itself. Planes that the process can never have are refused before a row is obtained.
  if (table != nullptr) {
    const std::int64_t planes_bytes = pointer_bytes + std::int64_t{pointers} * row_bytes;
    if (static_cast<std::uint64_t>(planes_bytes) > process_memory_limit())
      pm_error("out of memory allocating %" PRId64 " bytes", planes_bytes);
  }
  const auto rows = static_cast<PlaneRows<Element>>(alloc_or_fail(pointer_bytes));

  // 2 * xsize + 2 elements: expand_rle_row takes at most 2 * xsize + 1.
  const auto scratch_room = static_cast<std::int32_t>(2 * xsize + 2);
  const std::int64_t scratch_bytes = std::int64_t{scratch_room} * sample_bytes<read>;
  Element* scratch = table != nullptr ? static_cast<Element*>(alloc_or_fail(scratch_bytes)) : nullptr;
  // The scratch rows for expanding rows side by side. Without them, or with no samples per
  // row, rows are expanded one at a time.
  Element* more_scratch =
      table != nullptr && xsize > 0
          ? static_cast<Element*>(std::malloc(static_cast<std::size_t>(scratch_bytes) * (rle_lanes - 1)))
          : nullptr;
  PendingRows<Element> pending(scratch, more_scratch, scratch_room, static_cast<std::int32_t>(xsize));

  // Where the stream stands after the last coded row, -1 before the first. Once a seek has
  // worked the stream is seekable, and a row stored right after the last one needs none: a
  // seek costs a system call, which for a narrow image is most of the time per row.
  std::int64_t position = -1;

  for (std::uint32_t c = 0; c < channels; ++c) {
    const bool wanted = !selected || c == static_cast<std::uint32_t>(selected_channel);
    for (std::uint32_t y = 0; y < ysize; ++y) {
      const std::uint32_t entry = c * ysize + y;
      Element* row = nullptr;
      if (wanted) {
        // While rows wait to be expanded, memory running out is reported after them.
        if (!pending.empty()) row = static_cast<Element*>(std::malloc(static_cast<std::size_t>(row_bytes)));
        if (row == nullptr) {
          pending.expand();
          row = static_cast<Element*>(alloc_or_fail(row_bytes));
        }
        rows[selected ? y : entry] = row;
      }
      if (table != nullptr) {
        if (!wanted) continue;  // a channel before the selected one: its rows are never visited
        const RowExtent extent = table[entry];
        const std::int32_t count = extent.byte_length / sample_bytes<read>;  // truncates toward zero
        if ((position < 0 || extent.offset != position) && std::fseek(in, extent.offset, SEEK_SET) != 0) {
          pending.expand();
          pm_error("seek error for offset %ld", static_cast<long>(extent.offset));
        }
        std::int32_t kept = 0;
        if (!read_coded_row<read>(in, count, pending.next_scratch(), scratch_room, kept)) {
          pending.expand();
          fail_read(in);
        }
        position = extent.offset + (count > 0 ? std::int64_t{count} * sample_bytes<read> : 0);
        pending.add(row, kept);
      } else if (row != nullptr) {
        if (!read_samples<read>(in, row, static_cast<std::int32_t>(xsize))) fail_read(in);
      } else if (!skip_samples<read>(in, xsize)) {
        fail_read(in);
      }
    }
  }
  pending.expand();
  std::free(more_scratch);
  std::free(scratch);
  return rows;
}

template PlaneRows<std::uint8_t> load_planes<next_byte>(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);
template PlaneRows<Sample> load_planes<next_be16>(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);

// Plane loading.
//
// Uncompressed data starts at byte 512: channel after channel, within a channel stored row 0
// first, within a row xsize samples of bpc bytes. The sample of channel c, row y, column x
// begins at 512 + ((c * ysize + y) * xsize + x) * bpc. Coded rows lie where the row table
// says, byte_length bytes each: byte_length elements for bpc 1, byte_length / 2 for bpc 2.
#include "sgi/planes.hpp"

#include <cinttypes>
#include <cstddef>
#include <cstdlib>

#include "sgi/input.hpp"
#include "support/memory_limit.hpp"
#include "support/pm.hpp"

namespace {

constexpr std::int32_t block_bytes = 1 << 16;

// Reads `count` samples into `out` with one block read (none for a count of 0 or less): a
// block read takes every byte there is, so a short file fails after the same bytes as one
// read per sample. 2-byte samples are then put in host order. Returns false when the data
// ends early or a read fails; fail_read then tells which.
template <typename Element>
bool read_samples(std::FILE* in, Element* out, std::int32_t count) {
  if (count <= 0) return true;
  if (!read_block(in, count * std::int32_t{sizeof(Element)}, out)) return false;
  if constexpr (sizeof(Element) == 2)
    for (std::int32_t i = 0; i < count; ++i) out[i] = big_endian_16(out[i]);
  return true;
}

// Reads and drops `count` samples (a negative count is none), as read_samples.
template <typename Element>
bool skip_samples(std::FILE* in, std::int64_t count) {
  std::uint8_t block[block_bytes];
  for (std::int64_t left = count * std::int64_t{sizeof(Element)}; left > 0; left -= block_bytes)
    if (!read_block(in, left < block_bytes ? static_cast<std::int32_t>(left) : block_bytes, block)) return false;
  return true;
}

// The rows a load visits: channel by channel and, within a channel, stored row 0 first, which
// in the row table is the run of entries from `first` up to `end`. A row's place among the
// pointers is its entry minus `first`. With no channel selected these are the channels from
// 0 that loaded_channels gives; with a channel selected, that channel alone.
struct Visit {
  std::uint32_t first;
  std::uint32_t end;
};

Visit rows_visited(const ImageHeader& header, std::int32_t selected_channel) {
  const std::uint32_t ysize = header.ysize;
  if (selected_channel >= 0) {
    const auto channel = static_cast<std::uint32_t>(selected_channel);
    return {channel * ysize, (channel + 1) * ysize};
  }
  return {0, loaded_channels(header, selected_channel) * ysize};
}

// Uncompressed data, read straight on: the rows of the channels before a selected one are
// read and dropped.
template <typename Element>
PlaneRows<Element> load_raw_planes(std::FILE* in, const ImageHeader& header, const Visit visit) {
  const std::int32_t xsize = header.xsize;
  const auto rows = static_cast<PlaneRows<Element>>(
      alloc_or_fail(std::int64_t{visit.end - visit.first} * std::int64_t{sizeof(Element*)}));
  if (!skip_samples<Element>(in, std::int64_t{visit.first} * xsize)) fail_read(in);
  for (std::uint32_t entry = visit.first; entry < visit.end; ++entry) {
    Element* const row = static_cast<Element*>(alloc_or_fail(std::int64_t{xsize} * std::int64_t{sizeof(Element)}));
    rows[entry - visit.first] = row;
    if (!read_samples(in, row, xsize)) fail_read(in);
  }
  return rows;
}

// A fault met while obtaining a coded row, kept until the rows obtained before it are
// expanded.
struct RowFault {
  enum Kind { none, memory, seek, read } kind;
  std::int64_t value;  // the bytes asked for, or the offset
};

[[noreturn]] void report(const RowFault& fault, std::FILE* in) {
  if (fault.kind == RowFault::memory) pm_error("out of memory allocating %" PRId64 " bytes", fault.value);
  if (fault.kind == RowFault::seek) pm_error("seek error for offset %ld", static_cast<long>(fault.value));
  fail_read(in);
}

// Reads the coded row of `extent`, `count` elements, into `scratch`, which holds
// `scratch_room`, and sets `kept` to the elements kept. A longer row is still read to its
// end, so that a row past the end of the file is reported, but what does not fit is
// dropped: the expansion takes no more elements than the scratch row holds, so the row
// expands just as it would from the whole. `position` is where the stream stands after the
// last row read, -1 before the first: a row stored right after the one before needs no seek,
// which costs a system call, most of the time per row of a narrow image.
template <typename Element>
RowFault read_coded_row(std::FILE* in, const RowExtent& extent, std::int32_t count, Element* scratch,
                        std::int32_t scratch_room, std::int32_t& kept, std::int64_t& position) {
  if ((position < 0 || extent.offset != position) && std::fseek(in, extent.offset, SEEK_SET) != 0)
    return {RowFault::seek, extent.offset};
  kept = count < scratch_room ? count : scratch_room;
  if (!read_samples(in, scratch, kept) || !skip_samples<Element>(in, std::int64_t{count} - kept))
    return {RowFault::read, 0};
  position = extent.offset + (count > 0 ? std::int64_t{count} * std::int64_t{sizeof(Element)} : 0);
  return {RowFault::none, 0};
}

// Coded rows, read rle_lanes at a time into scratch rows of their own and expanded side by
// side (one at a time when memory for more scratch rows is short, or rows hold no samples).
template <typename Element>
PlaneRows<Element> load_coded_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                                     const Visit visit) {
  const std::int32_t xsize = header.xsize;
  const std::uint32_t pointers = visit.end - visit.first;
  const std::int64_t pointer_bytes = std::int64_t{pointers} * std::int64_t{sizeof(Element*)};
  const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
  // Coded rows may share their bytes, so a small file can claim planes far larger than
  // itself. Planes that the process can never have are refused before a row is obtained.
  const std::int64_t planes_bytes = pointer_bytes + std::int64_t{pointers} * row_bytes;
  if (static_cast<std::uint64_t>(planes_bytes) > process_memory_limit())
    pm_error("out of memory allocating %" PRId64 " bytes", planes_bytes);
  const auto rows = static_cast<PlaneRows<Element>>(alloc_or_fail(pointer_bytes));

  // 2 * xsize + 2 elements: more than expand_rle_row takes of a row of xsize samples.
  const std::int32_t scratch_room = 2 * xsize + 2;
  const std::int64_t scratch_bytes = std::int64_t{scratch_room} * std::int64_t{sizeof(Element)};
  Element* data[rle_lanes] = {static_cast<Element*>(alloc_or_fail(scratch_bytes))};
  Element* const more_scratch =
      xsize > 0 ? static_cast<Element*>(std::malloc(static_cast<std::size_t>(scratch_bytes) * (rle_lanes - 1)))
                : nullptr;
  const int lanes = more_scratch != nullptr ? rle_lanes : 1;
  for (int k = 1; k < lanes; ++k) data[k] = more_scratch + std::ptrdiff_t{k - 1} * scratch_room;

  std::int64_t position = -1;
  RowFault fault{RowFault::none, 0};
  for (std::uint32_t entry = visit.first; entry < visit.end && fault.kind == RowFault::none;) {
    // Of several faulty rows the first in row order is reported, as if each row were expanded
    // as soon as it was read: a fault met while obtaining a row waits until the rows obtained
    // before it are expanded, and one of those that is badly coded is reported first.
    Element* out_rows[rle_lanes] = {};
    std::int32_t kept[rle_lanes] = {};
    int obtained = 0;
    for (; obtained < lanes && entry < visit.end; ++obtained, ++entry) {
      Element* const row = row_bytes > 0 ? static_cast<Element*>(std::malloc(static_cast<std::size_t>(row_bytes)))
                                         : nullptr;
      if (row_bytes > 0 && row == nullptr) {
        fault = {RowFault::memory, row_bytes};
        break;
      }
      rows[entry - visit.first] = row;
      const RowExtent extent = table[entry];
      const std::int32_t count = extent.byte_length / std::int32_t{sizeof(Element)};  // truncates toward zero
      fault = read_coded_row(in, extent, count, data[obtained], scratch_room, kept[obtained], position);
      if (fault.kind != RowFault::none) break;
      out_rows[obtained] = row;
    }
    int expanded = obtained == rle_lanes ? expand_rle_rows(data, kept, out_rows, xsize) : 0;
    for (; expanded < obtained; ++expanded) expand_rle_row(data[expanded], kept[expanded], out_rows[expanded], xsize);
  }
  if (fault.kind != RowFault::none) report(fault, in);
  std::free(more_scratch);
  std::free(data[0]);
  return rows;
}

}  // namespace

std::uint32_t loaded_channels(const ImageHeader& header, std::int32_t selected_channel) {
  if (selected_channel >= 0) return 1;
  const std::uint32_t zsize = header.zsize;
  if (zsize == 2) return keep_alpha ? 2 : 1;
  if (zsize >= 4 && keep_alpha) return 4;
  return zsize < 3 ? zsize : 3;
}

template <typename Element>
PlaneRows<Element> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                               std::int32_t selected_channel) {
  const Visit visit = rows_visited(header, selected_channel);
  if (table == nullptr) return load_raw_planes<Element>(in, header, visit);
  return load_coded_planes<Element>(in, header, table, visit);
}

template PlaneRows<std::uint8_t> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);
template PlaneRows<Sample> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);

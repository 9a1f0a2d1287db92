// Plane loading.
//
// Uncompressed data starts at byte 512: channel after channel, within a channel stored row 0
// first, within a row xsize samples of bpc bytes. The sample of channel c, row y, column x
// begins at 512 + ((c * ysize + y) * xsize + x) * bpc. Coded rows lie where the row table
// says, byte_length bytes each: byte_length elements for bpc 1, byte_length / 2 for bpc 2.
#include "sgi/planes.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "sgi/input.hpp"
#include "support/memory_limit.hpp"
#include "support/pm.hpp"

namespace {

constexpr std::int32_t block_bytes = 1 << 16;

// Puts `count` samples, as stored, in host order.
template <typename Element>
void to_host_order(Element* samples, std::int32_t count) {
  if constexpr (sizeof(Element) == 2)
    for (std::int32_t i = 0; i < count; ++i) samples[i] = big_endian_16(samples[i]);
}

// Reads `count` samples into `out` with one block read (none for a count of 0 or less): a
// block read takes every byte there is, so a short file fails after the same bytes as one
// read per sample. Returns false when the data ends early or a read fails; fail_read then
// tells which.
template <typename Element>
bool read_samples(std::FILE* in, Element* out, std::int32_t count) {
  if (count <= 0) return true;
  if (!read_block(in, count * std::int32_t{sizeof(Element)}, out)) return false;
  to_host_order(out, count);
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
// pointers is its entry minus `first`. With no channel selected these are the first three
// channels (fewer when zsize is below 3); with a channel selected, that channel alone.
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
  const std::uint32_t channels = header.zsize < 3 ? header.zsize : 3;
  return {0, channels * ysize};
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

// The bytes of a stream that cannot be positioned (a pipe, a socket) that the visited coded
// rows take, kept as the stream was read forward once: runs of bytes in file order, each at
// its place in one block. The bytes before the row table's end (rows may point into the
// header or the table) are rebuilt from what was read of them.
struct KeptRun {
  std::int64_t start;  // on file
  std::int64_t place;  // in `bytes`, where the run ends the next one begins; while the runs are
                       // merged, where the run ends on file
};

struct KeptBytes {
  KeptRun* runs;
  std::size_t run_count;
  std::uint8_t* bytes;
  std::int64_t stream_end;  // where the stream ended, or a place past every byte a row needs
};

// Where a coded row lies and how many of its elements are kept (see read_coded_row).
struct CodedRow {
  std::int64_t offset;
  std::int32_t count;
  std::int32_t kept;
};

template <typename Element>
CodedRow coded_row(const RowExtent& extent, std::int32_t scratch_room) {
  const std::int32_t count = extent.byte_length / std::int32_t{sizeof(Element)};  // truncates toward zero
  return {extent.offset, count, count < scratch_room ? count : scratch_room};
}

// Byte `at` of the header and the row table as they are on file; `at` lies before the
// table's end.
std::uint8_t stored_byte(const std::uint8_t (&header)[header_bytes], const RowExtent* table,
                         std::uint64_t entry_count, std::int64_t at) {
  if (at < header_bytes) return header[at];
  const auto in_table = static_cast<std::uint64_t>(at - header_bytes);
  const std::uint64_t entry = in_table / 4 % entry_count;
  const std::int32_t value = in_table / 4 < entry_count ? table[entry].offset : table[entry].byte_length;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * (3 - in_table % 4)));
}

// Reads up to `count` bytes into `out` (or drops them when `out` is null) and returns how
// many there were. A read error ends the run with "read error" at once.
std::int64_t take_bytes(std::FILE* in, std::int64_t count, std::uint8_t* out) {
  std::uint8_t block[block_bytes];
  std::int64_t taken = 0;
  while (taken < count) {
    const std::int64_t wanted = count - taken < block_bytes ? count - taken : block_bytes;
    std::uint8_t* const into = out != nullptr ? out + taken : block;
    const std::size_t got = std::fread(into, 1, static_cast<std::size_t>(wanted), in);
    taken += static_cast<std::int64_t>(got);
    if (got < static_cast<std::size_t>(wanted)) {
      if (std::ferror(in) != 0) fail_read(in);
      break;
    }
  }
  return taken;
}

// Reads the stream, standing at the row table's end, forward as far as the visited rows need
// it, and keeps the bytes they take: only as many elements of a row as read_coded_row keeps.
template <typename Element>
KeptBytes keep_row_bytes(std::FILE* in, const ImageHeader& header, const RowExtent* table, const Visit visit,
                         std::int32_t scratch_room) {
  const std::uint64_t entry_count = std::uint64_t{header.ysize} * header.zsize;
  const auto table_end = static_cast<std::int64_t>(header_bytes + 8 * entry_count);
  const std::uint32_t rows = visit.end - visit.first;
  // One run per row, sorted and merged in place.
  auto* const runs = static_cast<KeptRun*>(alloc_or_fail(std::int64_t{rows} * std::int64_t{sizeof(KeptRun)}));
  std::size_t row_count = 0;
  std::int64_t needed = table_end;
  for (std::uint32_t entry = visit.first; entry < visit.end; ++entry) {
    const CodedRow row = coded_row<Element>(table[entry], scratch_room);
    if (row.offset < 0 || row.count <= 0) continue;  // a seek error, or nothing to read
    runs[row_count++] = {row.offset, row.offset + std::int64_t{row.kept} * std::int64_t{sizeof(Element)}};
    needed = std::max(needed, row.offset + std::int64_t{row.count} * std::int64_t{sizeof(Element)});
  }
  std::sort(runs, runs + row_count, [](const KeptRun& a, const KeptRun& b) { return a.start < b.start; });
  std::size_t merged = 0;
  for (std::size_t i = 0; i < row_count; ++i) {
    if (merged > 0 && runs[i].start <= runs[merged - 1].place) {
      runs[merged - 1].place = std::max(runs[merged - 1].place, runs[i].place);
    } else {
      runs[merged++] = runs[i];
    }
  }
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < merged; ++i) kept += runs[i].place - runs[i].start;

  KeptBytes result{runs, merged, static_cast<std::uint8_t*>(alloc_or_fail(kept)), needed};
  std::uint8_t header_read[header_bytes];
  stored_header(header_read);
  std::int64_t position = table_end;  // where the stream stands
  std::int64_t place = 0;
  for (std::size_t i = 0; i < merged; ++i) {
    const std::int64_t start = runs[i].start;
    const std::int64_t end = runs[i].place;
    runs[i].place = place;
    for (std::int64_t at = start; at < std::min(end, table_end); ++at)
      result.bytes[place + at - start] = stored_byte(header_read, table, entry_count, at);
    const std::int64_t from = std::max(start, table_end);
    if (from < end && result.stream_end == needed) {
      const std::int64_t skipped = take_bytes(in, from - position, nullptr);
      const std::int64_t got = skipped < from - position ? 0 : take_bytes(in, end - from, result.bytes + place + from - start);
      position += skipped + got;
      if (position < end) result.stream_end = position;
    }
    place += end - start;
  }
  // Whether the stream holds the ends of the longest rows too.
  if (result.stream_end == needed && position < needed) position += take_bytes(in, needed - position, nullptr);
  if (position < needed) result.stream_end = position;
  return result;
}

// The kept elements of a row that the stream holds whole, from the run that holds its start.
template <typename Element>
void copy_kept(const KeptBytes& kept, const CodedRow& row, Element* scratch) {
  const KeptRun* run = std::upper_bound(kept.runs, kept.runs + kept.run_count, row.offset,
                                        [](std::int64_t offset, const KeptRun& r) { return offset < r.start; }) -
                       1;
  std::memcpy(scratch, kept.bytes + run->place + (row.offset - run->start),
              static_cast<std::size_t>(row.kept) * sizeof(Element));
  to_host_order(scratch, row.kept);
}

// Where the coded rows come from: the stream itself, positioned at each row, or, when it
// cannot be positioned, the bytes kept of it. `position` is where a positioned stream stands
// after the last row read, -1 before the first: a row stored right after the one before
// needs no seek, which costs a system call, most of the time per row of a narrow image.
struct CodedInput {
  std::FILE* in;
  const KeptBytes* kept;  // nullptr for a stream that can be positioned
  std::int64_t position;
};

// Obtains the coded row of `extent` into `scratch`, which holds `scratch_room` elements, and
// sets `kept` to the elements kept. A longer row is still read to its end, so that a row past
// the end of the file is reported, but what does not fit is dropped: the expansion takes no
// more elements than the scratch row holds, so the row expands just as it would from the
// whole. From kept bytes, the outcome is the one the same bytes in a file would give.
template <typename Element>
RowFault read_coded_row(CodedInput& input, const RowExtent& extent, Element* scratch, std::int32_t scratch_room,
                        std::int32_t& kept) {
  const CodedRow row = coded_row<Element>(extent, scratch_room);
  kept = row.kept;
  const std::int64_t end = row.offset + (row.count > 0 ? std::int64_t{row.count} * std::int64_t{sizeof(Element)} : 0);
  if (input.kept != nullptr) {
    if (row.offset < 0) return {RowFault::seek, row.offset};
    if (row.count <= 0) return {RowFault::none, 0};
    if (end > input.kept->stream_end) return {RowFault::read, 0};
    copy_kept(*input.kept, row, scratch);
    return {RowFault::none, 0};
  }
  if ((input.position < 0 || row.offset != input.position) && std::fseek(input.in, extent.offset, SEEK_SET) != 0)
    return {RowFault::seek, row.offset};
  if (!read_samples(input.in, scratch, row.kept) ||
      !skip_samples<Element>(input.in, std::int64_t{row.count} - row.kept))
    return {RowFault::read, 0};
  input.position = end;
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

  // A stream that cannot be positioned is read forward once, now; its read errors end the run
  // here. Everything else is reported in row order, as from a file.
  KeptBytes kept_bytes{};
  CodedInput input{in, nullptr, -1};
  if (std::fseek(in, 0, SEEK_CUR) != 0) {
    kept_bytes = keep_row_bytes<Element>(in, header, table, visit, scratch_room);
    input.kept = &kept_bytes;
  }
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
      fault = read_coded_row(input, table[entry], data[obtained], scratch_room, kept[obtained]);
      if (fault.kind != RowFault::none) break;
      out_rows[obtained] = row;
    }
    int expanded = obtained == rle_lanes ? expand_rle_rows(data, kept, out_rows, xsize) : 0;
    for (; expanded < obtained; ++expanded) expand_rle_row(data[expanded], kept[expanded], out_rows[expanded], xsize);
  }
  if (fault.kind != RowFault::none) report(fault, in);
  std::free(kept_bytes.bytes);
  std::free(kept_bytes.runs);
  std::free(more_scratch);
  std::free(data[0]);
  return rows;
}

}  // namespace

template <typename Element>
PlaneRows<Element> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                               std::int32_t selected_channel) {
  const Visit visit = rows_visited(header, selected_channel);
  if (table == nullptr) return load_raw_planes<Element>(in, header, visit);
  return load_coded_planes<Element>(in, header, table, visit);
}

template PlaneRows<std::uint8_t> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);
template PlaneRows<Sample> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, std::int32_t);

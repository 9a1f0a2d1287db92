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
#include "support/platform.hpp"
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

template <typename Element>
std::int64_t bytes_of(std::int32_t elements) {
  return elements > 0 ? std::int64_t{elements} * std::int64_t{sizeof(Element)} : 0;
}

// A stream that cannot be positioned (a pipe, a socket) is read forward once. A visited row
// stored at or after where the stream stands is read there, after the bytes before it are
// passed over; a row that lies in bytes already passed (the header, the table, rows before
// it in the file) is taken from bytes kept of them as they were passed, or rebuilt for the
// header and the table. Only those bytes are kept: none for rows stored in the order they
// are visited.
struct KeptRun {
  std::int64_t start;  // on file
  std::int64_t end;
  std::int64_t place;  // in the block of kept bytes
};

struct StreamRows {
  KeptRun* runs;  // in file order, apart
  std::size_t run_count;
  std::uint8_t* bytes;
  std::int64_t position;  // where the stream stands
  std::size_t passing;    // the first run that does not end before `position`
};

// The bytes that the visited rows take after the stream has passed them, as far as they are
// kept (see read_coded_row), into `runs` when it is given, one run per row; returns how many.
// The stream stands at `table_end` before the first row, and after each row at its end.
template <typename Element>
std::size_t passed_spans(const RowExtent* table, const Visit visit, std::int32_t scratch_room,
                         std::int64_t table_end, KeptRun* runs) {
  std::int64_t position = table_end;
  std::size_t count = 0;
  for (std::uint32_t entry = visit.first; entry < visit.end; ++entry) {
    const CodedRow row = coded_row<Element>(table[entry], scratch_room);
    if (row.offset < 0 || row.count <= 0) continue;  // a seek error, or nothing read
    const std::int64_t passed_end = std::min(position, row.offset + bytes_of<Element>(row.kept));
    if (row.offset < passed_end) {
      if (runs != nullptr) runs[count] = {row.offset, passed_end, 0};
      ++count;
    }
    position = std::max(position, row.offset + bytes_of<Element>(row.count));
  }
  return count;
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

// The runs of bytes to keep, merged, with the parts in the header and the table rebuilt. The
// stream stands at the table's end.
template <typename Element>
StreamRows start_stream_rows(const ImageHeader& header, const RowExtent* table, const Visit visit,
                             std::int32_t scratch_room) {
  const std::uint64_t entry_count = std::uint64_t{header.ysize} * header.zsize;
  const auto table_end = static_cast<std::int64_t>(header_bytes + 8 * entry_count);
  const std::size_t spans = passed_spans<Element>(table, visit, scratch_room, table_end, nullptr);
  auto* const runs = static_cast<KeptRun*>(alloc_or_fail(static_cast<std::int64_t>(spans * sizeof(KeptRun))));
  passed_spans<Element>(table, visit, scratch_room, table_end, runs);
  std::sort(runs, runs + spans, [](const KeptRun& a, const KeptRun& b) { return a.start < b.start; });
  std::size_t merged = 0;
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < spans; ++i) {
    if (merged > 0 && runs[i].start <= runs[merged - 1].end) {
      kept += std::max(runs[merged - 1].end, runs[i].end) - runs[merged - 1].end;
      runs[merged - 1].end = std::max(runs[merged - 1].end, runs[i].end);
    } else {
      runs[merged] = {runs[i].start, runs[i].end, kept};
      kept += runs[i].end - runs[i].start;
      ++merged;
    }
  }
  StreamRows rows{runs, merged, static_cast<std::uint8_t*>(alloc_or_fail(kept)), table_end, 0};
  std::uint8_t header_read[header_bytes];
  stored_header(header_read);
  for (std::size_t i = 0; i < merged; ++i)
    for (std::int64_t at = runs[i].start; at < std::min(runs[i].end, table_end); ++at)
      rows.bytes[runs[i].place + at - runs[i].start] = stored_byte(header_read, table, entry_count, at);
  while (rows.passing < merged && runs[rows.passing].end <= table_end) ++rows.passing;
  return rows;
}

// Reads the next `count` bytes of the stream into `out`, or passes over them when `out` is
// null, keeping those of them that a kept run holds. False when the data ends early or a
// read fails; fail_read then tells which.
bool take_bytes(StreamRows& rows, std::FILE* in, std::int64_t count, std::uint8_t* out) {
  std::uint8_t block[block_bytes];
  while (count > 0) {
    const std::int64_t wanted = out != nullptr || count < block_bytes ? count : block_bytes;
    std::uint8_t* const into = out != nullptr ? out : block;
    const auto got = static_cast<std::int64_t>(std::fread(into, 1, static_cast<std::size_t>(wanted), in));
    const std::int64_t end = rows.position + got;
    for (std::size_t i = rows.passing; i < rows.run_count && rows.runs[i].start < end; ++i) {
      const KeptRun& run = rows.runs[i];
      const std::int64_t from = std::max(run.start, rows.position);
      const std::int64_t to = std::min(run.end, end);
      if (from < to)
        std::memcpy(rows.bytes + run.place + (from - run.start), into + (from - rows.position),
                    static_cast<std::size_t>(to - from));
    }
    while (rows.passing < rows.run_count && rows.runs[rows.passing].end <= end) ++rows.passing;
    rows.position = end;
    if (out != nullptr) out += got;
    count -= got;
    if (got < wanted) return false;
  }
  return true;
}

// The kept bytes from `from` up to `to`, which one run holds.
void copy_kept(const StreamRows& rows, std::int64_t from, std::int64_t to, std::uint8_t* out) {
  const KeptRun* const run = std::upper_bound(rows.runs, rows.runs + rows.run_count, from,
                                              [](std::int64_t at, const KeptRun& r) { return at < r.start; }) -
                             1;
  std::memcpy(out, rows.bytes + run->place + (from - run->start), static_cast<std::size_t>(to - from));
}

// Where the coded rows come from: the stream itself, positioned at each row, or, when it
// cannot be positioned, read forward. `position` is where a positioned stream stands after
// the last row read, -1 before the first: a row stored right after the one before needs no
// seek, which costs a system call, most of the time per row of a narrow image.
struct CodedInput {
  std::FILE* in;
  StreamRows* stream;  // nullptr for a stream that can be positioned
  std::int64_t position;
};

// Obtains the coded row of `extent` into `scratch`, which holds `scratch_room` elements, and
// sets `kept` to the elements kept. A longer row is still read to its end, so that a row past
// the end of the file is reported, but what does not fit is dropped: the expansion takes no
// more elements than the scratch row holds, so the row expands just as it would from the
// whole. Read forward, the outcome is the one the same bytes in a file give.
template <typename Element>
RowFault read_coded_row(CodedInput& input, const RowExtent& extent, Element* scratch, std::int32_t scratch_room,
                        std::int32_t& kept) {
  const CodedRow row = coded_row<Element>(extent, scratch_room);
  kept = row.kept;
  const std::int64_t end = row.offset + bytes_of<Element>(row.count);
  if (input.stream == nullptr) {
    if ((input.position < 0 || row.offset != input.position) && std::fseek(input.in, extent.offset, SEEK_SET) != 0)
      return {RowFault::seek, row.offset};
    if (!read_samples(input.in, scratch, row.kept) ||
        !skip_samples<Element>(input.in, std::int64_t{row.count} - row.kept))
      return {RowFault::read, 0};
    input.position = end;
    return {RowFault::none, 0};
  }
  StreamRows& stream = *input.stream;
  if (row.offset < 0) return {RowFault::seek, row.offset};
  if (row.count <= 0) return {RowFault::none, 0};
  auto* const bytes = reinterpret_cast<std::uint8_t*>(scratch);
  const std::int64_t kept_end = row.offset + bytes_of<Element>(row.kept);
  if (row.offset < stream.position) {
    copy_kept(stream, row.offset, std::min(stream.position, kept_end), bytes);
  } else if (!take_bytes(stream, input.in, row.offset - stream.position, nullptr)) {
    return {RowFault::read, 0};
  }
  if (stream.position < kept_end &&
      !take_bytes(stream, input.in, kept_end - stream.position, bytes + (stream.position - row.offset)))
    return {RowFault::read, 0};
  if (stream.position < end && !take_bytes(stream, input.in, end - stream.position, nullptr))
    return {RowFault::read, 0};
  to_host_order(scratch, row.kept);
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

  StreamRows stream{};
  CodedInput input{in, nullptr, -1};
  if (!stream_is_positionable(in)) {
    stream = start_stream_rows<Element>(header, table, visit, scratch_room);
    input.stream = &stream;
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
  std::free(stream.bytes);
  std::free(stream.runs);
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

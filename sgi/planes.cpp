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
#include "support/team.hpp"

namespace {

constexpr std::int32_t block_bytes = 1 << 16;

// Puts `count` samples, as stored, in host order.
template <typename Element>
void to_host_order(Element* samples, std::int32_t count) {
  if constexpr (sizeof(Element) == 2)
    for (std::int32_t i = 0; i < count; ++i) samples[i] = big_endian_16(samples[i]);
}

// Reads up to `count` samples into `out` with one block read (none for a count of 0 or
// less): a block read takes every byte there is, so a short file fails after the same bytes
// as one read per sample. Returns how many whole samples were read: fewer when the data ends
// early or a read fails, read_fault_error then telling which.
template <typename Element>
std::int32_t read_samples(std::FILE* in, Element* out, std::int32_t count) {
  if (count <= 0) return count < 0 ? 0 : count;
  const std::size_t got = read_bytes(in, static_cast<std::size_t>(count) * sizeof(Element), out);
  const auto samples = static_cast<std::int32_t>(got / sizeof(Element));
  to_host_order(out, samples);
  return samples;
}

// Reads and drops `count` samples (a negative count is none); false when the data ends early
// or a read fails.
template <typename Element>
bool skip_samples(std::FILE* in, std::int64_t count) {
  std::uint8_t block[block_bytes];
  for (std::int64_t left = count * std::int64_t{sizeof(Element)}; left > 0; left -= block_bytes) {
    const auto wanted = static_cast<std::size_t>(left < block_bytes ? left : block_bytes);
    if (read_bytes(in, wanted, block) != wanted) return false;
  }
  return true;
}

DataFault read_fault(std::FILE* in) {
  return {DataFault::short_read, read_fault_error(in), 0, {}};
}

// Where a load stands: the fault it met first, the rows that met one or were not reached,
// and whether a read of a coded row failed (set as the row is obtained), after which nothing
// more is read. Without -partial the first fault ends the load, and load_planes ends the
// run with it once every helper has stopped.
struct LoadState {
  bool partial;
  Salvage salvage;
  bool read_failed;
};

// Takes note of a fault; false when the load is to end there.
bool met(LoadState& state, const DataFault& fault) {
  // Rows not reached after a read error are counted as they are passed, before the fault of
  // the row that failed is met: the first fault is the first one met, not the first count.
  if (state.salvage.first.kind == DataFault::none) state.salvage.first = fault;
  ++state.salvage.rows_incomplete;
  return state.partial;
}

// One block of `xsize` zeros that every row no byte of which could be read shares.
template <typename Element>
Element* zero_row(std::int32_t xsize, Element*& zeros) {
  if (zeros == nullptr && xsize > 0) {
    const std::int64_t bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
    zeros = static_cast<Element*>(alloc_or_fail(bytes));
    std::fill_n(zeros, xsize, Element{0});
  }
  return zeros;
}

// The rows a load visits: channel by channel and, within a channel, stored row 0 first, which
// in the row table is the run of entries from `first` up to `end`. A row's place among the
// pointers is its entry minus `first`. With no channel selected these are the channels from
// 0 that loaded_channels gives; with a channel selected, that channel alone.
struct Visit {
  std::uint32_t first;
  std::uint32_t end;
};

Visit rows_visited(const ImageHeader& header, const ConversionOptions& options) {
  const std::uint32_t ysize = header.ysize;
  if (options.selected_channel >= 0) {
    const auto channel = static_cast<std::uint32_t>(options.selected_channel);
    return {channel * ysize, (channel + 1) * ysize};
  }
  return {0, loaded_channels(header, options) * ysize};
}

// The planes are taken in pieces of whole rows as the load reaches them: 1 MiB first, each
// piece twice the one before up to 64 MiB, and a row longer than that a piece of its own. So a
// file claiming more rows than it holds costs not much more memory and address space than
// the rows it has, and a large image takes a few dozen blocks. Where memory cannot hold a
// piece, it is halved, down to one row, so memory runs out on the row it would have run out
// on one row at a time. Pieces are never given back.
struct Pieces {
  std::int64_t row_bytes;
  int taken;
};

// A piece of at most `most` rows, as many as memory holds, `rows` of them; or, with `rows` 0,
// none: not even one row's bytes could be had.
void* take_piece(Pieces& pieces, std::uint32_t most, std::uint32_t& rows) {
  const std::int64_t piece_bytes = std::int64_t{1} << (20 + std::min(pieces.taken++, 6));
  rows = pieces.row_bytes >= piece_bytes ? 1 : static_cast<std::uint32_t>(piece_bytes / pieces.row_bytes);
  rows = std::min(rows, most);
  for (;; rows /= 2) {
    void* const piece = std::malloc(static_cast<std::size_t>(std::int64_t{rows} * pieces.row_bytes));
    if (piece != nullptr) return piece;
    if (rows == 1) break;
  }
  rows = 0;
  return nullptr;
}

#ifdef SGI2ANYMAP_HELPERS_AT_ANY_SIZE
// The fuzz targets' build: two helpers for every image, whatever the processors, so that
// fuzzing reaches them.
std::uint32_t helpers_for(std::int64_t) {
  return 2;
}
#else
// Helpers work for planes of this many bytes or more: below, starting them costs more than
// they give. converter/batch.cpp shares out processors by the same bound (helped_planes).
constexpr std::int64_t large_planes = std::int64_t{16} << 20;

// The helpers for a load of `planes_bytes`: none for small planes, otherwise two fewer than
// the processors the process may use (one for this thread, one for the other end of the pipe
// it writes to), and at most 3. More take no less time: their first writes to fresh memory
// wait on each other in the system's page accounting.
std::uint32_t helpers_for(std::int64_t planes_bytes) {
  if (planes_bytes < large_planes) return 0;
  const std::uint32_t processors = usable_processors();
  return processors <= 2 ? 0 : std::min(processors - 2, std::uint32_t{3});
}
#endif

// Makes the pages of a block present ahead of the thread that fills it, on the team's
// helpers: a first write to a page costs a fault, most of the time of filling fresh memory.
// The helpers stay at most prefault_lead chunks ahead of where the fill stands, so that a
// file that ends early costs little more than what it gave.
class Prefaulter {
 public:
  explicit Prefaulter(Team& team) : team_(team) {}
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // A new block of `size` bytes to fill from its start.
  void start(void* block, std::int64_t size) {
    block_ = static_cast<std::uint8_t*>(block);
    size_ = size;
    posted_ = 0;
    if (team_.helpers() > 0) ask_huge_pages(block, static_cast<std::size_t>(size));
  }

  // The fill is about to write the bytes from `filled` on.
  void reached(std::int64_t filled) {
    if (team_.helpers() == 0) return;
    const std::int64_t goal = std::min(size_, filled + prefault_lead * prefault_chunk);
    while (posted_ < goal) {
      Slot* const slot = free_slot();
      if (slot == nullptr) return;  // the helpers are behind: the fill takes its own faults
      slot->start = block_ + posted_;
      slot->size = static_cast<std::size_t>(std::min(prefault_chunk, size_ - posted_));
      __atomic_store_n(&slot->busy, true, __ATOMIC_RELAXED);
      team_.post({run, slot});
      posted_ += static_cast<std::int64_t>(slot->size);
    }
  }

 private:
  static constexpr std::int64_t prefault_chunk = std::int64_t{2} << 20;
  static constexpr std::int64_t prefault_lead = 2;

  struct Slot {
    std::uint8_t* start;
    std::size_t size;
    bool busy;  // posted and not yet done: read and written by two threads
  };

  static void run(void* context) {
    Slot& slot = *static_cast<Slot*>(context);
    prefault_pages(slot.start, slot.size);
    __atomic_store_n(&slot.busy, false, __ATOMIC_RELEASE);
  }

  Slot* free_slot() {
    for (Slot& slot : slots_)
      if (!__atomic_load_n(&slot.busy, __ATOMIC_ACQUIRE)) return &slot;
    return nullptr;
  }

  Team& team_;
  Slot slots_[2 * prefault_lead] = {};
  std::uint8_t* block_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t posted_ = 0;
};

// Uncompressed data, read straight on into the planes, in large reads: the rows of a piece
// lie in the file one after another, as in the piece. The rows of the channels before a
// selected one are read and dropped. Once the data ends or a read fails nothing more is
// read: the samples read of the row it ends in are kept, the rest are 0.
template <typename Element>
PlaneRows<Element> load_raw_planes(std::FILE* in, const ImageHeader& header, const Visit visit, LoadState& state) {
  const std::int32_t xsize = header.xsize;
  const std::uint32_t count = visit.end - visit.first;
  const auto rows = static_cast<PlaneRows<Element>>(alloc_or_fail(std::int64_t{count} * std::int64_t{sizeof(Element*)}));
  const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
  Element* zeros = nullptr;
  std::uint32_t row = 0;
  bool ended = !skip_samples<Element>(in, std::int64_t{visit.first} * xsize);
  if (ended && !met(state, read_fault(in))) return rows;
  // Where the stream stands on file.
  std::int64_t at = header_bytes + std::int64_t{visit.first} * row_bytes;
  Team team;
  team.start(helpers_for(std::int64_t{count} * row_bytes));
  Prefaulter prefaulter(team);
  Pieces pieces{row_bytes, 0};
  while (row < count && !ended && row_bytes > 0) {
    std::uint32_t piece_count = 0;
    auto* const piece = static_cast<Element*>(take_piece(pieces, count - row, piece_count));
    if (piece == nullptr) pm_error("out of memory allocating %" PRId64 " bytes", row_bytes);
    const std::int64_t bytes = std::int64_t{piece_count} * row_bytes;
    for (std::uint32_t k = 0; k < piece_count; ++k) rows[row + k] = piece + std::ptrdiff_t{xsize} * k;
    prefaulter.start(piece, bytes);
    auto* const into = reinterpret_cast<std::uint8_t*>(piece);
    std::int64_t filled = 0;
    while (filled < bytes) {
      // Reads end where the stream's buffer would, input_block_bytes apart on file: after the
      // first, each goes straight into the planes. An even size, so that 2-byte samples are
      // put in host order whole.
      constexpr auto block = static_cast<std::int64_t>(input_block_bytes);
      const std::int64_t wanted = std::min(block - at % block, bytes - filled);
      prefaulter.reached(filled);
      const auto got = static_cast<std::int64_t>(read_bytes(in, static_cast<std::size_t>(wanted), into + filled));
      to_host_order(piece + filled / std::int64_t{sizeof(Element)},
                    static_cast<std::int32_t>(got / std::int64_t{sizeof(Element)}));
      filled += got;
      at += got;
      if (got < wanted) {
        ended = true;
        break;
      }
    }
    if (ended) {
      // The row the data ended in keeps its whole samples; the piece's rows after it are 0.
      const std::int64_t samples = filled / std::int64_t{sizeof(Element)};
      const auto ended_in = static_cast<std::uint32_t>(samples / xsize);
      std::fill(piece + samples, piece + std::int64_t{ended_in} * xsize + xsize, Element{0});
      if (!met(state, read_fault(in))) {
        team.finish();
        return rows;
      }
      for (std::uint32_t k = ended_in + 1; k < piece_count; ++k) {
        rows[row + k] = zero_row(xsize, zeros);
        ++state.salvage.rows_incomplete;
      }
    }
    row += piece_count;
  }
  team.finish();
  for (; row < count; ++row) {
    rows[row] = zero_row(xsize, zeros);
    if (ended && row != 0) ++state.salvage.rows_incomplete;
  }
  return rows;
}

// Where a coded row lies and how many of its elements are kept (see read_coded_row).
struct CodedRow {
  std::int64_t offset;
  std::int32_t count;
  std::int32_t kept;
};

// The elements of a coded row that are kept: 2 * xsize + 2, more than expand_rle_row takes of
// a row of xsize samples.
std::int32_t scratch_room_for(std::int32_t xsize) {
  return 2 * xsize + 2;
}

template <typename Element>
CodedRow coded_row(const RowExtent& extent, std::int32_t scratch_room) {
  const std::int32_t count = extent.byte_length / std::int32_t{sizeof(Element)};  // truncates toward zero
  return {extent.offset, count, count < scratch_room ? count : scratch_room};
}

template <typename Element>
std::int64_t bytes_of(std::int32_t elements) {
  return elements > 0 ? std::int64_t{elements} * std::int64_t{sizeof(Element)} : 0;
}

// A stream that cannot be positioned (a pipe, a socket) is read forward once, its visited
// rows obtained in the order of their offsets (stream_order). A row stored at or after where
// the stream stands is read there, after the bytes before it are passed over; a row that lies
// in bytes already passed (the header, the table, a row before it that shares its bytes) is
// taken from bytes kept of them as they were passed, or rebuilt for the header and the table.
// Only those bytes are kept: none for rows stored apart, in whatever order of channels and
// rows. A row's outcome depends on the bytes alone, so obtaining rows in another order than
// they are visited changes no outcome, as long as faults are taken in row order.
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
// The rows are obtained in `order` (places among the visited rows); the stream stands at
// `table_end` before the first row, and after each row at its end.
template <typename Element>
std::size_t passed_spans(const RowExtent* table, const Visit visit, const std::uint32_t* order,
                         std::int32_t scratch_room, std::int64_t table_end, KeptRun* runs) {
  std::int64_t position = table_end;
  std::size_t count = 0;
  for (std::uint32_t k = 0; k < visit.end - visit.first; ++k) {
    const CodedRow row = coded_row<Element>(table[visit.first + order[k]], scratch_room);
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
                             const std::uint32_t* order, std::int32_t scratch_room) {
  const std::uint64_t entry_count = std::uint64_t{header.ysize} * header.zsize;
  const auto table_end = static_cast<std::int64_t>(header_bytes + 8 * entry_count);
  const std::size_t spans = passed_spans<Element>(table, visit, order, scratch_room, table_end, nullptr);
  auto* const runs = static_cast<KeptRun*>(alloc_or_fail(static_cast<std::int64_t>(spans * sizeof(KeptRun))));
  passed_spans<Element>(table, visit, order, scratch_room, table_end, runs);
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
// read fails; read_fault_error then tells which.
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
// sets `kept` to the whole elements obtained. A longer row is still read to its end, so that
// a row past the end of the file is reported, but what does not fit is dropped: the
// expansion takes no more elements than the scratch row holds, so the row expands just as it
// would from the whole. Read forward, the outcome is the one the same bytes in a file give.
// A row that comes short keeps the whole elements that were read.
template <typename Element>
DataFault read_coded_row(CodedInput& input, const RowExtent& extent, Element* scratch, std::int32_t scratch_room,
                         std::int32_t& kept) {
  const CodedRow row = coded_row<Element>(extent, scratch_room);
  kept = 0;
  const std::int64_t end = row.offset + bytes_of<Element>(row.count);
  if (input.stream == nullptr) {
    if ((input.position < 0 || row.offset != input.position) && std::fseek(input.in, extent.offset, SEEK_SET) != 0) {
      input.position = -1;
      return {DataFault::bad_offset, 0, row.offset, {}};
    }
    kept = read_samples(input.in, scratch, row.kept);
    if (kept < row.kept || !skip_samples<Element>(input.in, std::int64_t{row.count} - row.kept)) {
      input.position = -1;
      return read_fault(input.in);
    }
    input.position = end;
    return {};
  }
  StreamRows& stream = *input.stream;
  if (row.offset < 0) return {DataFault::bad_offset, 0, row.offset, {}};
  if (row.count <= 0) return {};
  auto* const bytes = reinterpret_cast<std::uint8_t*>(scratch);
  const std::int64_t kept_end = row.offset + bytes_of<Element>(row.kept);
  bool whole = true;
  if (row.offset < stream.position) {
    copy_kept(stream, row.offset, std::min(stream.position, kept_end), bytes);
  } else {
    whole = take_bytes(stream, input.in, row.offset - stream.position, nullptr);
  }
  if (whole && stream.position < kept_end)
    whole = take_bytes(stream, input.in, kept_end - stream.position, bytes + (stream.position - row.offset));
  if (whole && stream.position < end) whole = take_bytes(stream, input.in, end - stream.position, nullptr);
  const std::int64_t obtained = std::min(stream.position, kept_end) - row.offset;
  kept = obtained > 0 ? static_cast<std::int32_t>(obtained / std::int64_t{sizeof(Element)}) : 0;
  to_host_order(scratch, kept);
  return whole ? DataFault{} : read_fault(input.in);
}

// A coded row read and waiting to be expanded: where, its elements and what obtaining it met.
template <typename Element>
struct ChunkRow {
  Element* out;
  const Element* data;
  std::int32_t kept;
  std::uint32_t place;  // among the visited rows
  DataFault fault;
};

// Expands coded rows, each into its own row, and sets the fault of each that is badly coded
// and was obtained whole. Four rows obtained whole are expanded side by side; a row that came
// short is expanded from what was read, and the fault of its reading is the one it met. Runs
// on a helper: it writes the rows' samples and faults alone.
template <typename Element>
void expand_rows(ChunkRow<Element>* rows, std::uint32_t count, std::int32_t xsize) {
  for (std::uint32_t first = 0; first < count; first += rle_lanes) {
    ChunkRow<Element>* const batch = rows + first;
    const int obtained = static_cast<int>(std::min<std::uint32_t>(rle_lanes, count - first));
    // Rows of no samples go one at a time.
    bool whole = obtained == rle_lanes && xsize > 0;
    for (int k = 0; k < obtained; ++k) whole = whole && batch[k].fault.kind == DataFault::none;
    int expanded = 0;
    if (whole) {
      const Element* data[rle_lanes];
      std::int32_t kept[rle_lanes];
      Element* out_rows[rle_lanes];
      for (int k = 0; k < rle_lanes; ++k) {
        data[k] = batch[k].data;
        kept[k] = batch[k].kept;
        out_rows[k] = batch[k].out;
      }
      expanded = expand_rle_rows(data, kept, out_rows, xsize);
    }
    for (int k = expanded; k < obtained; ++k) {
      ChunkRow<Element>& row = batch[k];
      if (row.fault.kind == DataFault::bad_offset) {
        std::fill_n(row.out, xsize, Element{0});
      } else {
        const RleFault coding = salvage_rle_row(row.data, row.kept, row.out, xsize);
        if (row.fault.kind == DataFault::none && coding.kind != RleFault::none)
          row.fault = {DataFault::bad_coding, 0, 0, coding};
      }
    }
  }
}

// Coded rows read one after another into a chunk, their elements packed in `data`, to be
// expanded while the next chunk is read.
template <typename Element>
struct Chunk {
  static constexpr std::uint32_t most_rows = 1024;
  static constexpr std::uint32_t most_tasks = 64;

  struct Part {
    Chunk* chunk;
    std::uint32_t first;
    std::uint32_t count;
  };

  Element* data;
  std::int64_t room;  // elements
  std::int64_t used;
  bool filled_by_bytes;  // the last fill ended for want of room in `data`
  std::int32_t xsize;
  std::uint32_t count;
  ChunkRow<Element> rows[most_rows];
  Part parts[most_tasks];

  static void expand_part(void* context) {
    const Part& part = *static_cast<Part*>(context);
    expand_rows(part.chunk->rows + part.first, part.count, part.chunk->xsize);
  }

  // Hands the chunk's rows to the team's helpers, in parts of whole batches of rle_lanes.
  void expand(Team& team) {
    const std::uint32_t workers = team.helpers() > 0 ? team.helpers() : 1;
    std::uint32_t per_part = (count + 2 * workers - 1) / (2 * workers);
    per_part = std::max<std::uint32_t>((per_part + rle_lanes - 1) / rle_lanes * rle_lanes, most_rows / most_tasks);
    std::uint32_t task = 0;
    for (std::uint32_t first = 0; first < count; first += per_part) {
      parts[task] = {this, first, std::min(per_part, count - first)};
      team.post({expand_part, &parts[task++]});
    }
  }
};

// The places among the visited rows in the order a stream obtains them: by offset, rows of
// one offset in row order.
std::uint32_t* stream_order(const RowExtent* table, const Visit visit) {
  const std::uint32_t count = visit.end - visit.first;
  auto* const order = static_cast<std::uint32_t*>(alloc_or_fail(std::int64_t{count} * std::int64_t{sizeof(std::uint32_t)}));
  for (std::uint32_t k = 0; k < count; ++k) order[k] = k;
  const RowExtent* const rows = table + visit.first;
  std::sort(order, order + count, [rows](std::uint32_t a, std::uint32_t b) {
    return rows[a].offset < rows[b].offset || (rows[a].offset == rows[b].offset && a < b);
  });
  return order;
}

// What a load of coded rows knows of each visited row, by place, to take the faults in row
// order once the rows are expanded: whether the row was obtained, and whether it met a fault;
// and the fault of the first in row order, the one reported.
struct Marks {
  static constexpr std::uint8_t obtained = 1;
  static constexpr std::uint8_t faulty = 2;
  std::uint8_t* of;
  std::uint32_t first;  // the least place of a fault of an expanded row
  DataFault first_fault;
  // The least place of a fault known, met in obtaining a row too: without -partial no row
  // after it is obtained.
  std::uint32_t last_needed;

  void fault(std::uint32_t place, const DataFault& met) {
    of[place] |= faulty;
    last_needed = std::min(last_needed, place);
    if (place < first) {
      first = place;
      first_fault = met;
    }
  }
};

template <typename Element>
void collect_faults(const Chunk<Element>& chunk, Marks& marks) {
  for (std::uint32_t i = 0; i < chunk.count; ++i)
    if (chunk.rows[i].fault.kind != DataFault::none) marks.fault(chunk.rows[i].place, chunk.rows[i].fault);
}

// Where a read of a stream failed, the rows visited one after another in row order would have
// met it at the first row whose bytes reach past `position`, where the data the stream gave
// ends: the place of that row among the visited ones (UINT32_MAX for none).
template <typename Element>
std::uint32_t read_error_place(const RowExtent* table, const Visit visit, std::int32_t scratch_room,
                               std::int64_t position) {
  for (std::uint32_t place = 0; place < visit.end - visit.first; ++place) {
    const CodedRow row = coded_row<Element>(table[visit.first + place], scratch_room);
    if (row.offset >= 0 && row.count > 0 && row.offset + bytes_of<Element>(row.count) > position) return place;
  }
  return UINT32_MAX;
}

// The bytes of a coded row that a stream passed before its read failed, from those kept, as
// read_coded_row obtains them: into `scratch`, `kept` whole elements.
template <typename Element>
void passed_part(const StreamRows& stream, const RowExtent& extent, Element* scratch, std::int32_t scratch_room,
                 std::int32_t& kept) {
  const CodedRow row = coded_row<Element>(extent, scratch_room);
  const std::int64_t end = std::min(stream.position, row.offset + bytes_of<Element>(row.kept));
  kept = 0;
  if (row.offset >= end) return;
  copy_kept(stream, row.offset, end, reinterpret_cast<std::uint8_t*>(scratch));
  kept = static_cast<std::int32_t>((end - row.offset) / std::int64_t{sizeof(Element)});
  to_host_order(scratch, kept);
}

// The bytes that the planes of coded rows take, pointers included. Coded rows may share their
// bytes, so a small file can claim planes far larger than itself: planes that the process
// can never have are refused before a row is obtained, and such a file is never written by
// bands either.
template <typename Element>
std::int64_t coded_planes_bytes(std::int32_t xsize, const Visit visit) {
  const std::int64_t pointers = visit.end - visit.first;
  return pointers * std::int64_t{sizeof(Element*)} + pointers * xsize * std::int64_t{sizeof(Element)};
}

// Coded rows, read a chunk at a time and expanded, on helpers for large planes, while the
// next chunk is read. Of several faulty rows the first in row order is the one taken: as if
// each row were expanded as soon as it was read. Without -partial no row after a fault met
// is obtained (for a positioned stream, the reading ends there), and a row before it that is
// badly coded is taken first; so is it before memory that runs out.
template <typename Element>
PlaneRows<Element> load_coded_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                                     const Visit visit, LoadState& state) {
  const std::int32_t xsize = header.xsize;
  const std::uint32_t pointers = visit.end - visit.first;
  const std::int64_t pointer_bytes = std::int64_t{pointers} * std::int64_t{sizeof(Element*)};
  const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
  const std::int64_t planes_bytes = coded_planes_bytes<Element>(xsize, visit);
  if (static_cast<std::uint64_t>(planes_bytes) > process_memory_limit())
    pm_error("out of memory allocating %" PRId64 " bytes", planes_bytes);
  const auto rows = static_cast<PlaneRows<Element>>(alloc_or_fail(pointer_bytes));

  const std::int32_t scratch_room = scratch_room_for(xsize);
  constexpr std::int64_t chunk_bytes = std::int64_t{256} << 10;
  constexpr std::int64_t most_chunk_bytes = std::int64_t{1} << 20;
  const std::int64_t chunk_room = std::max<std::int64_t>(scratch_room, chunk_bytes / std::int64_t{sizeof(Element)});
  Chunk<Element>* const chunks = static_cast<Chunk<Element>*>(alloc_or_fail(2 * std::int64_t{sizeof(Chunk<Element>)}));
  for (int k = 0; k < 2; ++k) {
    chunks[k].data = static_cast<Element*>(alloc_or_fail(chunk_room * std::int64_t{sizeof(Element)}));
    chunks[k].room = chunk_room;
    chunks[k].xsize = xsize;
    chunks[k].filled_by_bytes = false;
  }

  StreamRows stream{};
  CodedInput input{in, nullptr, -1};
  std::uint32_t* order = nullptr;  // null: in row order
  if (!stream_is_positionable(in)) {
    order = stream_order(table, visit);
    stream = start_stream_rows<Element>(header, table, visit, order, scratch_room);
    input.stream = &stream;
  }
  Marks marks{static_cast<std::uint8_t*>(alloc_or_fail(pointers)), UINT32_MAX, {}, UINT32_MAX};
  std::fill_n(marks.of, pointers, std::uint8_t{0});
  // Through a stream, after a read error: the row that row order would have met it at, and
  // the fault. Rows before it are obtained still, from the bytes passed; rows after it are 0.
  std::uint32_t error_place = UINT32_MAX;
  DataFault error_fault{};
  Element* zeros = nullptr;
  Element* piece = nullptr;  // the rows of the piece in hand not yet handed out
  std::uint32_t piece_left = 0;
  Pieces pieces{row_bytes, 0};
  std::uint32_t failed_place = UINT32_MAX;  // the row that memory could not hold
  bool reading = true;                      // false once the memory ends the reading
  {
    Team team;
    team.start(helpers_for(planes_bytes));
    Chunk<Element>* expanding = nullptr;
    for (std::uint32_t k = 0, next = 0; (reading && k < pointers) || expanding != nullptr; next ^= 1) {
      Chunk<Element>& chunk = chunks[next];
      chunk.count = 0;
      chunk.used = 0;
      // A chunk that rows of many elements filled grows, up to most_chunk_bytes: so a photo
      // gives the helpers enough rows at once, and an image of short rows takes little memory.
      if (chunk.filled_by_bytes && chunk.room * std::int64_t{sizeof(Element)} < most_chunk_bytes) {
        std::free(chunk.data);
        chunk.room *= 2;
        chunk.data = static_cast<Element*>(alloc_or_fail(chunk.room * std::int64_t{sizeof(Element)}));
      }
      chunk.filled_by_bytes = false;
      for (; reading && k < pointers; ++k) {
        const std::uint32_t place = order != nullptr ? order[k] : k;
        if (!state.partial && place > marks.last_needed) continue;
        if (state.read_failed && place > error_place) {
          rows[place] = zero_row(xsize, zeros);
          ++state.salvage.rows_incomplete;
          continue;
        }
        if (chunk.count == Chunk<Element>::most_rows) break;
        if (chunk.used + scratch_room > chunk.room) {
          chunk.filled_by_bytes = true;
          break;
        }
        if (piece_left == 0 && row_bytes > 0) {
          piece = static_cast<Element*>(take_piece(pieces, pointers - k, piece_left));
          if (piece == nullptr) {
            failed_place = place;
            reading = false;
            break;
          }
          if (team.helpers() > 0)
            ask_huge_pages(piece, static_cast<std::size_t>(std::int64_t{piece_left} * row_bytes));
        }
        Element* const row = piece;
        if (row_bytes > 0) {
          piece += xsize;
          --piece_left;
        }
        rows[place] = row;
        marks.of[place] |= Marks::obtained;
        ChunkRow<Element>& taken = chunk.rows[chunk.count++];
        taken.out = row;
        taken.data = chunk.data + chunk.used;
        taken.place = place;
        const RowExtent& extent = table[visit.first + place];
        if (place == error_place) {
          passed_part(stream, extent, chunk.data + chunk.used, scratch_room, taken.kept);
          taken.fault = error_fault;
        } else {
          taken.fault = read_coded_row(input, extent, chunk.data + chunk.used, scratch_room, taken.kept);
        }
        chunk.used += taken.kept;
        if (taken.fault.kind != DataFault::none) marks.last_needed = std::min(marks.last_needed, place);
        if (taken.fault.kind == DataFault::short_read && taken.fault.error != 0 && !state.read_failed) {
          state.read_failed = true;
          if (input.stream != nullptr) {
            // Read in offset order, the error may have come at another row than in row order.
            error_place = read_error_place<Element>(table, visit, scratch_room, stream.position);
            error_fault = taken.fault;
            marks.last_needed = std::min(marks.last_needed, error_place);
            if (error_place != place) --chunk.count;  // that row comes after error_place
          } else {
            error_place = place;
          }
        }
      }
      // The chunk before is expanded meanwhile.
      if (expanding != nullptr) {
        team.wait();
        collect_faults(*expanding, marks);
        expanding = nullptr;
      }
      if (chunk.count == 0) continue;
      chunk.expand(team);
      expanding = &chunk;
      if (!reading || k == pointers) {
        team.wait();
        collect_faults(chunk, marks);
        expanding = nullptr;
      }
    }
    team.finish();
  }
  // Rows obtained before a read error of a stream that come after the row it is taken at are
  // 0, as rows that row order would not have reached.
  for (std::uint32_t place = error_place + 1; error_place < pointers && place < pointers; ++place) {
    if ((marks.of[place] & Marks::obtained) == 0) continue;
    marks.of[place] = 0;
    rows[place] = zero_row(xsize, zeros);
    ++state.salvage.rows_incomplete;
  }
  bool carry_on = true;
  for (std::uint32_t place = marks.first; place < std::min(pointers, failed_place) && carry_on; ++place)
    if ((marks.of[place] & Marks::faulty) != 0) carry_on = met(state, marks.first_fault);
  if (carry_on && failed_place != UINT32_MAX) pm_error("out of memory allocating %" PRId64 " bytes", row_bytes);
  std::free(marks.of);
  std::free(order);
  std::free(stream.bytes);
  std::free(stream.runs);
  for (int k = 0; k < 2; ++k) std::free(chunks[k].data);
  std::free(chunks);
  return rows;
}

// A file whose visited rows are known to lie whole within it, and, coded, to be sound, need
// not be held: its rows are loaded a band at a time in the order they are written (the top,
// last stored rows first), packed into output bytes, and written, while helpers load the
// next bands. So the image takes a few bands of memory in place of its planes, and none of
// the first writes to fresh memory that filling planes costs. The file is read whole once,
// and a coded file's rows walked, before the first band is written, so that a fault of its
// data or of its reading still ends the run with no output.

// A band aims at this many bytes of samples.
constexpr std::int64_t band_bytes = std::int64_t{1} << 20;

// What every band of one load shares.
template <typename Element>
struct BandLoad {
  std::FILE* in;
  const ImageHeader* header;
  const RowExtent* table;  // nullptr for uncompressed data
  Visit visit;
  std::uint32_t depth;
  std::int64_t data_start;  // where uncompressed data starts on file
  std::int32_t scratch_room;
  const BandSink<Element>* sink;
  bool straight;  // coded rows expanded straight into output bytes, which are their samples
};

// One band of rows in hand: stored rows `first` up to `first + count` of each visited
// channel, channel c's row `first + k` at rows[c * count + k], and, for a coded file, its
// coded row in the same place of coded_rows, so that rows side by side are rows of one
// channel, whose coded lengths are alike; and the band's output bytes, the top row first.
// The rows are in `samples`, or, expanded straight, in `packed`; a walker of coded rows has
// neither.
template <typename Element>
struct Band {
  const BandLoad<Element>* load;
  Element* samples;
  Element** rows;
  Element* coded;
  ChunkRow<Element>* coded_rows;
  unsigned char* packed;
  std::uint32_t first;
  std::uint32_t count;
  DataFault fault;  // what reading the band met
  bool done;        // loaded and packed: set by a helper, read by the writing thread
};

// The stored rows of band `index` of the bands that cover the stored rows below `end` in the
// order bands are written: the top band first, the bottom one short when the rows do not
// divide evenly.
void place_of_band(std::uint32_t index, std::uint32_t band_rows, std::uint32_t end, std::uint32_t& first,
                   std::uint32_t& count) {
  const std::uint32_t top = end - index * band_rows;
  first = top > band_rows ? top - band_rows : 0;
  count = top - first;
}

// Places a band of the bands below `end`, and its rows where it holds them.
template <typename Element>
void place_band(Band<Element>& band, std::uint32_t index, std::uint32_t band_rows, std::uint32_t end) {
  const BandLoad<Element>& load = *band.load;
  place_of_band(index, band_rows, end, band.first, band.count);
  const std::int32_t xsize = load.header->xsize;
  if (band.samples != nullptr) {
    for (std::uint32_t k = 0; k < load.depth * band.count; ++k) band.rows[k] = band.samples + std::ptrdiff_t{xsize} * k;
  } else if constexpr (sizeof(Element) == 1) {
    // One channel of bytes, the top row first.
    for (std::uint32_t k = 0; band.packed != nullptr && k < band.count; ++k)
      band.rows[k] = band.packed + std::ptrdiff_t{band.count - 1 - k} * xsize;
  }
}

// The entry of stored row y of the c-th visited channel.
template <typename Element>
std::uint32_t entry_of(const BandLoad<Element>& load, std::uint32_t c, std::uint32_t y) {
  return load.visit.first + c * load.header->ysize + y;
}

// Reads `count` bytes at `offset` into `into`; a fault when they are not all there.
DataFault read_band_bytes(std::FILE* in, std::int64_t offset, void* into, std::int64_t count) {
  int error = 0;
  if (read_at(in, offset, into, static_cast<std::size_t>(count), error) == static_cast<std::size_t>(count)) return {};
  return {DataFault::short_read, error, 0, {}};
}

// Reads a band, straight from the file: the samples of each channel's rows, which lie
// together on file, or its coded rows, as few reads as there are runs of rows stored one
// right after another. What it meets is the band's fault: it may run on a helper.
template <typename Element>
void read_band(void* context) {
  Band<Element>& band = *static_cast<Band<Element>*>(context);
  const BandLoad<Element>& load = *band.load;
  const std::int32_t xsize = load.header->xsize;
  band.fault = {};
  if (load.table == nullptr) {
    const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
    for (std::uint32_t c = 0; c < load.depth && band.fault.kind == DataFault::none; ++c) {
      Element* const into = band.rows[c * band.count];
      band.fault = read_band_bytes(load.in, load.data_start + std::int64_t{entry_of(load, c, band.first)} * row_bytes,
                                   into, band.count * row_bytes);
      to_host_order(into, static_cast<std::int32_t>(std::int64_t{band.count} * xsize));
    }
    return;
  }
  // The run of rows in hand: from `run_offset` on file, `run_bytes` of it, read to `run_into`.
  std::int64_t used = 0;
  std::int64_t run_offset = 0;
  std::int64_t run_bytes = 0;
  Element* run_into = band.coded;
  const auto read_run = [&] {
    if (run_bytes > 0 && band.fault.kind == DataFault::none)
      band.fault = read_band_bytes(load.in, run_offset, run_into, run_bytes);
    run_bytes = 0;
  };
  for (std::uint32_t c = 0; c < load.depth; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const CodedRow coded = coded_row<Element>(load.table[entry_of(load, c, band.first + k)], load.scratch_room);
      band.coded_rows[c * band.count + k] = {nullptr, band.coded + used, coded.kept, 0, {}};
      if (run_bytes == 0 || coded.offset != run_offset + run_bytes) {
        read_run();
        run_offset = coded.offset;
        run_into = band.coded + used;
      }
      run_bytes += bytes_of<Element>(coded.kept);
      // Only the elements a row keeps are read: what it drops ends the run.
      if (coded.kept < coded.count) read_run();
      used += coded.kept;
    }
  }
  read_run();
  to_host_order(band.coded, static_cast<std::int32_t>(used));
}

// Whether a band's coded rows are all sound.
template <typename Element>
bool band_sound(const Band<Element>& band) {
  const std::uint32_t row_count = band.count * band.load->depth;
  constexpr std::uint32_t at_once = 256;
  const Element* data[at_once];
  std::int32_t kept[at_once];
  for (std::uint32_t first = 0; first < row_count; first += at_once) {
    const std::uint32_t count = std::min(at_once, row_count - first);
    for (std::uint32_t k = 0; k < count; ++k) {
      data[k] = band.coded_rows[first + k].data;
      kept[k] = band.coded_rows[first + k].kept;
    }
    if (!rle_rows_sound(data, kept, count, band.load->header->xsize)) return false;
  }
  return true;
}

// Reads a band, expands its coded rows and packs its rows into the band's output bytes, the
// top row first. Runs on a helper; the band is done once it has run.
template <typename Element>
void load_band(void* context) {
  Band<Element>& band = *static_cast<Band<Element>*>(context);
  const BandLoad<Element>& load = *band.load;
  read_band<Element>(&band);
  if (band.fault.kind == DataFault::none) {
    if (load.table != nullptr) {
      for (std::uint32_t k = 0; k < load.depth * band.count; ++k) band.coded_rows[k].out = band.rows[k];
      expand_rows(band.coded_rows, band.count * load.depth, load.header->xsize);
    }
    const Element* channels[4];
    for (std::uint32_t k = 0; !load.straight && k < band.count; ++k) {
      for (std::uint32_t c = 0; c < load.depth; ++c) channels[c] = band.rows[c * band.count + k];
      load.sink->pack(load.sink->context, channels,
                      band.packed + std::ptrdiff_t{band.count - 1 - k} * load.sink->row_bytes);
    }
  }
  __atomic_store_n(&band.done, true, __ATOMIC_RELEASE);
}

// What loading a band met: the fault of its reading, or else the first of its rows'
// expansion.
template <typename Element>
DataFault band_fault(const Band<Element>& band) {
  if (band.fault.kind != DataFault::none || band.coded_rows == nullptr) return band.fault;
  for (std::uint32_t k = 0; k < band.load->depth * band.count; ++k)
    if (band.coded_rows[k].fault.kind != DataFault::none) return band.coded_rows[k].fault;
  return {};
}

// The first reading of the file, shared by the walkers, which take its tasks one at a time,
// the next one not taken yet each time, until all are done or one of them meets a fault.
// The first tasks load the bands written first, whole, into the slots that hold them when
// they are written: a band loaded is as good as one walked, since an expansion meets every
// fault that a walk does. The rest read, and walk, pieces of the stored rows below those
// bands, pieces smaller than a band, so that a walker needs little memory of its own.
template <typename Element>
struct Walk {
  Band<Element>* slots;
  std::uint32_t slot_count;
  std::uint32_t band_rows;
  std::uint32_t piece_rows;
  std::uint32_t end;  // the pieces cover the stored rows below this one
  std::uint32_t pieces;
  std::uint32_t next;  // the next task: read and written by several threads
  bool faulty;         // whether a task met a fault: likewise
};

// A walker, with a band that holds one piece.
template <typename Element>
struct Walker {
  Band<Element> piece;
  Walk<Element>* walk;
};

template <typename Element>
void walk_bands(void* context) {
  Walker<Element>& walker = *static_cast<Walker<Element>*>(context);
  Walk<Element>& walk = *walker.walk;
  Band<Element>& piece = walker.piece;
  for (;;) {
    const std::uint32_t task = __atomic_fetch_add(&walk.next, 1, __ATOMIC_RELAXED);
    if (task >= walk.slot_count + walk.pieces || __atomic_load_n(&walk.faulty, __ATOMIC_RELAXED)) break;
    bool sound = true;
    if (task < walk.slot_count) {
      Band<Element>& band = walk.slots[task];
      place_band(band, task, walk.band_rows, band.load->header->ysize);
      load_band<Element>(&band);
      sound = band_fault(band).kind == DataFault::none;
    } else {
      place_band(piece, task - walk.slot_count, walk.piece_rows, walk.end);
      read_band<Element>(&piece);
      sound = piece.fault.kind == DataFault::none && (piece.load->table == nullptr || band_sound(piece));
    }
    if (!sound) __atomic_store_n(&walk.faulty, true, __ATOMIC_RELAXED);
  }
}

// Ends the run with the fault that a band met although the file was read whole before: the
// file changed, or a read failed the second time only. By now part of the image is written.
template <typename Element>
void fail_on_fault(const Band<Element>& band) {
  const DataFault fault = band_fault(band);
  if (fault.kind == DataFault::none) return;
  char text[256];
  data_fault_text(fault, text, sizeof text);
  pm_error("%s", text);
}

// Whether the visited rows lie whole within the file's `file_bytes`.
template <typename Element>
bool rows_within(const BandLoad<Element>& load, std::int64_t file_bytes) {
  const std::int64_t row_bytes = std::int64_t{load.header->xsize} * std::int64_t{sizeof(Element)};
  if (load.table == nullptr) return load.data_start + std::int64_t{load.visit.end} * row_bytes <= file_bytes;
  for (std::uint32_t c = 0; c < load.depth; ++c) {
    for (std::uint32_t y = 0; y < load.header->ysize; ++y) {
      const CodedRow row = coded_row<Element>(load.table[entry_of(load, c, y)], load.scratch_room);
      if (row.offset < 0 || row.count <= 0 || row.offset + bytes_of<Element>(row.count) > file_bytes) return false;
    }
  }
  return true;
}

// How many elements the coded rows of a band keep at most, of the bands of `band_rows` rows
// that cover the stored rows below `end`.
template <typename Element>
std::int64_t most_kept(const BandLoad<Element>& load, std::uint32_t band_rows, std::uint32_t end) {
  std::int64_t most = 0;
  for (std::uint32_t index = 0; load.table != nullptr && index * band_rows < end; ++index) {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    place_of_band(index, band_rows, end, first, count);
    std::int64_t elements = 0;
    for (std::uint32_t c = 0; c < load.depth; ++c)
      for (std::uint32_t y = first; y < first + count; ++y)
        elements += coded_row<Element>(load.table[entry_of(load, c, y)], load.scratch_room).kept;
    most = std::max(most, elements);
  }
  return most;
}

// Takes the blocks of a band of up to `band_rows` rows: with `samples` its samples, for a
// coded file room for `most_coded` elements of coded rows, and `packed_bytes` of output
// bytes (none for 0).
template <typename Element>
void take_band(Band<Element>& band, const BandLoad<Element>& load, std::uint32_t band_rows, std::int64_t most_coded,
               bool samples, std::int64_t packed_bytes) {
  band = {};
  band.load = &load;
  const std::int64_t rows = std::int64_t{load.depth} * band_rows;
  if (samples)
    band.samples = static_cast<Element*>(alloc_or_fail(rows * load.header->xsize * std::int64_t{sizeof(Element)}));
  band.rows = static_cast<Element**>(alloc_or_fail(rows * std::int64_t{sizeof(Element*)}));
  if (load.table != nullptr) {
    band.coded =
        static_cast<Element*>(alloc_or_fail(std::max<std::int64_t>(most_coded, 1) * std::int64_t{sizeof(Element)}));
    band.coded_rows = static_cast<ChunkRow<Element>*>(alloc_or_fail(rows * std::int64_t{sizeof(ChunkRow<Element>)}));
  }
  if (packed_bytes > 0) band.packed = static_cast<unsigned char*>(alloc_or_fail(packed_bytes));
}

template <typename Element>
void free_band(Band<Element>& band) {
  std::free(band.samples);
  std::free(band.rows);
  std::free(band.coded);
  std::free(band.coded_rows);
  std::free(band.packed);
}

// Whether every band is read whole and, coded, soundly coded: the team's helpers and this
// thread walk, the first `slot_count` bands loaded into `slots`. So a read that fails, or a
// file shorter than it says, is met before anything is written.
template <typename Element>
bool read_all(Team& team, const BandLoad<Element>& load, Band<Element>* slots, std::uint32_t slot_count,
              std::uint32_t band_rows) {
  const std::uint32_t ysize = load.header->ysize;
  Walk<Element> walk{slots, slot_count, band_rows, std::max(band_rows / 4, std::uint32_t{1}), 0, 0, 0, false};
  walk.end = ysize - std::min(ysize, slot_count * band_rows);
  walk.pieces = (walk.end + walk.piece_rows - 1) / walk.piece_rows;
  const std::uint32_t walkers = std::min(team.helpers() + 1, slot_count + walk.pieces);
  const std::int64_t most_coded = most_kept(load, walk.piece_rows, walk.end);
  auto* const walking = static_cast<Walker<Element>*>(alloc_or_fail(walkers * std::int64_t{sizeof(Walker<Element>)}));
  for (std::uint32_t k = 0; k < walkers; ++k) {
    walking[k].walk = &walk;
    take_band(walking[k].piece, load, walk.piece_rows, most_coded, load.table == nullptr, 0);
  }
  for (std::uint32_t k = 1; k < walkers; ++k) team.post({walk_bands<Element>, &walking[k]});
  walk_bands<Element>(&walking[0]);
  team.wait();
  for (std::uint32_t k = 0; k < walkers; ++k) free_band(walking[k].piece);
  std::free(walking);
  return !walk.faulty;
}

}  // namespace

void data_fault_text(const DataFault& fault, char* text, std::size_t size) {
  switch (fault.kind) {
    case DataFault::short_read: read_fault_text(fault.error, text, size); break;
    case DataFault::bad_offset:
      std::snprintf(text, size, "seek error for offset %ld", static_cast<long>(fault.offset));
      break;
    case DataFault::bad_coding: rle_fault_text(fault.rle, text, size); break;
    case DataFault::none: std::snprintf(text, size, "%s", ""); break;
  }
}

std::uint32_t loaded_channels(const ImageHeader& header, const ConversionOptions& options) {
  if (options.selected_channel >= 0) return 1;
  const std::uint32_t zsize = header.zsize;
  if (zsize == 2) return options.alpha ? 2 : 1;
  if (zsize >= 4 && options.alpha) return 4;
  return zsize < 3 ? zsize : 3;
}

template <typename Element>
PlaneRows<Element> load_planes(std::FILE* in, const ImageHeader& header, const RowExtent* table,
                               const ConversionOptions& options, Salvage& salvage) {
  const Visit visit = rows_visited(header, options);
  LoadState state{options.partial, {}, false};
  const PlaneRows<Element> rows = table == nullptr ? load_raw_planes<Element>(in, header, visit, state)
                                                   : load_coded_planes<Element>(in, header, table, visit, state);
  if (!options.partial && state.salvage.first.kind != DataFault::none) {
    char text[256];
    data_fault_text(state.salvage.first, text, sizeof text);
    pm_error("%s", text);
  }
  salvage = state.salvage;
  return rows;
}

template PlaneRows<std::uint8_t> load_planes(std::FILE*, const ImageHeader&, const RowExtent*,
                                             const ConversionOptions&, Salvage&);
template PlaneRows<Sample> load_planes(std::FILE*, const ImageHeader&, const RowExtent*, const ConversionOptions&,
                                       Salvage&);

template <typename Element>
bool load_by_bands(std::FILE* in, const ImageHeader& header, const RowExtent* table, const ConversionOptions& options,
                   const BandSink<Element>& sink) {
  const std::int32_t xsize = header.xsize;
  const std::uint32_t ysize = header.ysize;
  const std::uint32_t depth = loaded_channels(header, options);
  if (xsize <= 0 || ysize == 0 || depth == 0 || sink.row_bytes == 0 || !stream_is_positionable(in)) return false;
  const std::int64_t file_bytes = regular_file_bytes(in);
  const BandLoad<Element> load{in,
                               &header,
                               table,
                               rows_visited(header, options),
                               depth,
                               stream_position(in),
                               scratch_room_for(xsize),
                               &sink,
                               table != nullptr && sink.samples_are_bytes};
  if (file_bytes < 0 || load.data_start < 0) return false;
  const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
  const std::int64_t planes_bytes = std::int64_t{depth} * ysize * row_bytes;
  // A coded file is walked before it is written, which only helpers make cheaper than the
  // planes' fresh memory: without them (small planes, one processor) its planes are loaded.
  const std::uint32_t writing_helpers = helpers_for(planes_bytes);
  if (table != nullptr && (writing_helpers == 0 || static_cast<std::uint64_t>(coded_planes_bytes<Element>(
                                                      xsize, load.visit)) > process_memory_limit()))
    return false;
  if (!rows_within(load, file_bytes)) return false;
  // The helpers: one more than a load of planes starts, since nothing is written while the
  // file is read first. In hand at once: the band being written and one more band loaded
  // ahead than there are helpers, so that the writing seldom waits for one. The bands in hand
  // take at most about a quarter of the planes' bytes of samples.
  const std::uint32_t helpers = writing_helpers > 0 ? writing_helpers + 1 : 0;
  const std::uint32_t most_slots = helpers + 2;
  const auto band_rows = static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      std::min(band_bytes, planes_bytes / (4 * most_slots)) / (depth * row_bytes), 1, ysize));
  const std::uint32_t band_count = (ysize + band_rows - 1) / band_rows;
  const std::uint32_t slots = std::min(band_count, most_slots);
  const std::int64_t most_coded = most_kept(load, band_rows, ysize);
  auto* const bands = static_cast<Band<Element>*>(alloc_or_fail(slots * std::int64_t{sizeof(Band<Element>)}));
  for (std::uint32_t k = 0; k < slots; ++k)
    take_band(bands[k], load, band_rows, most_coded, !load.straight, std::int64_t{band_rows} * sink.row_bytes);
  const auto free_bands = [&] {
    for (std::uint32_t k = 0; k < slots; ++k) free_band(bands[k]);
    std::free(bands);
  };
  Team team;
  team.start(helpers);
  if (!read_all(team, load, bands, slots, band_rows)) {
    team.finish();
    free_bands();
    std::clearerr(in);
    return false;
  }

  // The first bands are loaded by now. The helpers load the rest, each one band at a time,
  // while this thread writes them in order.
  sink.start(sink.context);
  for (std::uint32_t index = 0; index < band_count; ++index) {
    Band<Element>& band = bands[index % slots];
    team.wait_for(band.done);
    fail_on_fault(band);
    sink.write(sink.context, band.packed, std::int64_t{band.count} * sink.row_bytes, band.count);
    if (index + slots < band_count) {
      place_band(band, index + slots, band_rows, ysize);
      band.done = false;
      team.post({load_band<Element>, &band});
    }
  }
  team.finish();
  free_bands();
  return true;
}

template bool load_by_bands(std::FILE*, const ImageHeader&, const RowExtent*, const ConversionOptions&,
                            const BandSink<std::uint8_t>&);
template bool load_by_bands(std::FILE*, const ImageHeader&, const RowExtent*, const ConversionOptions&,
                            const BandSink<Sample>&);

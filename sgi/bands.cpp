#include "sgi/bands.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "anymap/emit.hpp"
#include "support/memory_limit.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"
#include "support/team.hpp"

namespace {

constexpr std::uint32_t no_place = UINT32_MAX;

// A band aims at this many bytes of samples.
constexpr std::int64_t band_bytes = std::int64_t{1} << 20;

#ifdef SGI2ANYMAP_HELPERS_AT_ANY_SIZE
// The fuzz targets' build: two helpers for every image, whatever the processors, so that
// fuzzing reaches them.
std::uint32_t helpers_for(std::int64_t) {
  return 2;
}
#else
// The helpers that write an image of `samples_bytes`: none for a small one, otherwise two
// fewer than the processors the process may use (one for this thread, one for the other end
// of the pipe it writes to), and at most 3.
std::uint32_t helpers_for(std::int64_t samples_bytes) {
  if (samples_bytes < large_image) return 0;
  const std::uint32_t processors = usable_processors();
  return processors <= 2 ? 0 : std::min(processors - 2, std::uint32_t{3});
}
#endif

// `rows`, down to a multiple of rle_lanes where it is larger: a band's coded rows are then
// expanded rle_lanes side by side, none left to go one at a time.
std::uint32_t whole_lanes(std::uint32_t rows) {
  return rows > rle_lanes ? rows - rows % rle_lanes : rows;
}

// Puts `count` samples or elements, as stored, in host order.
template <typename Element>
void to_host_order(Element* samples, std::int64_t count) {
  if constexpr (sizeof(Element) == 2)
    for (std::int64_t i = 0; i < count; ++i) samples[i] = big_endian_16(samples[i]);
}

template <typename Element>
std::int64_t bytes_of(std::int32_t elements) {
  return elements > 0 ? std::int64_t{elements} * std::int64_t{sizeof(Element)} : 0;
}

// What a reading met: the first fault in row order, and the row at which the reading stopped
// (a read that failed, or the end of uncompressed data), with what that row keeps of what
// was read: samples of uncompressed data, elements of a coded row.
struct Outcome {
  std::uint32_t fault_place = no_place;
  Fault fault;
  std::uint32_t stop = no_place;
  std::int32_t stop_kept = 0;

  void take(std::uint32_t place, const Fault& met, bool stops, std::int32_t kept) {
    if (place < fault_place) {
      fault_place = place;
      fault = met;
    }
    if (stops && place < stop) {
      stop = place;
      stop_kept = kept;
    }
  }

  void merge(const Outcome& other) {
    if (other.fault_place != no_place) take(other.fault_place, other.fault, false, 0);
    if (other.stop < stop) {
      stop = other.stop;
      stop_kept = other.stop_kept;
    }
  }
};

// A coded row read: its elements, how many of them are kept, and what reading it met.
template <typename Element>
struct CodedRow {
  const Element* data;
  std::int32_t kept;
  Fault fault;
};

// What every band of one image shares.
template <typename Element>
struct Image {
  Source* source;
  const ImageHeader* header;
  const RowTable* table;  // nullptr for uncompressed data
  AnymapSink<Element>* sink;
  std::int32_t xsize;
  std::uint32_t ysize;
  std::uint32_t depth;
  std::uint32_t first_entry;  // the table entry, or the stored row, of the first visited row
  std::int64_t data_start;    // where uncompressed data starts
  // The elements kept of a coded row: 2 * xsize + 2, more than salvage_rle_row takes.
  std::int32_t scratch_room;
  bool straight;           // coded rows expanded straight into the packed bytes, which are their samples
  bool pack_early;         // rows may be packed while the image is read the first time
  std::uint8_t* faulty;    // by place: whether the first reading met a fault there
  std::uint32_t* outside;  // by place, the samples outside the range; nullptr when not counted
  bool read_once;          // the first reading is over, and `first` tells what it met
  Outcome first;
};

// The stored rows `first` up to `first + count` of each visited channel: channel c's row
// `first + k` at rows[c * count + k], so that rows side by side are rows of one channel, whose
// coded lengths are alike. Its samples are in `samples` or, expanded straight, in `packed`,
// the top row first; a band that only checks coded rows has neither. `met` is what loading
// met: in the first reading every fault, after it the faults that the first reading did not
// meet.
template <typename Element>
struct Band {
  Image<Element>* image;
  Element* samples;
  Element** rows;
  Element* coded;
  CodedRow<Element>* coded_rows;
  unsigned char* packed;
  std::uint32_t first;
  std::uint32_t count;
  Outcome met;
  bool loaded;
  bool packed_done;
  bool done;  // ready to be written: set by a helper, read by the writing thread
};

// The stored rows of band `index` of the bands of `band_rows` rows that cover the stored rows
// below `end` in the order bands are written: the top band first, the bottom one short when
// the rows do not divide evenly.
void place_of_band(std::uint32_t index, std::uint32_t band_rows, std::uint32_t end, std::uint32_t& first,
                   std::uint32_t& count) {
  const std::uint32_t top = end - index * band_rows;
  first = top > band_rows ? top - band_rows : 0;
  count = top - first;
}

// Places a band, and its rows where it holds them.
template <typename Element>
void place_band(Band<Element>& band, std::uint32_t index, std::uint32_t band_rows, std::uint32_t end) {
  const Image<Element>& image = *band.image;
  place_of_band(index, band_rows, end, band.first, band.count);
  band.loaded = false;
  band.packed_done = false;
  if (band.samples != nullptr) {
    for (std::uint32_t k = 0; k < image.depth * band.count; ++k)
      band.rows[k] = band.samples + std::ptrdiff_t{image.xsize} * k;
  } else if constexpr (sizeof(Element) == 1) {
    for (std::uint32_t k = 0; band.packed != nullptr && k < band.count; ++k)
      band.rows[k] = band.packed + std::ptrdiff_t{band.count - 1 - k} * image.xsize;
  }
}

template <typename Element>
std::uint32_t place_of(const Band<Element>& band, std::uint32_t c, std::uint32_t k) {
  return c * band.image->ysize + band.first + k;
}

// Takes note of a fault met at `place`: in the first reading every one, after it those that
// the first reading did not meet, which end the run.
template <typename Element>
void note_fault(Band<Element>& band, std::uint32_t place, const Fault& fault, bool stops, std::int32_t kept) {
  Image<Element>& image = *band.image;
  if (!image.read_once) {
    image.faulty[place] = 1;
    band.met.take(place, fault, stops, kept);
  } else if (place < image.first.stop && image.faulty[place] == 0) {
    band.met.take(place, fault, false, 0);
  }
}

// Reads the band's uncompressed rows, which lie together on file channel by channel. A row
// the data ends in keeps its whole samples, and the rest of the band's rows of that channel
// are 0. Only where `samples` asks are the samples put in host order. Rows held whole in the
// input's memory are not copied: of 1-byte samples the band's rows are those bytes, which
// nothing writes to (a row the reading stopped at, or after, is never held whole), and rows
// only checked are there.
template <typename Element>
void read_raw(Band<Element>& band, bool samples) {
  const Image<Element>& image = *band.image;
  const std::int64_t row_bytes = std::int64_t{image.xsize} * std::int64_t{sizeof(Element)};
  for (std::uint32_t c = 0; c < image.depth; ++c) {
    Element* const into = band.rows[c * band.count];
    const std::uint32_t place = place_of(band, c, 0);
    const std::int64_t offset = image.data_start + (image.first_entry + std::int64_t{place}) * row_bytes;
    const std::uint8_t* const held = image.source->view(offset, band.count * row_bytes);
    if (held != nullptr && (sizeof(Element) == 1 || !samples)) {
      for (std::uint32_t k = 0; sizeof(Element) == 1 && k < band.count; ++k)
        band.rows[c * band.count + k] = reinterpret_cast<Element*>(const_cast<std::uint8_t*>(held + k * row_bytes));
      continue;
    }
    std::int64_t got = 0;
    const Fault fault = image.source->read(offset, into, band.count * row_bytes, got);
    const std::int64_t whole = got / std::int64_t{sizeof(Element)};
    if (samples) to_host_order(into, whole);
    if (!fault.met()) continue;
    std::fill(into + whole, into + std::int64_t{band.count} * image.xsize, Element{0});
    const auto ended_in = static_cast<std::uint32_t>(whole / image.xsize);
    for (std::uint32_t k = ended_in; k < band.count; ++k)
      note_fault(band, place + k, fault, true,
                 k == ended_in ? static_cast<std::int32_t>(whole - std::int64_t{ended_in} * image.xsize) : 0);
  }
}

// Reads the band's coded rows, as few reads as there are runs of rows stored one right after
// another, each row's kept elements into `coded`. A row longer than it keeps is read no
// further, since the expansion takes no more, but one that reaches past the input's known end
// meets that end; a row that comes short keeps its whole elements read.
template <typename Element>
void read_coded(Band<Element>& band) {
  Image<Element>& image = *band.image;
  Source& source = *image.source;
  std::int64_t used = 0;
  // The run of rows in hand: from `run_offset` on file, `run_bytes` of it, read to `run_into`
  // for the rows from `run_first` up to `run_end`. Of 1-byte elements held whole in the
  // input's memory the rows are those bytes.
  std::int64_t run_offset = 0;
  std::int64_t run_bytes = 0;
  Element* run_into = band.coded;
  std::uint32_t run_first = 0;
  std::uint32_t run_end = 0;
  const auto read_run = [&] {
    if (run_bytes == 0) return;
    CodedRow<Element>* const rows = band.coded_rows;
    const std::uint8_t* const held = sizeof(Element) == 1 ? source.view(run_offset, run_bytes) : nullptr;
    for (std::uint32_t i = run_first; held != nullptr && i < run_end; ++i)
      rows[i].data = reinterpret_cast<const Element*>(held) + (rows[i].data - run_into);
    std::int64_t got = 0;
    const Fault fault = held != nullptr ? Fault{} : source.read(run_offset, run_into, run_bytes, got);
    for (std::uint32_t i = run_first; fault.met() && i < run_end; ++i) {
      const std::int64_t from = (rows[i].data - run_into) * std::int64_t{sizeof(Element)};
      const std::int64_t whole =
          std::clamp<std::int64_t>((got - from) / std::int64_t{sizeof(Element)}, 0, rows[i].kept);
      if (whole < rows[i].kept) rows[i] = {rows[i].data, static_cast<std::int32_t>(whole), fault};
    }
    run_bytes = 0;
  };
  const std::int64_t known_end = source.known_end();
  for (std::uint32_t c = 0; c < image.depth; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const std::uint32_t i = c * band.count + k;
      const std::uint32_t entry = image.first_entry + place_of(band, c, k);
      const std::int32_t offset = image.table->offsets[entry];
      const std::int32_t count = image.table->byte_lengths[entry] / std::int32_t{sizeof(Element)};
      const std::int32_t kept = std::clamp(count, 0, image.scratch_room);
      CodedRow<Element>& row = band.coded_rows[i];
      row = {band.coded + used, offset < 0 ? 0 : kept, {}};
      if (offset < 0) {
        row.fault = {Fault::bad_offset, 0, offset};
        continue;
      }
      if (count > 0 && offset + bytes_of<Element>(count) > known_end)
        row.fault = {Fault::short_read, source.error_at_end()};
      if (kept == 0) continue;
      if (run_bytes == 0 || offset != run_offset + run_bytes) {
        read_run();
        run_offset = offset;
        run_into = band.coded + used;
        run_first = i;
      }
      run_bytes += bytes_of<Element>(kept);
      run_end = i + 1;
      used += kept;
      // What a row drops ends the run.
      if (kept < count) read_run();
    }
  }
  read_run();
  to_host_order(band.coded, used);
  // After the first reading the row it stopped at keeps no more than the first reading read.
  if (image.read_once && image.first.stop != no_place) {
    for (std::uint32_t c = 0; c < image.depth; ++c)
      for (std::uint32_t k = 0; k < band.count; ++k)
        if (place_of(band, c, k) == image.first.stop) {
          CodedRow<Element>& row = band.coded_rows[c * band.count + k];
          row.kept = std::min(row.kept, image.first.stop_kept);
        }
  }
}

// Expands the band's coded rows into its rows, or with `write` false only walks them, and
// takes note of what each met: four rows read whole side by side, the others one at a time.
template <typename Element>
void expand_coded(Band<Element>& band, bool write) {
  const Image<Element>& image = *band.image;
  const std::int32_t xsize = image.xsize;
  const std::uint32_t count = image.depth * band.count;
  CodedRow<Element>* const rows = band.coded_rows;
  for (std::uint32_t first = 0; first < count; first += rle_lanes) {
    CodedRow<Element>* const batch = rows + first;
    Element** const out_rows = band.rows + first;
    const int obtained = static_cast<int>(std::min<std::uint32_t>(rle_lanes, count - first));
    // Rows of no samples go one at a time.
    bool whole = obtained == rle_lanes && xsize > 0;
    for (int k = 0; k < obtained; ++k) whole = whole && !batch[k].fault.met();
    int expanded = 0;
    if (whole) {
      const Element* data[rle_lanes];
      std::int32_t kept[rle_lanes];
      for (int k = 0; k < rle_lanes; ++k) {
        data[k] = batch[k].data;
        kept[k] = batch[k].kept;
      }
      expanded = expand_rle_rows(data, kept, write ? out_rows : nullptr, xsize);
    }
    for (int k = expanded; k < obtained; ++k) {
      CodedRow<Element>& row = batch[k];
      Element* const out = write ? out_rows[k] : nullptr;
      if (row.fault.kind == Fault::bad_offset) {
        if (write) std::fill_n(out, xsize, Element{0});
      } else {
        const Fault coding = salvage_rle_row(row.data, row.kept, out, xsize);
        if (!row.fault.met()) row.fault = coding;
      }
    }
  }
  for (std::uint32_t c = 0; c < image.depth; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const CodedRow<Element>& row = rows[c * band.count + k];
      if (row.fault.met())
        note_fault(band, place_of(band, c, k), row.fault, row.fault.kind == Fault::short_read && row.fault.error != 0,
                   row.kept);
    }
  }
}

// After the first reading stopped at a row: the rows after it are 0, and of uncompressed data
// that row keeps no more samples than it gave.
template <typename Element>
void salvage_after_stop(Band<Element>& band) {
  const Image<Element>& image = *band.image;
  if (image.first.stop == no_place) return;
  for (std::uint32_t c = 0; c < image.depth; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const std::uint32_t place = place_of(band, c, k);
      Element* const row = band.rows[c * band.count + k];
      if (place > image.first.stop) std::fill_n(row, image.xsize, Element{0});
      if (place == image.first.stop && image.table == nullptr)
        std::fill(row + image.first.stop_kept, row + image.xsize, Element{0});
    }
  }
}

// Reads the band, and expands its coded rows into its rows.
template <typename Element>
void load_band(Band<Element>& band) {
  if (band.image->table == nullptr) {
    read_raw(band, true);
  } else {
    read_coded(band);
    expand_coded(band, true);
  }
  band.loaded = true;
}

// Packs the band's rows into its output bytes, the top row first, where it has any to pack.
template <typename Element>
void pack_band(Band<Element>& band) {
  const Image<Element>& image = *band.image;
  const std::int64_t row_bytes = image.sink->row_bytes();
  const Element* channels[4];
  for (std::uint32_t k = 0; !image.straight && row_bytes > 0 && k < band.count; ++k) {
    for (std::uint32_t c = 0; c < image.depth; ++c) channels[c] = band.rows[c * band.count + k];
    image.sink->pack(channels, band.packed + std::ptrdiff_t{band.count - 1 - k} * row_bytes);
  }
  band.packed_done = true;
}

// Counts the samples outside the range of each of the band's rows, where they are counted.
template <typename Element>
void count_outside(const Band<Element>& band) {
  const Image<Element>& image = *band.image;
  for (std::uint32_t k = 0; image.outside != nullptr && k < image.depth * band.count; ++k)
    image.outside[place_of(band, k / band.count, k % band.count)] =
        image.sink->samples_outside(band.rows[k], image.xsize);
}

// Makes a band ready to be written: loaded where it was not kept, salvaged, packed. Runs on
// a helper.
template <typename Element>
void prepare_band(void* context) {
  Band<Element>& band = *static_cast<Band<Element>*>(context);
  if (!band.loaded) load_band(band);
  salvage_after_stop(band);
  if (!band.packed_done) pack_band(band);
  __atomic_store_n(&band.done, true, __ATOMIC_RELEASE);
}

// The first reading, shared by the walkers, which take its tasks one at a time, the next one
// not taken yet each time. The first tasks load the bands that stay loaded (the bands written
// first, or every band), packing them where they may be; the rest read, and walk, pieces of
// the stored rows below those bands, pieces smaller than a band, so that a walker needs little
// memory of its own.
template <typename Element>
struct Walk {
  Band<Element>* bands;
  std::uint32_t band_tasks;
  std::uint32_t band_rows;
  std::uint32_t piece_rows;
  std::uint32_t end;  // the pieces cover the stored rows below this one
  std::uint32_t pieces;
  std::uint32_t next;  // the next task: read and written by several threads
};

// A walker, with a band that holds one piece, and what its pieces met.
template <typename Element>
struct Walker {
  Band<Element> piece;
  Walk<Element>* walk;
};

template <typename Element>
void walk_image(void* context) {
  Walker<Element>& walker = *static_cast<Walker<Element>*>(context);
  Walk<Element>& walk = *walker.walk;
  for (;;) {
    const std::uint32_t task = __atomic_fetch_add(&walk.next, 1, __ATOMIC_RELAXED);
    if (task >= walk.band_tasks + walk.pieces) break;
    if (task < walk.band_tasks) {
      Band<Element>& band = walk.bands[task];
      const Image<Element>& image = *band.image;
      place_band(band, task, walk.band_rows, image.ysize);
      // A band kept whole has no coded rows of its own: it reads them into its walker's.
      const bool borrows = image.table != nullptr && band.coded == nullptr;
      if (borrows) {
        band.coded = walker.piece.coded;
        band.coded_rows = walker.piece.coded_rows;
      }
      load_band(band);
      if (borrows) {
        band.coded = nullptr;
        band.coded_rows = nullptr;
      }
      count_outside(band);
      if (image.pack_early) pack_band(band);
    } else {
      Band<Element>& piece = walker.piece;
      place_band(piece, task - walk.band_tasks, walk.piece_rows, walk.end);
      if (piece.image->table == nullptr) {
        read_raw(piece, piece.image->outside != nullptr);
        count_outside(piece);
      } else {
        read_coded(piece);
        expand_coded(piece, false);
      }
    }
  }
}

// How many elements the coded rows of a band keep at most, of the bands of `band_rows` rows
// that cover the stored rows below `end`.
template <typename Element>
std::int64_t most_kept(const Image<Element>& image, std::uint32_t band_rows, std::uint32_t end) {
  std::int64_t most = 0;
  for (std::uint32_t index = 0; image.table != nullptr && index * band_rows < end; ++index) {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    place_of_band(index, band_rows, end, first, count);
    std::int64_t elements = 0;
    for (std::uint32_t c = 0; c < image.depth; ++c) {
      for (std::uint32_t y = first; y < first + count; ++y) {
        const std::uint32_t entry = image.first_entry + c * image.ysize + y;
        const std::int32_t count_of = image.table->byte_lengths[entry] / std::int32_t{sizeof(Element)};
        elements += std::clamp(count_of, 0, image.scratch_room);
      }
    }
    most = std::max(most, elements);
  }
  return most;
}

// Takes the blocks of a band of up to `band_rows` rows: with `samples` its samples, for a
// coded image room for `most_coded` elements of coded rows (none for -1), and `packed_bytes`
// of output bytes (none for 0).
template <typename Element>
void take_band(Band<Element>& band, Image<Element>& image, std::uint32_t band_rows, std::int64_t most_coded,
               bool samples, std::int64_t packed_bytes) {
  band = {};
  band.image = &image;
  const std::int64_t rows = std::int64_t{image.depth} * band_rows;
  if (samples) band.samples = static_cast<Element*>(alloc_or_fail(rows * image.xsize * std::int64_t{sizeof(Element)}));
  band.rows = static_cast<Element**>(alloc_or_fail(rows * std::int64_t{sizeof(Element*)}));
  if (image.table != nullptr && most_coded >= 0) {
    band.coded =
        static_cast<Element*>(alloc_or_fail(std::max<std::int64_t>(most_coded, 1) * std::int64_t{sizeof(Element)}));
    band.coded_rows = static_cast<CodedRow<Element>*>(alloc_or_fail(rows * std::int64_t{sizeof(CodedRow<Element>)}));
  }
  if (packed_bytes > 0) band.packed = static_cast<unsigned char*>(alloc_or_fail(packed_bytes));
}

template <typename Element>
void free_band(Band<Element>& band, bool packed) {
  std::free(band.samples);
  std::free(band.rows);
  std::free(band.coded);
  std::free(band.coded_rows);
  if (packed) std::free(band.packed);
}

// The furthest byte that a visited row needs.
template <typename Element>
std::int64_t furthest_byte(const Image<Element>& image) {
  const std::uint32_t rows = image.depth * image.ysize;
  if (image.table == nullptr)
    return image.data_start + (image.first_entry + std::int64_t{rows}) * image.xsize * std::int64_t{sizeof(Element)};
  std::int64_t furthest = 0;
  for (std::uint32_t place = 0; place < rows; ++place) {
    const std::int32_t offset = image.table->offsets[image.first_entry + place];
    const std::int32_t count = image.table->byte_lengths[image.first_entry + place] / std::int32_t{sizeof(Element)};
    if (offset >= 0 && count > 0) furthest = std::max(furthest, offset + bytes_of<Element>(count));
  }
  return furthest;
}

}  // namespace

template <typename Element>
int write_by_bands(Source& source, const ImageHeader& header, const RowTable* table, const ConversionOptions& options,
                   bool keep_all, AnymapSink<Element>& sink) {
  const std::int32_t xsize = header.xsize;
  const std::uint32_t ysize = header.ysize;
  const std::uint32_t depth = loaded_channels(header, options);
  const std::uint32_t rows = depth * ysize;
  const std::int64_t row_bytes = std::int64_t{xsize} * std::int64_t{sizeof(Element)};
  const std::int64_t samples_bytes = std::int64_t{rows} * row_bytes;
  // Coded rows may share their bytes, so a small file can claim an image far larger than
  // itself: one that the process could never hold is refused before a row is read.
  const std::int64_t held_bytes = std::int64_t{rows} * std::int64_t{sizeof(Element*)} + samples_bytes;
  if (table != nullptr && static_cast<std::uint64_t>(held_bytes) > process_memory_limit())
    pm_error("out of memory allocating %" PRId64 " bytes", held_bytes);

  const auto first_channel = static_cast<std::uint32_t>(std::max(options.selected_channel, 0));
  const bool counting = sink.range_can_be_contradicted();
  Image<Element> image{&source,
                       &header,
                       table,
                       &sink,
                       xsize,
                       ysize,
                       depth,
                       first_channel * ysize,
                       source.origin() + header_bytes,
                       2 * xsize + 2,
                       table != nullptr && sink.samples_are_bytes() && sink.row_bytes() > 0,
                       !counting && sink.row_bytes() > 0,
                       static_cast<std::uint8_t*>(alloc_or_fail(rows)),
                       counting ? static_cast<std::uint32_t*>(alloc_or_fail(std::int64_t{rows} * 4)) : nullptr,
                       false,
                       {}};
  image.straight = image.straight && image.pack_early;
  std::fill_n(image.faulty, rows, std::uint8_t{0});
  source.reach(furthest_byte(image));

  // Uncompressed data is sized by what the input holds of it: a header that claims more than
  // its file gives costs what it gives.
  std::int64_t present = samples_bytes;
  if (table == nullptr)
    present = std::clamp<std::int64_t>(source.known_end() - image.data_start - image.first_entry * row_bytes, 0,
                                       samples_bytes);
  // A coded file is walked before it is written, which only helpers make cheaper than keeping
  // it expanded; an input held in memory is not held twice. A coded image whose range can be
  // contradicted is expanded whole to be counted; uncompressed rows are counted as they are
  // read, and read again.
  const std::uint32_t writing_helpers = helpers_for(present);
  keep_all = keep_all || (table != nullptr && (counting || (writing_helpers == 0 && !source.in_memory())));
  // The helpers: one more than the writing takes, since nothing is written while the image
  // is read first. In hand at once: the band being written and one more band loaded ahead
  // than there are helpers, so that the writing seldom waits for one. The bands in hand take
  // at most about a quarter of the image's bytes of samples.
  const std::uint32_t helpers = writing_helpers > 0 ? writing_helpers + 1 : 0;
  const std::uint32_t most_slots = helpers + 2;
  const auto band_rows = whole_lanes(static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      std::min(band_bytes, present / (4 * most_slots)) / std::max<std::int64_t>(std::int64_t{depth} * row_bytes, 1), 1,
      std::max(ysize, 1u))));
  const std::uint32_t band_count = (ysize + band_rows - 1) / band_rows;
  const std::uint32_t slots = std::min(band_count, most_slots);
  const std::uint32_t bands_held = keep_all ? band_count : slots;
  const std::int64_t packed_bytes = std::int64_t{band_rows} * sink.most_row_bytes();
  const std::int64_t most_coded = most_kept(image, band_rows, ysize);
  auto* const bands =
      static_cast<Band<Element>*>(alloc_or_fail(std::int64_t{bands_held} * std::int64_t{sizeof(Band<Element>)}));
  // Packed bytes: each band's own where the bands are loaded again or expanded straight,
  // otherwise one block per slot, each band taking its slot's as it is packed.
  const bool own_packed = !keep_all || image.straight;
  auto* const packed_slots = static_cast<unsigned char**>(alloc_or_fail(std::int64_t{slots} * 8));
  for (std::uint32_t k = 0; k < bands_held; ++k)
    take_band(bands[k], image, band_rows, keep_all ? -1 : most_coded, !image.straight, own_packed ? packed_bytes : 0);
  for (std::uint32_t k = 0; k < slots; ++k)
    packed_slots[k] = own_packed ? bands[k].packed : static_cast<unsigned char*>(alloc_or_fail(packed_bytes));
  image.pack_early = image.pack_early && own_packed;

  Team team;
  team.start(helpers);
  {
    Walk<Element> walk{bands, bands_held, band_rows, whole_lanes(std::max(band_rows / 4, 1u)), 0, 0, 0};
    walk.end = ysize - std::min(ysize, bands_held * band_rows);
    walk.pieces = (walk.end + walk.piece_rows - 1) / walk.piece_rows;
    const std::uint32_t walkers = std::min(team.helpers() + 1, std::max(bands_held + walk.pieces, 1u));
    const std::int64_t piece_coded = most_kept(image, walk.piece_rows, walk.end);
    auto* const walking =
        static_cast<Walker<Element>*>(alloc_or_fail(std::int64_t{walkers} * std::int64_t{sizeof(Walker<Element>)}));
    for (std::uint32_t k = 0; k < walkers; ++k) {
      walking[k].walk = &walk;
      take_band(walking[k].piece, image, keep_all ? band_rows : walk.piece_rows, keep_all ? most_coded : piece_coded,
                table == nullptr && !keep_all, 0);
    }
    for (std::uint32_t k = 1; k < walkers; ++k) team.post({walk_image<Element>, &walking[k]});
    walk_image<Element>(&walking[0]);
    team.wait();
    for (std::uint32_t k = 0; k < walkers; ++k) {
      image.first.merge(walking[k].piece.met);
      free_band(walking[k].piece, true);
    }
    std::free(walking);
  }
  for (std::uint32_t k = 0; k < bands_held; ++k) {
    image.first.merge(bands[k].met);
    bands[k].met = {};
  }
  image.read_once = true;
  source.check_unchanged();

  const Outcome& first = image.first;
  std::uint32_t incomplete = 0;
  if (first.fault_place != no_place) {
    if (!options.partial) first.fault.end_run();
    for (std::uint32_t place = 0; place < std::min(first.stop, rows); ++place) incomplete += image.faulty[place];
    if (first.stop != no_place) incomplete += rows - first.stop;
    // Told whatever -quiet says: the image that follows is not the whole picture.
    char text[256];
    first.fault.describe(text, sizeof text);
    pm_warning("%s", text);
    pm_warning("%" PRIu32 " of %" PRIu32 " rows incomplete; their missing samples are written as 0", incomplete, rows);
  }
  std::uint64_t outside = 0;
  if (counting) {
    for (std::uint32_t place = 0; place < rows && place <= first.stop; ++place) outside += image.outside[place];
    if (first.stop < rows) {
      const Element zero{0};
      outside += std::uint64_t{rows - first.stop - 1} * sink.samples_outside(&zero, 1) * std::uint64_t(xsize);
    }
  }
  sink.start(outside);

  // The bands written first are loaded by now, and every band where all are kept. The helpers
  // make each ready a few bands ahead while this thread writes them in order.
  const std::int64_t write_bytes = sink.row_bytes();
  for (std::uint32_t k = 0; k < bands_held; ++k)
    if (first.stop != no_place) bands[k].packed_done = false;
  const auto band_at = [&](std::uint32_t index) -> Band<Element>& { return bands[keep_all ? index : index % slots]; };
  const auto post_band = [&](std::uint32_t index) {
    Band<Element>& band = band_at(index);
    if (!keep_all && index >= slots) place_band(band, index, band_rows, ysize);
    if (!own_packed) band.packed = packed_slots[index % slots];
    band.done = false;
    team.post({prepare_band<Element>, &band});
  };
  for (std::uint32_t index = 0; index < slots; ++index) post_band(index);
  for (std::uint32_t index = 0; index < band_count; ++index) {
    Band<Element>& band = band_at(index);
    team.wait_for(band.done);
    if (band.met.fault_place != no_place) {
      source.check_unchanged();
      band.met.fault.end_run();
    }
    if (index + 1 == band_count && !keep_all && band_count > slots) source.check_unchanged();
    if (write_bytes > 0) {
      sink.write(band.packed, std::int64_t{band.count} * write_bytes, band.count);
    } else {
      const Element* channels[4];
      for (std::uint32_t k = band.count; k-- > 0;) {
        for (std::uint32_t c = 0; c < depth; ++c) channels[c] = band.rows[c * band.count + k];
        sink.write_row(channels);
      }
    }
    if (index + slots < band_count) post_band(index + slots);
  }
  team.finish();
  for (std::uint32_t k = 0; k < bands_held; ++k) free_band(bands[k], own_packed);
  for (std::uint32_t k = 0; !own_packed && k < slots; ++k) std::free(packed_slots[k]);
  std::free(packed_slots);
  std::free(bands);
  std::free(image.faulty);
  std::free(image.outside);
  return incomplete != 0 ? 2 : 0;
}

template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&, bool,
                            AnymapSink<std::uint8_t>&);
template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&, bool,
                            AnymapSink<Sample>&);

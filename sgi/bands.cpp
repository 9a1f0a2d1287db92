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

constexpr std::uint32_t no_row = UINT32_MAX;

// A band aims at this many bytes of samples.
constexpr std::int64_t band_bytes = std::int64_t{1} << 20;

#ifdef SGI2ANYMAP_HELPERS_AT_ANY_SIZE
// The fuzz targets' build: two helpers write every image (and one more reads it the first
// time), whatever the processors, so that fuzzing reaches them.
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
  std::uint32_t fault_row = no_row;
  Fault fault;
  std::uint32_t stop = no_row;
  std::int32_t stop_read = 0;

  void take(std::uint32_t row_index, const Fault& found, bool stops, std::int32_t read) {
    if (row_index < fault_row) {
      fault_row = row_index;
      fault = found;
    }
    if (stops && row_index < stop) {
      stop = row_index;
      stop_read = read;
    }
  }

  void merge(const Outcome& other) {
    if (other.fault_row != no_row) take(other.fault_row, other.fault, false, 0);
    if (other.stop < stop) {
      stop = other.stop;
      stop_read = other.stop_read;
    }
  }
};

// A coded row read: its elements, how many of them are in hand, and what reading it met.
template <typename Element>
struct CodedRow {
  const Element* data;
  std::int32_t elements;
  Fault fault;
};

// What every band of one image shares.
template <typename Element>
struct Image {
  Source* source;
  const RowTable* table;  // nullptr for uncompressed data
  AnymapSink<Element>* sink;
  std::int32_t xsize;
  std::uint32_t ysize;
  std::uint32_t depth;
  std::uint32_t first_entry;  // the table entry, or the stored row, of the first visited row
  std::int64_t data_start;    // where uncompressed data starts
  // The most elements of a coded row read: 2 * xsize + 2, more than salvage_rle_row takes.
  std::int32_t most_elements;
  bool expands_into_output;  // coded rows expanded into the packed bytes, which are their samples
  bool pack_early;           // rows may be packed while the image is read the first time
  std::uint8_t* faulty;      // by row index: whether the first reading met a fault there
  std::uint32_t* outside;    // by row index, the samples outside the range; nullptr when not counted
  bool first_reading_done;   // and `first_reading` tells what it met
  Outcome first_reading;
};

// The stored rows `first` up to `first + count` of the visited channels from `channel` on,
// `channels` of them (every one, for a band that is written): channel c's row `first + k` at
// rows[(c - channel) * count + k], so that rows side by side are rows of one channel, whose
// coded lengths are alike. Its samples are in `samples` or, expanded into the output, in `packed`,
// the top row first; a band that only checks coded rows has neither. `outcome` is what loading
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
  std::uint32_t channel;
  std::uint32_t channels;
  std::uint32_t first;
  std::uint32_t count;
  Outcome outcome;
  bool loaded;
  bool packed_done;
  bool done;  // ready to be written: set by a helper, read by the writing thread
};

// Places a band on the stored rows `first` up to `first + count` of `channels` channels from
// `channel` on, and its rows where it holds them.
template <typename Element>
void place_rows(Band<Element>& band, std::uint32_t channel, std::uint32_t channels, std::uint32_t first,
                std::uint32_t count) {
  const Image<Element>& image = *band.image;
  band.channel = channel;
  band.channels = channels;
  band.first = first;
  band.count = count;
  band.loaded = false;
  band.packed_done = false;
  if (band.samples != nullptr) {
    for (std::uint32_t k = 0; k < channels * count; ++k) band.rows[k] = band.samples + std::ptrdiff_t{image.xsize} * k;
  } else if constexpr (sizeof(Element) == 1) {
    for (std::uint32_t k = 0; band.packed != nullptr && k < count; ++k)
      band.rows[k] = band.packed + std::ptrdiff_t{count - 1 - k} * image.xsize;
  }
}

// Places band `index` of the bands of `band_rows` rows on every channel, in the order bands are
// written: the top band first, the bottom one short when the rows do not divide evenly.
template <typename Element>
void place_band(Band<Element>& band, std::uint32_t index, std::uint32_t band_rows) {
  const std::uint32_t top = band.image->ysize - index * band_rows;
  const std::uint32_t first = top > band_rows ? top - band_rows : 0;
  place_rows(band, 0, band.image->depth, first, top - first);
}

template <typename Element>
std::uint32_t row_index_of(const Band<Element>& band, std::uint32_t c, std::uint32_t k) {
  return c * band.image->ysize + band.first + k;
}

// Takes note of a fault met at `row_index`: in the first reading every one, after it those that
// the first reading did not meet, which end the run.
template <typename Element>
void note_fault(Band<Element>& band, std::uint32_t row_index, const Fault& fault, bool stops, std::int32_t read) {
  Image<Element>& image = *band.image;
  if (!image.first_reading_done) {
    image.faulty[row_index] = 1;
    band.outcome.take(row_index, fault, stops, read);
  } else if (row_index < image.first_reading.stop && image.faulty[row_index] == 0) {
    band.outcome.take(row_index, fault, false, 0);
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
  for (std::uint32_t i = 0; i < band.channels; ++i) {
    Element* const into = band.rows[i * band.count];
    const std::uint32_t row_index = row_index_of(band, band.channel + i, 0);
    const std::int64_t offset = image.data_start + (image.first_entry + std::int64_t{row_index}) * row_bytes;
    const std::uint8_t* const held = image.source->view(offset, band.count * row_bytes);
    if (held != nullptr && (sizeof(Element) == 1 || !samples)) {
      for (std::uint32_t k = 0; sizeof(Element) == 1 && k < band.count; ++k)
        band.rows[i * band.count + k] = reinterpret_cast<Element*>(const_cast<std::uint8_t*>(held + k * row_bytes));
      continue;
    }
    std::int64_t got = 0;
    const Fault fault = image.source->read(offset, into, band.count * row_bytes, got);
    const std::int64_t whole = got / std::int64_t{sizeof(Element)};
    if (samples) to_host_order(into, whole);
    if (!fault) continue;
    std::fill(into + whole, into + std::int64_t{band.count} * image.xsize, Element{0});
    const auto ended_in = static_cast<std::uint32_t>(whole / image.xsize);
    for (std::uint32_t k = ended_in; k < band.count; ++k)
      note_fault(band, row_index + k, fault, true,
                 k == ended_in ? static_cast<std::int32_t>(whole - std::int64_t{ended_in} * image.xsize) : 0);
  }
}

// Reads the band's coded rows, as few reads as there are runs of rows stored one right after
// another, each row's elements to read into `coded`. A row longer than that is read no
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
    for (std::uint32_t i = run_first; fault && i < run_end; ++i) {
      const std::int64_t from = (rows[i].data - run_into) * std::int64_t{sizeof(Element)};
      const std::int64_t whole =
          std::clamp<std::int64_t>((got - from) / std::int64_t{sizeof(Element)}, 0, rows[i].elements);
      if (whole < rows[i].elements) rows[i] = {rows[i].data, static_cast<std::int32_t>(whole), fault};
    }
    run_bytes = 0;
  };
  const std::int64_t known_end = source.known_end();
  for (std::uint32_t c = band.channel; c < band.channel + band.channels; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const std::uint32_t i = (c - band.channel) * band.count + k;
      const std::uint32_t entry = image.first_entry + row_index_of(band, c, k);
      const std::int32_t offset = image.table->offsets[entry];
      const std::int32_t count = image.table->byte_lengths[entry] / std::int32_t{sizeof(Element)};
      const std::int32_t to_read = std::clamp(count, 0, image.most_elements);
      CodedRow<Element>& row = band.coded_rows[i];
      row = {band.coded + used, offset < 0 ? 0 : to_read, {}};
      if (offset < 0) {
        row.fault = {Fault::bad_offset, 0, offset};
        continue;
      }
      // The table's offsets count from the image's first byte.
      const std::int64_t at = source.origin() + offset;
      if (count > 0 && at + bytes_of<Element>(count) > known_end)
        row.fault = {Fault::short_read, source.error_at_end()};
      if (to_read == 0) continue;
      if (run_bytes == 0 || at != run_offset + run_bytes) {
        read_run();
        run_offset = at;
        run_into = band.coded + used;
        run_first = i;
      }
      run_bytes += bytes_of<Element>(to_read);
      run_end = i + 1;
      used += to_read;
      // What a row drops ends the run.
      if (to_read < count) read_run();
    }
  }
  read_run();
  to_host_order(band.coded, used);
  // After the first reading the row it stopped at keeps no more than the first reading read.
  if (image.first_reading_done && image.first_reading.stop != no_row) {
    for (std::uint32_t c = band.channel; c < band.channel + band.channels; ++c)
      for (std::uint32_t k = 0; k < band.count; ++k)
        if (row_index_of(band, c, k) == image.first_reading.stop) {
          CodedRow<Element>& row = band.coded_rows[(c - band.channel) * band.count + k];
          row.elements = std::min(row.elements, image.first_reading.stop_read);
        }
  }
}

// Expands the band's coded rows into its rows, or with `write` false only walks them, and
// takes note of what each met: four rows read whole side by side, the others one at a time.
template <typename Element>
void expand_coded(Band<Element>& band, bool write) {
  const Image<Element>& image = *band.image;
  const std::int32_t xsize = image.xsize;
  const std::uint32_t count = band.channels * band.count;
  CodedRow<Element>* const rows = band.coded_rows;
  for (std::uint32_t first = 0; first < count; first += rle_lanes) {
    CodedRow<Element>* const batch = rows + first;
    Element** const out_rows = band.rows + first;
    const int obtained = static_cast<int>(std::min<std::uint32_t>(rle_lanes, count - first));
    // Rows of no samples go one at a time.
    bool whole = obtained == rle_lanes && xsize > 0;
    for (int k = 0; k < obtained; ++k) whole = whole && !batch[k].fault;
    int expanded = 0;
    if (whole) {
      const Element* data[rle_lanes];
      std::int32_t elements[rle_lanes];
      for (int k = 0; k < rle_lanes; ++k) {
        data[k] = batch[k].data;
        elements[k] = batch[k].elements;
      }
      expanded = expand_rle_rows(data, elements, write ? out_rows : nullptr, xsize);
    }
    for (int k = expanded; k < obtained; ++k) {
      CodedRow<Element>& row = batch[k];
      Element* const out = write ? out_rows[k] : nullptr;
      if (row.fault.kind == Fault::bad_offset) {
        if (write) std::fill_n(out, xsize, Element{0});
      } else {
        const Fault coding = salvage_rle_row(row.data, row.elements, out, xsize);
        if (!row.fault) row.fault = coding;
      }
    }
  }
  for (std::uint32_t c = band.channel; c < band.channel + band.channels; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const CodedRow<Element>& row = rows[(c - band.channel) * band.count + k];
      if (row.fault)
        note_fault(band, row_index_of(band, c, k), row.fault,
                   row.fault.kind == Fault::short_read && row.fault.error != 0, row.elements);
    }
  }
}

// After the first reading stopped at a row: the rows after it are 0, and of uncompressed data
// that row keeps no more samples than it gave.
template <typename Element>
void salvage_after_stop(Band<Element>& band) {
  const Image<Element>& image = *band.image;
  if (image.first_reading.stop == no_row) return;
  for (std::uint32_t c = 0; c < image.depth; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const std::uint32_t row_index = row_index_of(band, c, k);
      Element* const row = band.rows[c * band.count + k];
      if (row_index > image.first_reading.stop) std::fill_n(row, image.xsize, Element{0});
      if (row_index == image.first_reading.stop && image.table == nullptr)
        std::fill(row + image.first_reading.stop_read, row + image.xsize, Element{0});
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
  for (std::uint32_t k = 0; !image.expands_into_output && row_bytes > 0 && k < band.count; ++k) {
    for (std::uint32_t c = 0; c < image.depth; ++c) channels[c] = band.rows[c * band.count + k];
    image.sink->pack(channels, band.packed + std::ptrdiff_t{band.count - 1 - k} * row_bytes);
  }
  band.packed_done = true;
}

// Counts the samples outside the range of each of the band's rows, where they are counted.
template <typename Element>
void count_outside(const Band<Element>& band) {
  const Image<Element>& image = *band.image;
  for (std::uint32_t k = 0; image.outside != nullptr && k < band.channels * band.count; ++k)
    image.outside[row_index_of(band, band.channel + k / band.count, k % band.count)] =
        image.sink->samples_outside(band.rows[k], image.xsize);
}

// What the rows of a placed band take: the furthest byte they need, and the most elements
// their coded rows keep.
struct RowsTake {
  std::int64_t furthest;
  std::int64_t elements;
};

template <typename Element>
RowsTake measure_rows(const Band<Element>& band) {
  const Image<Element>& image = *band.image;
  const std::int64_t row_bytes = std::int64_t{image.xsize} * std::int64_t{sizeof(Element)};
  std::int64_t furthest = 0;
  std::int64_t elements = 0;
  for (std::uint32_t c = band.channel; c < band.channel + band.channels; ++c) {
    for (std::uint32_t k = 0; k < band.count; ++k) {
      const std::uint32_t entry = image.first_entry + row_index_of(band, c, k);
      if (image.table == nullptr) {
        furthest = std::max(furthest, image.data_start + (entry + std::int64_t{1}) * row_bytes);
        continue;
      }
      const std::int32_t offset = image.table->offsets[entry];
      const std::int32_t count = image.table->byte_lengths[entry] / std::int32_t{sizeof(Element)};
      if (offset >= 0 && count > 0)
        furthest = std::max(furthest, image.source->origin() + offset + bytes_of<Element>(count));
      elements += std::clamp(count, 0, image.most_elements);
    }
  }
  return {furthest, elements};
}

// Makes a band ready to be written: loaded where the first reading did not load it, salvaged,
// packed. Runs on a helper.
template <typename Element>
void prepare_band(void* context) {
  Band<Element>& band = *static_cast<Band<Element>*>(context);
  if (!band.loaded) load_band(band);
  salvage_after_stop(band);
  if (!band.packed_done) pack_band(band);
  __atomic_store_n(&band.done, true, __ATOMIC_RELEASE);
}

template <typename Element>
struct FirstReader;

// The first reading, shared by its readers, which take its tasks one at a time, the next one
// not taken yet each time. The first tasks load the bands written first, packing them where
// they may be; the rest read, and walk or expand, pieces of the stored rows below those bands,
// each of one channel and smaller than a band, so that a reader needs little memory of its
// own, in the order in which their bytes end on file: an input read forward brings them whole
// one after another, and `arriving` reads them as they come (read_arrived).
template <typename Element>
struct FirstReading {
  Band<Element>* bands;
  std::uint32_t band_tasks;
  std::uint32_t band_rows;
  std::uint32_t piece_rows;
  std::uint32_t end;             // the pieces cover the stored rows below this one
  std::uint32_t channel_pieces;  // the pieces of each channel (place_piece)
  std::uint32_t pieces;
  std::int64_t* ends;    // by piece, the furthest byte it needs
  std::uint32_t* order;  // the pieces by their ends
  // The next band and the next piece in order to take: read and written by several threads.
  std::uint32_t next_band;
  std::uint32_t next_piece;
  // While the input is read forward: the pieces before `arrived` in order have arrived whole,
  // and `arriving`, a reader of its own, reads them on `team`; `reading_arrived` tells that it
  // has been posted and is not done. The thread that reads forward writes `arrived` and sets
  // `reading_arrived`, which that reader reads and clears.
  std::uint32_t arrived;
  FirstReader<Element>* arriving;
  Team* team;
  bool reading_arrived;
};

// A reader, with a band that holds one piece, and what its pieces met.
template <typename Element>
struct FirstReader {
  Band<Element> piece;
  FirstReading<Element>* reading;
};

template <typename Element>
void place_piece(Band<Element>& piece, const FirstReading<Element>& reading, std::uint32_t index) {
  const std::uint32_t first = index % reading.channel_pieces * reading.piece_rows;
  place_rows(piece, index / reading.channel_pieces, 1, first, std::min(reading.piece_rows, reading.end - first));
}

// Reads a placed piece, and walks or expands its coded rows: samples only where they are
// counted.
template <typename Element>
void read_piece(Band<Element>& piece) {
  const bool counted = piece.image->outside != nullptr;
  if (piece.image->table == nullptr) {
    read_raw(piece, counted);
  } else {
    read_coded(piece);
    expand_coded(piece, counted);
  }
  count_outside(piece);
}

template <typename Element>
void read_first_time(void* context) {
  FirstReader<Element>& reader = *static_cast<FirstReader<Element>*>(context);
  FirstReading<Element>& reading = *reader.reading;
  for (std::uint32_t task; (task = __atomic_fetch_add(&reading.next_band, 1, __ATOMIC_RELAXED)) < reading.band_tasks;) {
    Band<Element>& band = reading.bands[task];
    const Image<Element>& image = *band.image;
    place_band(band, task, reading.band_rows);
    load_band(band);
    count_outside(band);
    if (image.pack_early) pack_band(band);
  }
  for (std::uint32_t task; (task = __atomic_fetch_add(&reading.next_piece, 1, __ATOMIC_RELAXED)) < reading.pieces;) {
    place_piece(reader.piece, reading, reading.order[task]);
    read_piece(reader.piece);
  }
}

// Reads, while the input is read forward, the pieces that have arrived whole, in order, while
// their bytes are fresh in the processor's caches: on a helper (on the reading thread where
// the team has none), posted again each time more have arrived and it is done with those
// before. Once the forward read has ended the readers take the rest, side by side with it.
template <typename Element>
void read_arrived(void* context) {
  FirstReading<Element>& reading = *static_cast<FirstReading<Element>*>(context);
  Band<Element>& piece = reading.arriving->piece;
  for (std::uint32_t task = __atomic_load_n(&reading.next_piece, __ATOMIC_RELAXED);
       task < __atomic_load_n(&reading.arrived, __ATOMIC_ACQUIRE);) {
    if (!__atomic_compare_exchange_n(&reading.next_piece, &task, task + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      continue;
    place_piece(piece, reading, reading.order[task]);
    read_piece(piece);
    task = __atomic_load_n(&reading.next_piece, __ATOMIC_RELAXED);
  }
  __atomic_store_n(&reading.reading_arrived, false, __ATOMIC_RELEASE);
}

// After each read forward: tells which pieces have arrived, and posts read_arrived for them.
template <typename Element>
void tell_arrived(void* context) {
  FirstReading<Element>& reading = *static_cast<FirstReading<Element>*>(context);
  const std::int64_t held = reading.arriving->piece.image->source->held();
  const std::uint32_t before = __atomic_load_n(&reading.arrived, __ATOMIC_RELAXED);
  std::uint32_t arrived = before;
  while (arrived < reading.pieces && reading.ends[reading.order[arrived]] <= held) ++arrived;
  if (arrived == before) return;
  __atomic_store_n(&reading.arrived, arrived, __ATOMIC_RELEASE);
  if (__atomic_load_n(&reading.reading_arrived, __ATOMIC_ACQUIRE)) return;
  __atomic_store_n(&reading.reading_arrived, true, __ATOMIC_RELAXED);
  reading.team->post({read_arrived<Element>, &reading});
}

// Takes the blocks of a band of up to `rows` rows: with `samples` their samples, for a coded
// image room for `most_coded` elements of coded rows, and `packed_bytes` of output bytes (none
// for 0).
template <typename Element>
void take_band(Band<Element>& band, Image<Element>& image, std::int64_t rows, std::int64_t most_coded, bool samples,
               std::int64_t packed_bytes) {
  band = {};
  band.image = &image;
  if (samples) band.samples = static_cast<Element*>(alloc_or_fail(rows * image.xsize * std::int64_t{sizeof(Element)}));
  band.rows = static_cast<Element**>(alloc_or_fail(rows * std::int64_t{sizeof(Element*)}));
  if (image.table != nullptr) {
    band.coded =
        static_cast<Element*>(alloc_or_fail(std::max<std::int64_t>(most_coded, 1) * std::int64_t{sizeof(Element)}));
    band.coded_rows = static_cast<CodedRow<Element>*>(alloc_or_fail(rows * std::int64_t{sizeof(CodedRow<Element>)}));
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

}  // namespace

template <typename Element>
int write_by_bands(Source& source, const ImageHeader& header, const RowTable* table, const ConversionOptions& options,
                   AnymapSink<Element>& sink) {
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
  image.expands_into_output = image.expands_into_output && image.pack_early;
  std::fill_n(image.faulty, rows, std::uint8_t{0});
  // A band placed on one part of the image after another, to size the blocks.
  Band<Element> placed{};
  placed.image = &image;
  place_rows(placed, 0, depth, 0, ysize);
  const std::int64_t furthest = measure_rows(placed).furthest;

  // Uncompressed data is sized by what the input holds of it: a header that claims more than
  // its file gives costs what it gives.
  std::int64_t present = samples_bytes;
  if (table == nullptr) {
    source.reach(furthest);
    present = std::clamp<std::int64_t>(source.known_end() - image.data_start - image.first_entry * row_bytes, 0,
                                       samples_bytes);
  }
  // The first reading walks coded rows, and expands them only where their samples are
  // counted; the bands are loaded again as they are written, with helpers or without: holding
  // the image expanded costs the first writes to that much fresh memory, more than expanding
  // it again.
  const std::uint32_t writing_helpers = helpers_for(present);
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
  const std::int64_t packed_bytes = std::int64_t{band_rows} * sink.most_row_bytes();
  std::int64_t most_coded = 0;
  for (std::uint32_t index = 0; index < band_count; ++index) {
    place_band(placed, index, band_rows);
    most_coded = std::max(most_coded, measure_rows(placed).elements);
  }
  auto* const bands =
      static_cast<Band<Element>*>(alloc_or_fail(std::int64_t{slots} * std::int64_t{sizeof(Band<Element>)}));
  for (std::uint32_t k = 0; k < slots; ++k)
    take_band(bands[k], image, std::int64_t{depth} * band_rows, most_coded, !image.expands_into_output, packed_bytes);

  Team team;
  team.start(helpers);
  {
    FirstReading<Element> reading{};
    reading.bands = bands;
    reading.band_tasks = slots;
    reading.band_rows = band_rows;
    // A piece holds about as many rows as a quarter of a band.
    reading.piece_rows = whole_lanes(std::max(band_rows * depth / 4, 1u));
    reading.end = ysize - std::min(ysize, slots * band_rows);
    reading.channel_pieces = (reading.end + reading.piece_rows - 1) / reading.piece_rows;
    reading.pieces = reading.channel_pieces * depth;
    const std::uint32_t reader_count = std::min(helpers + 1, std::max(slots + reading.pieces, 1u));
    // Read forward with helpers, the pieces that arrive are read by a reader of its own.
    const std::uint32_t scratch = reader_count + (source.arriving() && helpers > 0 ? 1 : 0);
    reading.ends = static_cast<std::int64_t*>(alloc_or_fail(std::int64_t{reading.pieces} * 8));
    reading.order = static_cast<std::uint32_t*>(alloc_or_fail(std::int64_t{reading.pieces} * 4));
    std::int64_t piece_coded = 0;
    for (std::uint32_t index = 0; index < reading.pieces; ++index) {
      place_piece(placed, reading, index);
      const RowsTake take = measure_rows(placed);
      reading.ends[index] = take.furthest;
      piece_coded = std::max(piece_coded, take.elements);
      reading.order[index] = index;
    }
    std::sort(reading.order, reading.order + reading.pieces, [&](std::uint32_t a, std::uint32_t b) {
      return reading.ends[a] < reading.ends[b] || (reading.ends[a] == reading.ends[b] && a < b);
    });
    auto* const readers = static_cast<FirstReader<Element>*>(
        alloc_or_fail(std::int64_t{scratch} * std::int64_t{sizeof(FirstReader<Element>)}));
    for (std::uint32_t k = 0; k < scratch; ++k) {
      readers[k].reading = &reading;
      take_band(readers[k].piece, image, reading.piece_rows, piece_coded, table == nullptr || counting, 0);
    }
    reading.arriving = &readers[scratch - 1];
    reading.team = &team;
    source.reach(furthest, &team, {tell_arrived<Element>, &reading});
    for (std::uint32_t k = 1; k < reader_count; ++k) team.post({read_first_time<Element>, &readers[k]});
    read_first_time<Element>(&readers[0]);
    team.wait();
    for (std::uint32_t k = 0; k < scratch; ++k) {
      image.first_reading.merge(readers[k].piece.outcome);
      free_band(readers[k].piece);
    }
    std::free(readers);
    std::free(reading.ends);
    std::free(reading.order);
  }
  for (std::uint32_t k = 0; k < slots; ++k) {
    image.first_reading.merge(bands[k].outcome);
    bands[k].outcome = {};
  }
  image.first_reading_done = true;
  source.check_unchanged();

  const Outcome& first = image.first_reading;
  std::uint32_t incomplete = 0;
  if (first.fault_row != no_row) {
    if (!options.partial) first.fault.end_run();
    for (std::uint32_t row_index = 0; row_index < std::min(first.stop, rows); ++row_index)
      incomplete += image.faulty[row_index];
    if (first.stop != no_row) incomplete += rows - first.stop;
    // Told whatever -quiet says: the image that follows is not the whole picture.
    first.fault.warn();
    pm_warning("%" PRIu32 " of %" PRIu32 " rows incomplete; their missing samples are written as 0", incomplete, rows);
  }
  std::uint64_t outside = 0;
  if (counting) {
    for (std::uint32_t row_index = 0; row_index < rows && row_index <= first.stop; ++row_index)
      outside += image.outside[row_index];
    if (first.stop < rows) {
      const Element zero{0};
      outside += std::uint64_t{rows - first.stop - 1} * sink.samples_outside(&zero, 1) * std::uint64_t(xsize);
    }
  }
  sink.start(outside);

  // The bands written first are loaded by now. The helpers make each ready a few bands ahead
  // while this thread writes them in order.
  const std::int64_t write_bytes = sink.row_bytes();
  // Rows after the stop are 0, which the bands packed in the first reading did not know.
  for (std::uint32_t k = 0; first.stop != no_row && k < slots; ++k) bands[k].packed_done = false;
  const auto post_band = [&](std::uint32_t index) {
    Band<Element>& band = bands[index % slots];
    if (index >= slots) place_band(band, index, band_rows);
    band.done = false;
    team.post({prepare_band<Element>, &band});
  };
  for (std::uint32_t index = 0; index < slots; ++index) post_band(index);
  for (std::uint32_t index = 0; index < band_count; ++index) {
    Band<Element>& band = bands[index % slots];
    team.wait_for(band.done);
    if (band.outcome.fault_row != no_row) {
      source.check_unchanged();
      band.outcome.fault.end_run();
    }
    if (index + 1 == band_count && band_count > slots) source.check_unchanged();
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
  for (std::uint32_t k = 0; k < slots; ++k) free_band(bands[k]);
  std::free(bands);
  std::free(image.faulty);
  std::free(image.outside);
  return incomplete != 0 ? 2 : 0;
}

template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&,
                            AnymapSink<std::uint8_t>&);
template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&,
                            AnymapSink<Sample>&);

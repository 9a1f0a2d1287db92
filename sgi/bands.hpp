// The image read from its source and written a band of rows at a time, in output order.
//
// Uncompressed data starts at byte 512: channel after channel, within a channel stored row 0
// first, within a row xsize samples of bpc bytes. Coded rows lie where the row table says,
// byte_length bytes each: byte_length elements for bpc 1, byte_length / 2 for bpc 2. The rows
// visited are those of the channels that loaded_channels gives; a row's place among them is
// its channel's index among them times ysize plus its stored row, the order in which faults
// are taken.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "sgi/source.hpp"

// Where the bands go. `Element` is std::uint8_t for 1-byte samples, Sample for 2-byte ones.
template <typename Element>
class BandSink {
 public:
  // The bytes of one packed row, fixed once start has run; 0 when rows go out one at a time
  // through write_row.
  virtual std::int64_t row_bytes() const = 0;
  // The most that row_bytes can come to.
  virtual std::int64_t most_row_bytes() const = 0;
  // Whether a packed row is the row's samples byte for byte (one channel of bytes).
  virtual bool samples_are_bytes() const = 0;
  // Whether some sample can lie outside the header's range: then every row is counted before
  // start, and start is told the count.
  virtual bool range_can_be_contradicted() const = 0;
  // How many of a row's `xsize` samples lie outside the header's range. Any thread.
  virtual std::uint32_t samples_outside(const Element* row, std::int32_t xsize) const = 0;
  // Once, after every visited row has been read once and before any band is written, with the
  // count of samples outside the range (0 when it cannot be contradicted).
  virtual void start(std::uint64_t outside) = 0;
  // Packs one row, given the row's samples of each loaded channel, into row_bytes at `into`.
  // Any thread, several at once; before start only where the range cannot be contradicted.
  virtual void pack(const Element* const* channels, unsigned char* into) const = 0;
  // Writes `rows` packed rows, `size` bytes, the top one first.
  virtual void write(const unsigned char* bytes, std::int64_t size, std::uint32_t rows) = 0;
  // Writes one row of samples, given as to pack.
  virtual void write_row(const Element* const* channels) = 0;

 protected:
  ~BandSink() = default;
};

// Writes the image of `header` (`table` for coded rows, nullptr for uncompressed data) from
// `source` to `sink`, the top row first.
//
// First every visited row is read once, on helpers where they start (raw rows: present;
// coded ones: walked, or expanded where the bands stay), and the bands written first are
// loaded on the way. Nothing is written before it ends: without options.partial the first
// fault in row order ends the run, and with it the run goes on, printing the first fault and
// how many rows are incomplete before anything else. A row that meets a fault keeps what it
// gave: raw, its whole samples read; coded, its expansion from its whole elements read, up to
// the first fault of its coding (none for an offset that cannot be reached). A read that
// fails, and for raw data the end of the data, stops the reading there: later rows are 0.
//
// Then each band is loaded again where it was not kept, expanded, salvaged as above, packed
// and written. The bands are kept from the first reading where `keep_all` asks (the output is
// the input file itself) and where loading them again would cost more than holding them (a
// coded image without helpers, a range that can be contradicted). A file that changed by
// the time its last row has been read, and a read that fails the second time only, end the
// run. Returns 0, or 2 under options.partial for an image its input could not give whole.
template <typename Element>
int write_by_bands(Source& source, const ImageHeader& header, const RowTable* table, const ConversionOptions& options,
                   bool keep_all, BandSink<Element>& sink);

extern template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&, bool,
                                   BandSink<std::uint8_t>&);
extern template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&, bool,
                                   BandSink<Sample>&);

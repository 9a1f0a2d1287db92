// The image read from its source and written a band of rows at a time, in output order.
//
// Uncompressed data starts at the image's byte 512: channel after channel, within a channel
// stored row 0 first, within a row xsize samples of bpc bytes. Coded rows lie where the row
// table says, counted from the image's first byte, byte_length bytes each: byte_length elements for bpc 1, byte_length
// / 2 for bpc 2. The rows visited are those of the channels that loaded_channels gives; a row's index among them is its
// channel's index among them times ysize plus its stored row, the order in which faults are taken.
#pragma once

#include <cstdint>

#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "sgi/source.hpp"

template <typename Element>
class AnymapSink;  // anymap/emit.hpp

// Helpers work for images of this many bytes of samples (loaded channels, rows and samples)
// or more: below, starting them costs more than they give.
constexpr std::int64_t large_image = std::int64_t{16} << 20;

// Writes the image of `header` (`table` for coded rows, nullptr for uncompressed data) from
// `source` to `sink`, the top row first.
//
// First every visited row is read once, on helpers where they start (raw rows: present; coded
// ones: walked, or expanded where their samples are counted), those of an input read forward as
// they arrive, and the bands written first are loaded on the way. Nothing is written before it
// ends: without options.partial the first fault in row order ends the run, and with it the run
// goes on, printing the first fault and how many rows are incomplete before anything else. A row
// that meets a fault keeps what it gave: raw, its whole samples read; coded, its expansion from
// its whole elements read, up to the first fault of its coding (none for an offset that cannot
// be reached). A read that fails, and for raw data the end of the data, stops the reading there:
// later rows are 0.
//
// Then each band is loaded again where the first reading did not load it, expanded, salvaged as
// above, packed and written, a few bands at a time. A file that changed by the time its last row
// has been read, and a read that fails the second time only, end the run. Returns 0, or 2 under
// options.partial for an image its input could not give whole.
template <typename Element>
int write_by_bands(Source& source, const ImageHeader& header, const RowTable* table, const ConversionOptions& options,
                   AnymapSink<Element>& sink);

extern template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&,
                                   AnymapSink<std::uint8_t>&);
extern template int write_by_bands(Source&, const ImageHeader&, const RowTable*, const ConversionOptions&,
                                   AnymapSink<Sample>&);

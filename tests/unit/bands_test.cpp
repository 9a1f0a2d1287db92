// Reading the image by bands: layout, channel selection, how coded rows are found and read,
// and what -partial keeps of a damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "anymap/emit.hpp"
#include "sgi/bands.hpp"
#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "sgi/source.hpp"
#include "support/memory_limit.hpp"
#include "support/platform.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"
#include "tests/support/temporary.hpp"

namespace {

struct Loaded {
  std::string error;
  std::vector<std::vector<Sample>> rows;  // of each loaded channel, stored row 0 first
  std::string first_fault = "";           // under -partial, the text of the first fault met
  std::uint32_t incomplete = 0;           // and the rows that met one or were not reached
};

// A stream of `bytes` that cannot be positioned: the read end of a pipe, filled at once when
// the bytes fit in it, otherwise by a thread of its own. A reader that stops early closes the
// pipe, which ends the writing. (Under Wine a writer thread for every small file now and then
// left a read waiting for good when many ran side by side.)
constexpr std::size_t pipe_room = 1 << 16;

std::FILE* pipe_of(const Bytes& bytes) {
  int ends[2];
#if SGI2ANYMAP_WINDOWS
  if (_pipe(ends, pipe_room, _O_BINARY) != 0) throw std::runtime_error("pipe failed");
#else
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const auto fill = [bytes, write_end = ends[1]] {
    for (std::size_t done = 0; done < bytes.size();) {
      const auto wrote = write(write_end, bytes.data() + done,
                               static_cast<ReadCount>(std::min<std::size_t>(bytes.size() - done, pipe_room)));
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    close(write_end);
  };
  if (bytes.size() <= pipe_room)
    fill();
  else
    std::thread(fill).detach();
  return fdopen(ends[0], "rb");
}

using Rows = std::vector<std::vector<Sample>>;

// The rows of an anymap as written (raw PGM, PPM or PAM, the top row first), channel after
// channel, each from stored row 0: the samples as stored, written with the full range.
Rows rows_of_anymap(std::FILE* out, std::uint32_t depth) {
  std::rewind(out);
  std::string bytes;
  for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) bytes.push_back(static_cast<char>(c));
  unsigned width = 0;
  unsigned height = 0;
  unsigned maxval = 0;
  std::size_t data = 0;
  if (bytes.rfind("P7", 0) == 0) {
    std::sscanf(bytes.c_str(), "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %*u\nMAXVAL %u", &width, &height, &maxval);
    data = bytes.find("ENDHDR\n") + 7;
  } else {
    int header_end = 0;
    std::sscanf(bytes.c_str(), "P%*d %u %u %u%n", &width, &height, &maxval, &header_end);
    data = static_cast<std::size_t>(header_end) + 1;
  }
  const std::size_t sample_bytes = maxval > 255 ? 2 : 1;
  Rows rows(std::size_t{depth} * height, std::vector<Sample>(width));
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (std::size_t c = 0; c < depth; ++c) {
        const std::size_t at = data + ((y * width + x) * depth + c) * sample_bytes;
        const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
        rows[c * height + (height - 1 - y)][x] =
            static_cast<Sample>(sample_bytes == 2 ? byte(at) << 8 | byte(at + 1) : byte(at));
      }
  return rows;
}

// Header, row table (RLE only) and bands, as a conversion reads them from `in`, which is
// closed afterwards, written in the full range of the samples' width; every row of the
// channels that loaded_channels names is kept. Under
// -partial the two lines it prints give the first fault and the rows incomplete.
Loaded load_stream(std::FILE* in, std::int32_t selected_channel, bool alpha, bool partial) {
  Loaded result;
  ConversionOptions options;
  options.selected_channel = selected_channel;
  options.alpha = alpha;
  options.partial = partial;
  testing::internal::CaptureStderr();
  result.error = fatal_text([&] {
    Source source(in, nullptr, false);
    const ImageHeader& header = parse_header(source, options);
    const std::uint32_t entries = std::uint32_t{header.ysize} * header.zsize;
    const RowTable table = header.storage != 0 ? load_row_table(source, entries) : RowTable{};
    const RowTable* const coded = header.storage != 0 ? &table : nullptr;
    std::FILE* const out = temporary_stream();
    if (header.bpc == 1) {
      AnymapSink<std::uint8_t> sink(header, options, 0, 255, out);
      write_by_bands<std::uint8_t>(source, header, coded, options, sink);
    } else {
      AnymapSink<Sample> sink(header, options, 0, 65535, out);
      write_by_bands<Sample>(source, header, coded, options, sink);
    }
    result.rows = rows_of_anymap(out, loaded_channels(header, options));
    std::fclose(out);
  });
  const std::string printed = testing::internal::GetCapturedStderr();
  const std::size_t counted = printed.find(" rows incomplete");
  if (counted != std::string::npos) {
    // "PROGRAM: FAULT\nPROGRAM: N of M rows incomplete; ..."
    const std::size_t line = printed.rfind('\n', counted);
    const std::size_t start = line == 0 ? 0 : printed.rfind('\n', line - 1) + 1;
    const std::size_t text = printed.find(": ", start) + 2;
    result.first_fault = printed.substr(text, line - text);
    result.incomplete = static_cast<std::uint32_t>(std::stoul(printed.substr(printed.find(": ", line) + 2)));
  }
  std::fclose(in);
  return result;
}

// The load from a file or, with `through_a_pipe`, from a stream that cannot be positioned.
Loaded load(const Bytes& bytes, std::int32_t selected_channel, bool alpha = false, bool through_a_pipe = false,
            bool partial = false) {
  return load_stream(through_a_pipe ? pipe_of(bytes) : stream_of(bytes), selected_channel, alpha, partial);
}

// The load under -partial.
Loaded salvage(const Bytes& bytes, std::int32_t selected_channel, bool alpha = false, bool through_a_pipe = false) {
  return load(bytes, selected_channel, alpha, through_a_pipe, true);
}

TEST(RawPlanes, ChannelAfterChannelRowAfterRow) {
  // 2 x 2, 3 channels, 2 bytes per sample: channel 1 starts at byte 512 + 2 * 2 * 2.
  const std::vector<std::uint16_t> samples = {1, 2, 3, 4, 0x0100, 0x0200, 0x0300, 0x0400, 0xFFFF, 0, 7, 8};
  const Loaded loaded = load(sgi_raw({.bpc = 2, .xsize = 2, .ysize = 2, .zsize = 3}, samples), -1);
  EXPECT_EQ(loaded.error, "");
  EXPECT_EQ(loaded.rows, (Rows{{1, 2}, {3, 4}, {0x0100, 0x0200}, {0x0300, 0x0400}, {0xFFFF, 0}, {7, 8}}));
}

TEST(RawPlanes, OnlyTheFirstThreeChannelsAreRead) {
  const Loaded loaded = load(sgi_raw({.xsize = 2, .zsize = 5}, {1, 2, 3, 4, 5, 6}), -1);
  EXPECT_EQ(loaded.error, "");
  EXPECT_EQ(loaded.rows, (Rows{{1, 2}, {3, 4}, {5, 6}}));
}

// Two channels give the first alone, and both with alpha; four or more give three, and four
// with alpha. A row read past what is loaded would show here as a longer list of rows.
TEST(RawPlanes, ChannelsLoadedWithAndWithoutAlpha) {
  const std::vector<std::uint16_t> samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 2}, samples), -1).rows, (Rows{{1, 2}}));
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 2}, samples), -1, true).rows, (Rows{{1, 2}, {3, 4}}));
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 5}, samples), -1, true).rows, (Rows{{1, 2}, {3, 4}, {5, 6}, {7, 8}}));
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 3}, samples), -1, true).rows, (Rows{{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(load(sgi_raw({.dimension = 1, .xsize = 2, .ysize = 5, .zsize = 2}, samples), -1).rows, (Rows{{1, 2}}));
  // The fourth channel is read only with alpha: a file short of it fails then alone.
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 4}, {1, 2, 3, 4, 5, 6}), -1).error, "");
  EXPECT_EQ(load(sgi_raw({.xsize = 2, .zsize = 4}, {1, 2, 3, 4, 5, 6}), -1, true).error, "premature EOF");
}

TEST(RawPlanes, ChannelsBeforeTheSelectedOneAreReadAndDropped) {
  const SgiFields fields = {.xsize = 2, .ysize = 1, .zsize = 4};
  EXPECT_EQ(load(sgi_raw(fields, {1, 2, 3, 4, 5, 6, 7, 8}), 3).rows, (Rows{{7, 8}}));
  EXPECT_EQ(load(sgi_raw(fields, {1}), 2).error, "premature EOF");
}

// Under -partial the samples read before the data ended are kept, whole samples only, and
// every later one is 0; rows of channels before a selected one that end early leave all of
// its rows unread.
TEST(RawPlanes, PartialKeepsWhatWasReadAndNothingAfter) {
  struct Cut {
    const char* name;
    Bytes file;
    std::int32_t selected_channel;
    Rows rows;
    std::uint32_t incomplete;
  };
  Bytes odd_byte = sgi_raw({.bpc = 2, .xsize = 3, .ysize = 2}, {1, 2, 3, 0x0405});
  odd_byte.push_back(0x06);
  const std::vector<Cut> cuts = {
      {"in_the_second_row", sgi_raw({.xsize = 3, .ysize = 2}, {1, 2, 3, 4}), -1, {{1, 2, 3}, {4, 0, 0}}, 1},
      {"after_an_odd_byte", odd_byte, -1, {{1, 2, 3}, {0x0405, 0, 0}}, 1},
      {"at_a_row_boundary",
       sgi_raw({.xsize = 2, .ysize = 2, .zsize = 3}, {1, 2, 3, 4}),
       -1,
       {{1, 2}, {3, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
       4},
      {"before_the_selected_channel",
       sgi_raw({.xsize = 2, .ysize = 2, .zsize = 3}, {1, 2, 3, 4, 5}),
       2,
       {{0, 0}, {0, 0}},
       2},
      {"within_the_selected_channel",
       sgi_raw({.xsize = 2, .ysize = 2, .zsize = 3}, {1, 2, 3, 4, 5}),
       1,
       {{5, 0}, {0, 0}},
       2}};
  for (const Cut& cut : cuts) {
    for (const bool through_a_pipe : {false, true}) {
      SCOPED_TRACE(testing::Message() << cut.name << (through_a_pipe ? ", through a pipe" : ""));
      EXPECT_EQ(load(cut.file, cut.selected_channel, false, through_a_pipe).error, "premature EOF");
      const Loaded loaded = salvage(cut.file, cut.selected_channel, false, through_a_pipe);
      EXPECT_EQ(loaded.error, "");
      EXPECT_EQ(loaded.rows, cut.rows);
      EXPECT_EQ(loaded.first_fault, "premature EOF");
      EXPECT_EQ(loaded.incomplete, cut.incomplete);
    }
  }
  const Loaded whole = salvage(sgi_raw({.xsize = 2}, {1, 2}), -1);
  EXPECT_EQ(whole.rows, (Rows{{1, 2}}));
  EXPECT_EQ(whole.incomplete, 0u);
}

TEST(RawPlanes, EmptyRowsAndNoRows) {
  const Loaded no_rows = load(sgi_raw({.xsize = 4, .ysize = 0, .zsize = 3}, {}), -1);
  EXPECT_EQ(no_rows.error, "");
  EXPECT_TRUE(no_rows.rows.empty());
  const Loaded empty_rows = load(sgi_raw({.xsize = 0, .ysize = 2}, {}), -1);
  EXPECT_EQ(empty_rows.error, "");
  EXPECT_EQ(empty_rows.rows, (Rows{{}, {}}));
}

struct RleCase {
  const char* name;
  Bytes file;
  std::int32_t selected_channel = -1;
  bool keep_alpha = false;
  Rows rows = {};
  std::string error = "";
  bool widens = true;            // whether the case holds with 2-byte elements too (see widened)
  Rows salvaged = {};            // for a case with an error, the rows under -partial
  std::uint32_t incomplete = 0;  // and how many met a fault
};

class RlePlanes : public testing::TestWithParam<RleCase> {};

// The same RLE file with 2-byte elements: each coded byte becomes the pair 0, byte, and
// offsets into the coded rows and lengths double. Offsets before the rows (negative ones)
// stay, and one past the end stays past it.
Bytes widened(const Bytes& file) {
  const auto be16 = [&](std::size_t at) { return std::size_t{file[at]} << 8 | file[at + 1]; };
  const std::size_t entries = be16(8) * be16(10);
  const std::size_t start = 512 + 8 * entries;
  const auto value = [&](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
                                     std::uint32_t{file[at + 2]} << 8 | file[at + 3]);
  };
  Bytes out(file.begin(), file.begin() + 512);
  out[3] = 2;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::int32_t offset = value(512 + 4 * i);
    const auto first = static_cast<std::int32_t>(start);
    append_be32(out, static_cast<std::uint32_t>(offset < first ? offset : first + 2 * (offset - first)));
  }
  for (std::size_t i = 0; i < entries; ++i)
    append_be32(out, static_cast<std::uint32_t>(2 * value(512 + 4 * (entries + i))));
  for (std::size_t at = start; at < file.size(); ++at) out.insert(out.end(), {0, file[at]});
  return out;
}

// Each 1-byte case runs again with 2-byte elements, and each from a file and through a pipe:
// the rows, faults and messages are the same.
TEST_P(RlePlanes, FindsReadsAndExpandsEachRow) {
  const RleCase& c = GetParam();
  std::vector<Bytes> files = {c.file};
  if (c.file[3] == 1 && c.widens) files.push_back(widened(c.file));
  for (const Bytes& file : files) {
    for (const bool through_a_pipe : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bpc " << int{file[3]} << (through_a_pipe ? ", through a pipe" : ""));
      const Loaded loaded = load(file, c.selected_channel, c.keep_alpha, through_a_pipe);
      EXPECT_EQ(loaded.error, c.error);
      if (c.error.empty()) {
        EXPECT_EQ(loaded.rows, c.rows);
      }
      // Under -partial every fault of the table's files is carried on through: the first
      // one in row order is told, and the faulty rows keep what was expanded before it.
      const Loaded salvaged = salvage(file, c.selected_channel, c.keep_alpha, through_a_pipe);
      EXPECT_EQ(salvaged.error, "");
      EXPECT_EQ(salvaged.rows, c.error.empty() ? c.rows : c.salvaged);
      EXPECT_EQ(salvaged.first_fault, c.error);
      EXPECT_EQ(salvaged.incomplete, c.incomplete);
    }
  }
}

Bytes coded(std::initializer_list<std::uint8_t> bytes) {
  return Bytes(bytes);
}

// 3 x 2, one channel, rows at offsets given by the test; the data starts at byte 528.
Bytes two_rows(std::vector<std::int32_t> offsets, std::vector<std::int32_t> lengths, const Bytes& tail,
               std::uint8_t bpc = 1) {
  return sgi_rle_table({.bpc = bpc, .xsize = 3, .ysize = 2, .zsize = 1}, offsets, lengths, tail);
}

// 3 x 5, one channel, rows at offsets given by the test, over four coded rows from byte 552:
// a good one of 5 bytes, at 557 one too long for the row, at 559 a literal run short of
// data, and at 561 a good one of 3 bytes.
Bytes five_rows(std::vector<std::int32_t> offsets, std::vector<std::int32_t> lengths) {
  return sgi_rle_table({.xsize = 3, .ysize = 5, .zsize = 1}, offsets, lengths,
                       coded({0x83, 1, 2, 3, 0, 0x85, 1, 0x82, 1, 0x02, 7, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RlePlanes,
    testing::Values(
        RleCase{.name = "rows_in_any_order_and_shared",
                .file = two_rows({531, 528}, {5, 3}, coded({0x01, 9, 0, 0x83, 1, 2, 3, 0})),
                .rows = {{1, 2, 3}, {9, 0, 0}}},
        RleCase{.name = "two_entries_naming_the_same_bytes",
                .file = two_rows({528, 528}, {5, 5}, coded({0x83, 1, 2, 3, 0})),
                .rows = {{1, 2, 3}, {1, 2, 3}}},
        RleCase{.name = "unreached_samples_are_zero",
                .file = two_rows({528, 528}, {3, 3}, coded({0x01, 5, 0})),
                .rows = {{5, 0, 0}, {5, 0, 0}}},
        RleCase{.name = "odd_last_byte_of_a_16_bit_row_is_not_read",
                .file = two_rows({528, 528}, {7, 7}, coded({0, 0x81, 0x12, 0x34, 0, 0}), 2),
                .rows = {{0x1234, 0, 0}, {0x1234, 0, 0}}},
        RleCase{.name = "one_byte_of_a_16_bit_row_is_no_element",
                .file = two_rows({528, 528}, {1, 1}, coded({0}), 2),
                .error = "RLE error: no terminating 0-byte",
                .salvaged = {{0, 0, 0}, {0, 0, 0}},
                .incomplete = 2},
        RleCase{.name = "zero_length",
                .file = two_rows({528, 528}, {0, 0}, coded({0})),
                .error = "RLE error: no terminating 0-byte",
                .salvaged = {{0, 0, 0}, {0, 0, 0}},
                .incomplete = 2},
        RleCase{.name = "negative_length_reads_nothing",
                .file = two_rows({528, 528}, {-4, 1}, coded({0})),
                .error = "RLE error: no terminating 0-byte",
                .salvaged = {{0, 0, 0}, {0, 0, 0}},
                .incomplete = 1},
        RleCase{.name = "negative_offset",
                .file = two_rows({-1, 528}, {1, 1}, coded({0})),
                .error = "seek error for offset -1",
                .salvaged = {{0, 0, 0}, {0, 0, 0}},
                .incomplete = 1},
        RleCase{.name = "offset_past_the_end",
                .file = two_rows({528, 100000}, {1, 1}, coded({0})),
                .error = "premature EOF",
                .salvaged = {{0, 0, 0}, {0, 0, 0}},
                .incomplete = 1},
        RleCase{.name = "row_longer_than_the_scratch_row_expands_as_a_whole",
                .file = two_rows({528, 528}, {20, 20},
                                 coded({0x03, 4, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
                .rows = {{4, 4, 4}, {4, 4, 4}}},
        RleCase{.name = "row_longer_than_the_scratch_row_is_read_to_its_end",
                .file = two_rows({528, 528}, {21, 20},
                                 coded({0x03, 4, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
                .error = "premature EOF",
                .salvaged = {{4, 4, 4}, {4, 4, 4}},
                .incomplete = 1},
        // The whole runs of a row that the data cuts short are kept, up to its first fault.
        RleCase{.name = "row_cut_short_keeps_its_runs_before_the_cut",
                .file = two_rows({528, 531}, {3, 8}, coded({0x01, 9, 0, 0x81, 4, 0x01, 5, 0x82})),
                .error = "premature EOF",
                .salvaged = {{9, 0, 0}, {4, 5, 0}},
                .incomplete = 1},
        RleCase{.name = "badly_coded_row_keeps_the_samples_before_its_fault",
                .file = two_rows({528, 531}, {3, 4}, coded({0x01, 9, 0, 0x01, 5, 0x85, 1})),
                .error = "RLE error: too much input data (space left 2, need 5)",
                .salvaged = {{9, 0, 0}, {5, 0, 0}},
                .incomplete = 1},
        RleCase{.name = "rows_of_channels_before_the_selected_one_are_never_visited",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 3}, {-1, 536, -1}, {-1, 3, -1},
                                      coded({0x01, 6, 0})),
                .selected_channel = 1,
                .rows = {{6}}},
        RleCase{.name = "second_of_two_channels_is_never_visited",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 2}, {528, -1}, {3, -1}, coded({0x01, 6, 0})),
                .rows = {{6}}},
        RleCase{.name = "with_alpha_the_fourth_channel_is_visited",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 5}, {552, 552, 552, 555, -1}, {3, 3, 3, 3, -1},
                                      coded({0x01, 6, 0, 0x01, 9, 0})),
                .keep_alpha = true,
                .rows = {{6}, {6}, {6}, {9}}},
        RleCase{.name = "with_alpha_both_of_two_channels_are_visited",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 2}, {528, -1}, {3, -1}, coded({0x01, 6, 0})),
                .keep_alpha = true,
                .error = "seek error for offset -1",
                .salvaged = {{6}, {0}},
                .incomplete = 1},
        RleCase{.name = "first_faulty_row_in_visiting_order_is_reported",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 3}, {552, 552, 554}, {2, 2, 2},
                                      coded({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 1, 0x81})),
                .error = "RLE error: too much input data (space left 1, need 5)",
                .salvaged = {{0}, {0}, {0}},
                .incomplete = 3},
        // Rows are read ahead and expanded several at a time: a fault met while reading
        // ahead comes after the badly coded rows read before it.
        RleCase{.name = "rows_expanded_together_and_the_one_after",
                .file = five_rows({552, 561, 552, 561, 561}, {5, 3, 5, 3, 3}),
                .rows = {{1, 2, 3}, {7, 7, 0}, {1, 2, 3}, {7, 7, 0}, {7, 7, 0}}},
        RleCase{.name = "first_of_two_badly_coded_rows_expanded_together",
                .file = five_rows({552, 559, 552, 557, 552}, {5, 2, 5, 2, 5}),
                .error = "RLE error: not enough data for literal run (data left 1, need 2)",
                .salvaged = {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
                .incomplete = 2},
        RleCase{.name = "badly_coded_row_before_a_later_row_past_the_end",
                .file = five_rows({552, 557, 552, 100000, 552}, {5, 2, 5, 1, 5}),
                .error = "RLE error: too much input data (space left 3, need 5)",
                .salvaged = {{1, 2, 3}, {0, 0, 0}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
                .incomplete = 2},
        RleCase{.name = "badly_coded_row_before_a_later_seek_error",
                .file = five_rows({552, 557, -1, 552, 552}, {5, 2, 5, 5, 5}),
                .error = "RLE error: too much input data (space left 3, need 5)",
                .salvaged = {{1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {1, 2, 3}},
                .incomplete = 2},
        // Rows may lie in the header or the table, which a pipe gives only once. The magic
        // number 01 DA is a run of one 0xDA.
        RleCase{.name = "row_in_the_header",
                .file = sgi_rle_table({.xsize = 1, .ysize = 1, .zsize = 1}, {0}, {2}, coded({})),
                .rows = {{0xDA}},
                .widens = false},
        // The last byte of the row's length (2) and the first of the data: a run of 2.
        RleCase{.name = "row_across_the_table_and_the_data",
                .file = sgi_rle_table({.xsize = 2, .ysize = 1, .zsize = 1}, {519}, {2}, coded({9})),
                .rows = {{9, 9}},
                .widens = false},
        RleCase{.name = "good_rows_then_a_row_past_the_end",
                .file = five_rows({552, 552, 552, 552, 100000}, {5, 5, 5, 5, 1}),
                .error = "premature EOF",
                .salvaged = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {0, 0, 0}},
                .incomplete = 1}),
    case_name<RleCase>);

#if !SGI2ANYMAP_WINDOWS
// A stream over `bytes` whose reads fail with EIO from byte `fail_at` on; it positions as a
// file does, or not at all, as a pipe.
struct FailingFile {
  Bytes bytes;
  std::size_t fail_at;
  std::int64_t position;
};

ssize_t read_failing(void* cookie, char* buffer, std::size_t wanted) {
  auto& file = *static_cast<FailingFile*>(cookie);
  const auto at = static_cast<std::size_t>(file.position);
  if (at >= file.fail_at) {
    errno = EIO;
    return -1;
  }
  const std::size_t count = std::min(wanted, std::min(file.fail_at, file.bytes.size()) - at);
  std::copy_n(file.bytes.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
  file.position += static_cast<std::int64_t>(count);
  return static_cast<ssize_t>(count);
}

int seek_failing(void* cookie, off64_t* offset, int whence) {
  auto& file = *static_cast<FailingFile*>(cookie);
  if (whence != SEEK_SET || *offset < 0) return -1;
  file.position = *offset;
  return 0;
}

// Under -partial a read error is the first fault when it comes first in row order, also
// within a batch of rows read together, and nothing is read after it; a badly coded row
// before it is told first.
TEST(RlePlanes, PartialReadErrorEndsTheReading) {
  // Six rows of one sample, three bytes each from byte 560; the read fails in row 1's bytes.
  const auto file = [](std::uint8_t first_count) {
    return sgi_rle({.xsize = 1, .ysize = 6},
                   {{first_count, 5, 0}, {0x01, 6, 0}, {0x01, 7, 0}, {0x01, 8, 0}, {0x01, 9, 0}, {0x01, 10, 0}});
  };
  const struct {
    std::uint8_t first_count;
    Rows rows;
    const char* first_fault;
    std::uint32_t incomplete;
  } cases[] = {{0x01, {{5}, {0}, {0}, {0}, {0}, {0}}, "read error: Input/output error", 5},
               {0x05, {{0}, {0}, {0}, {0}, {0}, {0}}, "RLE error: too much input data (space left 1, need 5)", 6}};
  for (const auto& c : cases) {
    for (const bool positioned : {true, false}) {
      SCOPED_TRACE(testing::Message() << int{c.first_count} << (positioned ? ", positioned" : ", as a pipe"));
      FailingFile failing{file(c.first_count), 564, 0};
      std::FILE* const in = fopencookie(
          &failing, "r", cookie_io_functions_t{read_failing, nullptr, positioned ? seek_failing : nullptr, nullptr});
      ASSERT_NE(in, nullptr);
      const Loaded loaded = load_stream(in, -1, false, true);
      EXPECT_EQ(loaded.error, "");
      EXPECT_EQ(loaded.rows, c.rows);
      EXPECT_EQ(loaded.first_fault, c.first_fault);
      EXPECT_EQ(loaded.incomplete, c.incomplete);
    }
  }
}
#endif

// A file of 1.5 MiB whose 3 * 65535 rows of 65535 two-byte samples all name one empty coded
// row: planes of 25770590190 bytes with their row pointers, refused before a row is obtained
// wherever the process can never have them (on Windows and under emulation too).
TEST(RlePlanesBomb, PlanesBeyondTheMemoryLimitAreRefusedAtOnce) {
  constexpr std::uint64_t planes_bytes = 25770590190;
  const std::uint64_t limit = process_memory_limit();
  if (limit >= planes_bytes) GTEST_SKIP() << "this process may have " << limit << " bytes";
  constexpr std::int32_t entries = 3 * 65535;
  const Bytes file = sgi_rle_table({.bpc = 2, .xsize = 65535, .ysize = 65535, .zsize = 3},
                                   std::vector<std::int32_t>(entries, 512 + 8 * entries),
                                   std::vector<std::int32_t>(entries, 2), {0, 0});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load(file, -1).error, "out of memory allocating 25770590190 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace

// The support library: option matching, big-endian reads, messages and the anymap writer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/pm.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"
#include "tests/support/temporary.hpp"

namespace {

struct KeymatchCase {
  const char* argument;
  const char* keyword;
  int minchars;
  bool matches;
};

void PrintTo(const KeymatchCase& c, std::ostream* os) {
  *os << c.argument;
}

class Keymatch : public testing::TestWithParam<KeymatchCase> {};

TEST_P(Keymatch, CountsTheHyphenAndRefusesLongerOrDifferentText) {
  const KeymatchCase& c = GetParam();
  EXPECT_EQ(pm_keymatch(c.argument, c.keyword, c.minchars) != 0, c.matches) << c.argument << " vs " << c.keyword;
}

INSTANTIATE_TEST_SUITE_P(Table, Keymatch,
                         testing::Values(KeymatchCase{"-v", "-verbose", 2, true},
                                         KeymatchCase{"-verbose", "-verbose", 2, true},
                                         KeymatchCase{"--verbose", "-verbose", 2, true},
                                         KeymatchCase{"--v", "-verbose", 2, true},
                                         KeymatchCase{"-verbosee", "-verbose", 2, false},
                                         KeymatchCase{"-vx", "-verbose", 2, false},
                                         KeymatchCase{"-", "-verbose", 2, false},
                                         KeymatchCase{"-nov", "-noverbose", 4, true},
                                         KeymatchCase{"-no", "-noverbose", 4, false},
                                         KeymatchCase{"-nov", "-verbose", 2, false},
                                         KeymatchCase{"-c", "-channel", 2, true},
                                         KeymatchCase{"---c", "-channel", 2, false}));

TEST(BigEndianReads, AssembleMostSignificantFirstAndReportTheEnd) {
  std::FILE* in = stream_of({0x01, 0xDA, 0xFF, 0xFF, 0xFF, 0xFE, 0x80});
  std::uint16_t short_value = 0;
  std::int32_t long_value = 0;
  EXPECT_EQ(pm_readbigshort(in, &short_value), 0);
  EXPECT_EQ(short_value, 474);
  EXPECT_EQ(pm_readbiglong(in, &long_value), 0);
  EXPECT_EQ(long_value, -2);
  EXPECT_EQ(pm_readbigshort(in, &short_value), -1);  // one byte left
  EXPECT_NE(std::feof(in), 0);
  EXPECT_EQ(std::ferror(in), 0);
  std::fclose(in);
}

TEST(Messages, FatalTextIsFormattedOnceWithoutThePrefix) {
  EXPECT_EQ(fatal_text([] { pm_error("seek error for offset %ld", -1L); }), "seek error for offset -1");
  EXPECT_EQ(fatal_text([] { pm_usage("[-verbose] [sgifile]"); }), "usage: sgi2anymap [-verbose] [sgifile]");
  EXPECT_EQ(fatal_text([] { pm_openr("/nonexistent/file.sgi"); }),
            "cannot open '/nonexistent/file.sgi': No such file or directory");
  EXPECT_EQ(fatal_text([] { pm_openr("."); }), "cannot open '.': Is a directory");
  // The handler gets the line that names the fault; the usage line follows it on standard error.
  EXPECT_EQ(fatal_text([] { pm_usage_error("[sgifile]", "unrecognized option '%s'", pm_shown_text("-\x1b")); }),
            "unrecognized option '-\\x1b'");
}

struct PrintableCase {
  const char* name;
  std::string text;
  std::string shown;
};

class Printable : public testing::TestWithParam<PrintableCase> {};

// The block is exactly printable_bytes long, so that a write past it is an overflow the
// sanitized build reports.
TEST_P(Printable, ShowsTextAsPeopleReadItAndEscapesTheRest) {
  const PrintableCase& c = GetParam();
  std::vector<char> shown(printable_bytes(c.text.size()));
  EXPECT_EQ(printable_text(c.text, shown.data()), shown.data());
  EXPECT_EQ(std::string(shown.data()), c.shown);
}

using namespace std::string_literals;

// Every printable byte, 0x20 to 0x7E.
std::string printable_ascii() {
  std::string text;
  for (char c = 0x20; c <= 0x7E; ++c) text += c;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Printable,
    testing::Values(PrintableCase{.name = "empty", .text = "", .shown = ""},
                    PrintableCase{.name = "printable_ascii_unchanged", .text = printable_ascii(),
                                  .shown = printable_ascii()},
                    PrintableCase{.name = "backslash_as_it_is", .text = "C:\\photos\\a.sgi", .shown = "C:\\photos\\a.sgi"},
                    PrintableCase{.name = "edges_of_the_printable_range", .text = "\x1f \x7e\x7f",
                                  .shown = "\\x1f ~\\x7f"},
                    PrintableCase{.name = "terminal_title_and_clear", .text = "\x1b]0;owned\x07\x1b[2J",
                                  .shown = "\\x1b]0;owned\\x07\\x1b[2J"},
                    PrintableCase{.name = "line_ends_and_tab", .text = "a\nb\rc\td", .shown = "a\\x0ab\\x0dc\\x09d"},
                    PrintableCase{.name = "high_bytes_lower_case_hex", .text = "\x80\x9b\xab\xff",
                                  .shown = "\\x80\\x9b\\xab\\xff"},
                    // Well-formed UTF-8 of one to four bytes, at the edges of each length.
                    PrintableCase{.name = "utf8_two_bytes", .text = "caf\xc3\xa9 \xc2\xa0\xdf\xbf",
                                  .shown = "caf\xc3\xa9 \xc2\xa0\xdf\xbf"},
                    PrintableCase{.name = "utf8_three_bytes", .text = "\xe5\x86\x99\xe7\x9c\x9f \xe0\xa0\x80\xef\xbf\xbd",
                                  .shown = "\xe5\x86\x99\xe7\x9c\x9f \xe0\xa0\x80\xef\xbf\xbd"},
                    PrintableCase{.name = "utf8_four_bytes", .text = "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
                                  .shown = "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
                    // The C1 controls, among them the 8-bit CSI as UTF-8, and the characters
                    // that reorder or break a line: every byte of each as \xHH.
                    PrintableCase{.name = "utf8_c1_controls", .text = "\xc2\x80\xc2\x9b" "2J\xc2\x9f",
                                  .shown = "\\xc2\\x80\\xc2\\x9b2J\\xc2\\x9f"},
                    PrintableCase{.name = "utf8_reordering_and_breaking_marks",
                                  .text = "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa6"
                                          "\xe2\x81\xa9\xef\xbb\xbf",
                                  .shown = "\\xd8\\x9c\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xa8\\xe2\\x80\\xae"
                                           "\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xef\\xbb\\xbf"},
                    PrintableCase{.name = "utf8_neighbours_of_the_marks_stay",
                                  .text = "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"
                                          "\xe2\x81\xaa\xef\xbb\xbe",
                                  .shown = "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5"
                                           "\xe2\x81\xaa\xef\xbb\xbe"},
                    // Malformed UTF-8: overlong forms, surrogates, beyond U+10FFFF, a sequence cut
                    // short or broken, a lone continuation byte.
                    PrintableCase{.name = "utf8_overlong", .text = "\xc0\xaf\xc1\xbf\xe0\x9f\xbf\xf0\x8f\xbf\xbf",
                                  .shown = "\\xc0\\xaf\\xc1\\xbf\\xe0\\x9f\\xbf\\xf0\\x8f\\xbf\\xbf"},
                    PrintableCase{.name = "utf8_surrogate_and_beyond", .text = "\xed\xa0\x80\xf4\x90\x80\x80\xf5\x80",
                                  .shown = "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xf5\\x80"},
                    PrintableCase{.name = "utf8_cut_or_broken", .text = "\xe2\x82x\xc3(\xf0\x9f\x98",
                                  .shown = "\\xe2\\x82x\\xc3(\\xf0\\x9f\\x98"},
                    PrintableCase{.name = "utf8_lone_continuation_after_a_character", .text = "\xc3\xa9\xa9",
                                  .shown = "\xc3\xa9\\xa9"},
                    PrintableCase{.name = "zero_byte", .text = "a\0b"s, .shown = "a\\x00b"}),
    case_name<PrintableCase>);

// A name of 300 escape bytes is shown as 1200 bytes, and the reason still follows it.
TEST(Messages, LongEscapedNameKeepsTheReason) {
  if (SGI2ANYMAP_WINDOWS) GTEST_SKIP() << "a Windows file name cannot hold control characters";
  const std::string name(300, '\x1b');
  std::string shown;
  for (int i = 0; i < 300; ++i) shown += "\\x1b";
  EXPECT_EQ(fatal_text([&] { pm_openr(name.c_str()); }), "cannot open '" + shown + "': File name too long");
}

TEST(MessagesDeathTest, ErrorExitsWithStatusOneAndThePrefix) {
  pm_set_fatal_handler(nullptr);
  EXPECT_EXIT(pm_error("premature EOF"), testing::ExitedWithCode(1), "^sgi2anymap: premature EOF\n$");
}

TEST(Openr, LoneHyphenIsStandardInput) {
  EXPECT_EQ(pm_openr("-"), stdin);
}

// The bytes written to `out`, a temporary file, which is closed.
std::string contents(std::FILE* out) {
  std::string bytes(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  return bytes;
}

// What the writer puts in a temporary file for one image, and the values its rows say they
// held to maxval.
struct Written {
  std::string bytes;
  std::uint64_t held;
};

Written written(int cols, int rows, std::uint32_t maxval, int format, int forceplain,
                const std::vector<AnymapPixel>& pixels) {
  std::FILE* out = temporary_stream();
  pnm_writepnminit(out, cols, rows, maxval, format, forceplain);
  std::uint64_t held = 0;
  for (int y = 0; y < rows; ++y)
    held += pnm_writepnmrow(out, pixels.data() + static_cast<std::size_t>(y * cols), cols, maxval, format, forceplain);
  return {contents(out), held};
}

Written written_pam(int cols, int rows, std::uint32_t maxval, int depth, const char* tupltype,
                    const std::vector<std::uint32_t>& samples) {
  std::FILE* out = temporary_stream();
  pnm_writepaminit(out, cols, rows, maxval, depth, tupltype);
  std::uint64_t held = 0;
  for (int y = 0; y < rows; ++y)
    held += pnm_writepamrow(out, samples.data() + static_cast<std::size_t>(y * cols * depth), cols, depth, maxval);
  return {contents(out), held};
}

struct WriterCase {
  const char* name;
  int cols;
  int rows;
  std::uint32_t maxval;
  int format;
  int forceplain;
  std::vector<AnymapPixel> pixels;
  std::string expected;
  std::uint64_t held = 0;
};

class Writer : public testing::TestWithParam<WriterCase> {};

TEST_P(Writer, WritesTheExpectedBytes) {
  const WriterCase& c = GetParam();
  const Written result = written(c.cols, c.rows, c.maxval, c.format, c.forceplain, c.pixels);
  EXPECT_EQ(result.bytes, c.expected);
  EXPECT_EQ(result.held, c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    testing::Values(
        WriterCase{.name = "pgm_takes_the_third_component",
                   .cols = 2, .rows = 1, .maxval = 255, .format = pgm_format, .forceplain = 0,
                   .pixels = {{7, 7, 0}, {9, 9, 255}},
                   .expected = "P5\n2 1\n255\n\x00\xFF"s},
        WriterCase{.name = "ppm_two_bytes_most_significant_first",
                   .cols = 1, .rows = 1, .maxval = 256, .format = ppm_format, .forceplain = 0,
                   .pixels = {{0x0100, 1, 255}},
                   .expected = "P6\n1 1\n256\n\x01\x00\x00\x01\x00\xFF"s},
        WriterCase{.name = "above_maxval_keeps_low_16_bits_then_holds_to_maxval",
                   .cols = 4, .rows = 1, .maxval = 65535, .format = pgm_format, .forceplain = 0,
                   .pixels = {{0, 0, 0xFFFF8000u}, {0, 0, 0xFFFFFFFFu}, {0, 0, 0x10005u}, {0, 0, 0}},
                   .expected = "P5\n4 1\n65535\n\x80\x00\xFF\xFF\x00\x05\x00\x00"s},
        WriterCase{.name = "value_still_above_maxval_is_maxval",
                   .cols = 2, .rows = 1, .maxval = 100, .format = pgm_format, .forceplain = 0,
                   .pixels = {{0, 0, 101}, {0, 0, 0xFFFFFFFFu}},
                   .expected = "P5\n2 1\n100\n\x64\x64"s, .held = 2},
        WriterCase{.name = "maxval_itself_is_not_held",
                   .cols = 2, .rows = 1, .maxval = 100, .format = ppm_format, .forceplain = 0,
                   .pixels = {{100, 0x10064u, 99}, {101, 0, 100}},
                   .expected = "P6\n2 1\n100\n\x64\x64\x63\x64\x00\x64"s, .held = 1},
        WriterCase{.name = "plain_values_are_counted_too",
                   .cols = 1, .rows = 2, .maxval = 10, .format = ppm_format, .forceplain = 1,
                   .pixels = {{11, 10, 0}, {65535, 12, 3}},
                   .expected = "P3\n1 2\n10\n10 10 0\n10 10 3\n", .held = 3},
        WriterCase{.name = "maxval_zero_is_written_as_one_with_every_value_zero",
                   .cols = 2, .rows = 1, .maxval = 0, .format = pgm_format, .forceplain = 0,
                   .pixels = {{0, 0, 0}, {0, 0, 5}},
                   .expected = "P5\n2 1\n1\n\x00\x00"s, .held = 1},
        WriterCase{.name = "no_rows_is_a_header_alone",
                   .cols = 3, .rows = 0, .maxval = 255, .format = ppm_format, .forceplain = 0,
                   .pixels = {},
                   .expected = "P6\n3 0\n255\n"},
        WriterCase{.name = "plain_rows_start_on_a_line_of_their_own",
                   .cols = 2, .rows = 2, .maxval = 65535, .format = ppm_format, .forceplain = 1,
                   .pixels = {{1, 2, 3}, {4, 5, 6}, {65535, 0, 7}, {8, 9, 10}},
                   .expected = "P3\n2 2\n65535\n1 2 3 4 5 6\n65535 0 7 8 9 10\n"}),
    case_name<WriterCase>);

// Rows wide enough for the writer's vector loops, with a short rest, graymap and pixmap:
// every value in its place, its low 16 bits kept, then held to maxval, and each value held
// counted once.
TEST(Writer, WideRowsKeepEveryValueInPlaceAndCountWhatIsHeld) {
  for (const int format : {pgm_format, ppm_format}) {
    for (const std::uint32_t maxval : {200u, 255u, 1000u, 65535u}) {
      for (const int cols : {16, 40}) {
        std::vector<AnymapPixel> pixels;
        std::string expected = (format == pgm_format ? "P5\n" : "P6\n") + std::to_string(cols) + " 1\n" +
                               std::to_string(maxval) + "\n";
        std::uint64_t held = 0;
        for (int x = 0; x < cols; ++x) {
          std::uint32_t values[3];
          for (std::uint32_t k = 0; k < 3; ++k) {
            // Every third value lifted past 200, every fifth with its upper 16 bits set, every
            // seventh past 1000.
            const auto n = static_cast<std::uint32_t>(3 * x) + k;
            std::uint32_t value = 7u * n + (n % 3 == 2 ? 190u : 0u) + (n % 7 == 6 ? 64000u : 0u);
            if (n % 5 == 4) value |= 0xFFFF0000u;
            values[k] = value;
          }
          pixels.push_back(AnymapPixel{values[0], values[1], values[2]});
          for (const std::uint32_t value : format == pgm_format ? std::vector{values[2]}
                                                                : std::vector{values[0], values[1], values[2]}) {
            const std::uint32_t low = value & 0xFFFFu;
            const std::uint32_t put = low > maxval ? maxval : low;
            held += low > maxval ? 1 : 0;
            if (maxval > 255) expected += static_cast<char>(put >> 8);
            expected += static_cast<char>(put & 0xFF);
          }
        }
        SCOPED_TRACE(testing::Message() << "format " << format << ", maxval " << maxval << ", " << cols << " columns");
        const Written result = written(cols, 1, maxval, format, 0, pixels);
        EXPECT_EQ(result.bytes, expected);
        EXPECT_EQ(result.held, held);
        if (maxval < 65535) {
          EXPECT_GT(held, 0u);  // nothing is above 65535
        }
      }
    }
  }
}

struct PamCase {
  const char* name;
  int cols;
  int rows;
  std::uint32_t maxval;
  int depth;
  const char* tupltype;
  std::vector<std::uint32_t> samples;
  std::string expected;
  std::uint64_t held = 0;
};

void PrintTo(const PamCase& c, std::ostream* os) {
  *os << c.name;
}

class PamWriter : public testing::TestWithParam<PamCase> {};

TEST_P(PamWriter, WritesTheExpectedBytes) {
  const PamCase& c = GetParam();
  const Written result = written_pam(c.cols, c.rows, c.maxval, c.depth, c.tupltype, c.samples);
  EXPECT_EQ(result.bytes, c.expected);
  EXPECT_EQ(result.held, c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PamWriter,
    testing::Values(
        PamCase{.name = "gray_alpha_pixel_after_pixel",
                .cols = 2, .rows = 2, .maxval = 255, .depth = 2, .tupltype = "GRAYSCALE_ALPHA",
                .samples = {1, 2, 3, 4, 5, 6, 7, 8},
                .expected = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                            "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        PamCase{.name = "rgb_alpha_two_bytes_most_significant_first",
                .cols = 1, .rows = 1, .maxval = 256, .depth = 4, .tupltype = "RGB_ALPHA",
                .samples = {0x0100, 1, 0xFFFF0080u, 0x10000u},
                .expected = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 256\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                            "\x01\x00\x00\x01\x00\x80\x00\x00"s},
        PamCase{.name = "held_to_maxval_and_counted",
                .cols = 2, .rows = 1, .maxval = 100, .depth = 2, .tupltype = "GRAYSCALE_ALPHA",
                .samples = {100, 101, 0xFFFFFFFFu, 0x10005u},
                .expected = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 100\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                            "\x64\x64\x64\x05"s,
                .held = 2},
        PamCase{.name = "maxval_zero_is_written_as_one_with_every_value_zero",
                .cols = 1, .rows = 1, .maxval = 0, .depth = 2, .tupltype = "GRAYSCALE_ALPHA",
                .samples = {0, 3},
                .expected = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                            "\x00\x00"s,
                .held = 1},
        PamCase{.name = "no_rows_is_a_header_alone",
                .cols = 3, .rows = 0, .maxval = 65535, .depth = 4, .tupltype = "RGB_ALPHA", .samples = {},
                .expected = "P7\nWIDTH 3\nHEIGHT 0\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"}),
    case_name<PamCase>);

TEST(Writer, PlainLinesStayWithinSeventyCharacters) {
  const std::vector<AnymapPixel> pixels(40, AnymapPixel{0, 0, 65535});
  const std::string header = "P2\n40 1\n65535\n";
  const std::string text = written(40, 1, 65535, pgm_format, 1, pixels).bytes;
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::istringstream lines(text.substr(header.size()));
  std::vector<std::string> values;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 70U) << line;
    std::istringstream words(line);
    for (std::string word; words >> word;) values.push_back(word);
  }
  EXPECT_EQ(values, std::vector<std::string>(40, "65535"));
}

}  // namespace

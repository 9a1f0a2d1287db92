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

// Checks a support library through tables of literal input and expected output, with a few direct
// tests for stream reads, fatal messages and process exit. The matcher, text and writer tables
// each feed a parameterized fixture, and one TEST_P body judges each row. Writer tests go through
// `written`, which sends an `Image` through a `PnmWriter` into a temporary file, then through
// `contents`, which reads the bytes back and closes the file. Raw forms take that path twice, row
// by row and prepacked, and both must give identical bytes.
struct KeymatchCase {
  const char* argument;
  const char* keyword;
  int minchars;
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `KeymatchCase`. It names a case by its argument in test listings and failures, in place of a
// dump of the struct's bytes.
void PrintTo(const KeymatchCase& c, std::ostream* os) {
  *os << c.argument;
}

class Keymatch : public testing::TestWithParam<KeymatchCase> {};

// The matcher returns an int, so it is compared with zero before it meets the bool of the table; a
// nonzero result other than 1 also counts as a match.
TEST_P(Keymatch, CountsTheHyphenAndRefusesLongerOrDifferentText) {
  const KeymatchCase& c = GetParam();
  EXPECT_EQ(pm_keymatch(c.argument, c.keyword, c.minchars) != 0, c.matches) << c.argument << " vs " << c.keyword;
}

// `minchars` includes one hyphen: with 4, "-nov" is long enough for "-noverbose" while "-no" is
// refused. A second leading hyphen is accepted and not counted as text, so "--v" matches, but a
// third is not. Extra text fails even when the whole keyword precedes it, as in "-verbosee".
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

// Seven bytes are one short, one long and a byte too few for another short. 0x01DA is 1 * 256 +
// 218 = 474, and 0xFFFFFFFE must come out as -2, which checks the sign as well as the byte order.
// The last read returns -1 with end of file set and the error flag clear, so a caller can tell
// truncated input from a failed read.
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
  // On Linux a directory can be opened for reading with fopen and fails only at the first read, so
  // this expects the refusal to come from `pm_openr` itself, with the reason in the message.
  EXPECT_EQ(fatal_text([] { pm_openr("."); }), "cannot open '.': Is a directory");
  // The handler gets the line that names the fault; the usage line follows it on standard error.
  EXPECT_EQ(fatal_text([] { pm_usage_error("[sgifile]", "unrecognized option '%s'", pm_shown_text("-\x1b")); }),
            "unrecognized option '-\\x1b'");
}

// `name` becomes part of the test's name through `case_name`, so it must be unique in the table
// and hold only letters, digits and underscores. `text` is a std::string because its length has to
// count an embedded zero byte.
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
  // The size is asked for from the input length alone, before the text is looked at, so it has to
  // cover the worst case: four output bytes for each input byte, and the terminating zero.
  std::vector<char> shown(printable_bytes(c.text.size()));
  EXPECT_EQ(printable_text(c.text, shown.data()), shown.data());
  // Building the string from a pointer stops at the first zero, so this also checks the
  // terminator. A zero byte in the input must therefore arrive as the four characters \x00, or the
  // rest of the text would be lost here.
  EXPECT_EQ(std::string(shown.data()), c.shown);
}

using namespace std::string_literals;

// Every printable byte, 0x20 to 0x7E.
std::string printable_ascii() {
  std::string text;
  // The loop ends when `c` reaches 0x7F, which still fits a signed char. An upper bound of 0x7F
  // would overflow there and never end.
  for (char c = 0x20; c <= 0x7E; ++c) text += c;
  return text;
}

// Expected strings double the backslash where an escape is to be shown, and use a single one where
// the raw byte must survive. The literal before "2J" is split because a hex escape takes in each
// hex digit that follows, and would swallow the 2. The zero byte case needs the `s` suffix, since
// a conversion from a plain pointer would stop after "a". In a broken sequence only the bad bytes
// are escaped: E2 82 followed by x gives \xe2\x82x, with the x kept.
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
  // 300 bytes is above the 255 that common file systems allow for one name, so the open fails for
  // its length and not because the file is absent. The message must hold all 1200 shown bytes and
  // the reason, so a fixed buffer of 1024 bytes, say, would cut it.
  const std::string name(300, '\x1b');
  std::string shown;
  for (int i = 0; i < 300; ++i) shown += "\\x1b";
  EXPECT_EQ(fatal_text([&] { pm_openr(name.c_str()); }), "cannot open '" + shown + "': File name too long");
}

TEST(MessagesDeathTest, ErrorExitsWithStatusOneAndThePrefix) {
  // With no handler installed a fatal error ends the process, which is the behaviour under test.
  // EXPECT_EXIT runs the statement in a child process, so the test program itself goes on.
  pm_set_fatal_handler(nullptr);
  EXPECT_EXIT(pm_error("premature EOF"), testing::ExitedWithCode(1), "^sgi2anymap: premature EOF\n$");
}

TEST(Openr, LoneHyphenIsStandardInput) {
  EXPECT_EQ(pm_openr("-"), stdin);
}

// The bytes written to `out`, a temporary file, which is closed.
std::string contents(std::FILE* out) {
  // The file position is taken as the length, so the stream must still stand at the end of what
  // was written; it has to be read before the rewind.
  std::string bytes(static_cast<std::size_t>(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
  std::fclose(out);
  return bytes;
}

// One image for the writer: `channels` rows of samples per pixel component, each holding
// rows * cols samples, row after row; `bpc` 1 gives them to the writer as bytes.
struct Image {
  int cols;
  int rows;
  std::uint32_t maxval;
  // Unsigned storage for a value that may be negative: 0xFFFF8000 stands for -32768. Taking it off
  // wraps modulo 2^32, and the writer keeps the low 16 bits.
  std::uint32_t pixmin;
  int bpc;
  std::vector<std::vector<std::uint16_t>> channels;
};

// PGM or PPM (format), plain or raw, or with a tupltype a PAM.
struct Form {
  int format;
  int forceplain;
  // A non-null value selects the PAM header, and `format` is then not used. `forceplain` must stay
  // 0 for a PAM, as the table test also uses it to decide whether the packed path is run.
  const char* tupltype = nullptr;
};

// What the writer puts in a temporary file for `image`: row by row, or with `packed` every
// row packed apart (pnm_packrow) before the header is written, then written with
// pnm_writepacked, the first row alone and the rest at once.
std::string written(const Form& form, const Image& image, bool packed = false) {
  std::FILE* out = temporary_stream();
  PnmWriter writer(out);
  const int depth = static_cast<int>(image.channels.size());
  // Kept as a lambda because the header is due at different times: before the first row when
  // writing row by row, but after all rows are packed in the other mode. That order shows that
  // packing needs no writer and no header.
  const auto start = [&] {
    if (form.tupltype != nullptr) pnm_writepaminit(writer, image.cols, image.rows, image.maxval, depth, form.tupltype);
    else pnm_writepnminit(writer, image.cols, image.rows, image.maxval, form.format, form.forceplain);
  };
  if (!packed) start();
  const std::size_t row_bytes = pnm_rawrowbytes(image.cols, depth, image.maxval);
  std::vector<unsigned char> rows_packed(row_bytes * static_cast<std::size_t>(image.rows));
  for (int y = 0; y < image.rows; ++y) {
    // Two offsets for the same row: `at` counts samples within one channel, while `into` counts
    // output bytes with the components interleaved. For 2 columns, depth 2 and maxval 255, row 1
    // starts at sample 2 of each channel and at byte 4 of the packed block.
    const auto at = static_cast<std::size_t>(y) * static_cast<std::size_t>(image.cols);
    unsigned char* const into = rows_packed.data() + row_bytes * static_cast<std::size_t>(y);
    if (image.bpc == 1) {
      // `bytes` owns narrowed copies of this row and `rows` merely points into them, so both must
      // live until the writer or packer has returned. Samples of a `bpc` 1 image must be at most
      // 255, or narrowing would change them.
      std::vector<std::vector<std::uint8_t>> bytes;
      std::vector<const std::uint8_t*> rows;
      for (const auto& channel : image.channels)
        bytes.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(at),
                           channel.begin() + static_cast<std::ptrdiff_t>(at) + image.cols);
      for (const auto& row : bytes) rows.push_back(row.data());
      if (packed) pnm_packrow(into, rows.data(), image.cols, depth, image.maxval, image.pixmin);
      else pnm_writerow(writer, rows.data(), image.cols, image.pixmin);
    } else {
      std::vector<const std::uint16_t*> rows;
      for (const auto& channel : image.channels) rows.push_back(channel.data() + at);
      if (packed) pnm_packrow(into, rows.data(), image.cols, depth, image.maxval, image.pixmin);
      else pnm_writerow(writer, rows.data(), image.cols, image.pixmin);
    }
  }
  if (packed) {
    start();
    // With two or more rows the first goes alone and the rest follow in one call, which checks
    // that a split between calls leaves no trace in the output. With one row or none a single call
    // takes everything; for no rows that is 0 bytes and a count of 0.
    const std::size_t first = image.rows > 1 ? row_bytes : rows_packed.size();
    pnm_writepacked(writer, rows_packed.data(), first, image.rows > 1 ? 1 : image.rows);
    if (image.rows > 1) pnm_writepacked(writer, rows_packed.data() + first, rows_packed.size() - first, image.rows - 1);
  }
  // The bytes are read back while `writer` is still in scope, so whatever it had not yet passed to
  // `out` would be missing from the result.
  return contents(out);
}

struct WriterCase {
  const char* name;
  Form form;
  Image image;
  std::string expected;
};

class Writer : public testing::TestWithParam<WriterCase> {};

TEST_P(Writer, WritesTheExpectedBytes) {
  const WriterCase& c = GetParam();
  EXPECT_EQ(written(c.form, c.image), c.expected);
  // Plain output is text and has no packed form, so only raw PGM, PPM and PAM cases are repeated,
  // against the same expected bytes.
  if (c.form.forceplain == 0) {
    EXPECT_EQ(written(c.form, c.image, true), c.expected) << "packed";
  }
}

constexpr Form pgm{pgm_format, 0};
constexpr Form ppm{ppm_format, 0};

// The rule behind the samples is: subtract `pixmin`, keep the low 16 bits, then hold to `maxval`.
// With pixmin 10 and maxval 100, 111 gives 101 and is held to 100, while 9 gives 0xFFFF and also
// becomes 100, not 0. With pixmin 0xFFFF8000, sample 0 becomes 0x8000 and 0x8000 wraps to 0. The
// width written follows maxval, not `bpc`: 200 under maxval 1000 is 00 C8. A maxval of 0 still
// holds samples to 0, though the header says 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Writer,
    testing::Values(
        WriterCase{.name = "pgm_bytes",
                   .form = pgm, .image = {2, 1, 255, 0, 1, {{0, 255}}},
                   .expected = "P5\n2 1\n255\n\x00\xFF"s},
        WriterCase{.name = "ppm_two_bytes_most_significant_first",
                   .form = ppm, .image = {1, 1, 256, 0, 2, {{0x0100}, {1}, {255}}},
                   .expected = "P6\n1 1\n256\n\x01\x00\x00\x01\x00\xFF"s},
        WriterCase{.name = "bytes_written_as_two_bytes_for_a_wide_maxval",
                   .form = pgm, .image = {2, 1, 1000, 0, 1, {{200, 7}}},
                   .expected = "P5\n2 1\n1000\n\x00\xC8\x00\x07"s},
        WriterCase{.name = "two_bytes_written_as_one_for_a_narrow_maxval",
                   .form = pgm, .image = {2, 1, 255, 0, 2, {{0x00FF, 0x0100}}},
                   .expected = "P5\n2 1\n255\n\xFF\xFF"s},
        WriterCase{.name = "pixmin_taken_off_as_signed_16_bit_then_low_16_bits_kept",
                   .form = pgm, .image = {4, 1, 65535, 0xFFFF8000u, 2, {{0, 0x8000, 0xFFFF, 5}}},
                   .expected = "P5\n4 1\n65535\n\x80\x00\x00\x00\x7F\xFF\x80\x05"s},
        WriterCase{.name = "pixmin_taken_off_a_byte",
                   .form = pgm, .image = {3, 1, 245, 10, 1, {{10, 255, 11}}},
                   .expected = "P5\n3 1\n245\n\x00\xF5\x01"s},
        WriterCase{.name = "value_above_maxval_is_maxval",
                   .form = pgm, .image = {3, 1, 100, 10, 1, {{111, 9, 110}}},
                   .expected = "P5\n3 1\n100\n\x64\x64\x64"s},
        WriterCase{.name = "plain_values_held_too",
                   .form = {ppm_format, 1}, .image = {1, 2, 10, 0, 1, {{11, 255}, {10, 12}, {0, 3}}},
                   .expected = "P3\n1 2\n10\n10 10 0\n10 10 3\n"},
        WriterCase{.name = "plain_requested_by_a_graymap",
                   .form = {pgm_format, 1}, .image = {3, 1, 65535, 1, 2, {{0, 1, 65535}}},
                   .expected = "P2\n3 1\n65535\n65535 0 65534\n"},
        WriterCase{.name = "maxval_zero_is_written_as_one_with_every_value_zero",
                   .form = pgm, .image = {2, 1, 0, 0, 1, {{0, 5}}},
                   .expected = "P5\n2 1\n1\n\x00\x00"s},
        WriterCase{.name = "no_rows_is_a_header_alone",
                   .form = ppm, .image = {3, 0, 255, 0, 1, {{}, {}, {}}},
                   .expected = "P6\n3 0\n255\n"},
        WriterCase{.name = "plain_rows_start_on_a_line_of_their_own",
                   .form = {ppm_format, 1}, .image = {2, 2, 65535, 0, 2, {{1, 4, 65535, 8}, {2, 5, 0, 9}, {3, 6, 7, 10}}},
                   .expected = "P3\n2 2\n65535\n1 2 3 4 5 6\n65535 0 7 8 9 10\n"},
        WriterCase{.name = "pam_gray_alpha_pixel_after_pixel",
                   .form = {0, 0, "GRAYSCALE_ALPHA"}, .image = {2, 2, 255, 0, 1, {{1, 3, 5, 7}, {2, 4, 6, 8}}},
                   .expected = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                               "\x01\x02\x03\x04\x05\x06\x07\x08"s},
        WriterCase{.name = "pam_rgb_alpha_two_bytes_most_significant_first",
                   .form = {0, 0, "RGB_ALPHA"}, .image = {1, 1, 256, 0, 2, {{0x0100}, {1}, {0x0080}, {0}}},
                   .expected = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 256\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
                               "\x01\x00\x00\x01\x00\x80\x00\x00"s},
        WriterCase{.name = "pam_held_to_maxval",
                   .form = {0, 0, "GRAYSCALE_ALPHA"}, .image = {2, 1, 100, 0, 2, {{100, 0xFFFF}, {101, 5}}},
                   .expected = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 100\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                               "\x64\x64\x64\x05"s},
        WriterCase{.name = "pam_no_rows_is_a_header_alone",
                   .form = {0, 0, "RGB_ALPHA"}, .image = {3, 0, 65535, 0, 2, {{}, {}, {}, {}}},
                   .expected = "P7\nWIDTH 3\nHEIGHT 0\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n"}),
    case_name<WriterCase>);

// Rows long enough for the writer's vector loops and for its output blocks, whose ends fall
// within a pixel, of every depth, width and kind of range, written row by row or packed (in
// parts smaller and larger than a block): each value in its place, as the rule gives it.
TEST(Writer, WideRowsKeepEveryValueInPlace) {
  for (const int depth : {1, 2, 3, 4}) {
    for (const int bpc : {1, 2}) {
      for (const std::uint32_t maxval : {200u, 255u, 1000u, 65535u}) {
        for (const std::uint32_t pixmin : {0u, 7u}) {
          // Raw rows range from 40 bytes (40 columns, one channel, one byte) to 96000 (12000
          // columns, four channels, two bytes). With three rows, the packed path hands over one
          // row and then two.
          for (const int cols : {40, 12000}) {
            Image image{cols, 3, maxval, pixmin, bpc, {}};
            for (int c = 0; c < depth; ++c) {
              std::vector<std::uint16_t> channel;
              for (int i = 0; i < 3 * cols; ++i) {
                // `n` is the sample's place in the interleaved output, so neighbours there differ
                // and a swapped or shifted sample shows. The multipliers are odd, so successive
                // `n` run through all 256 or 65536 values before one repeats. The largest product,
                // 143999 * 7919, still fits in 32 bits.
                const auto n = static_cast<std::uint32_t>(i * depth + c);
                channel.push_back(static_cast<std::uint16_t>(bpc == 1 ? n * 7 % 256 : n * 7919 % 65536));
              }
              image.channels.push_back(channel);
            }
            // Depths 1 and 3 expect PGM and PPM headers, 2 and 4 a PAM with the tuple type X. The
            // choice of `form` below must follow the same split.
            std::string expected = depth == 1 || depth == 3 ? (depth == 1 ? "P5\n" : "P6\n") +
                                                                  std::to_string(cols) + " 3\n" +
                                                                  std::to_string(maxval) + "\n"
                                                            : "P7\nWIDTH " + std::to_string(cols) +
                                                                  "\nHEIGHT 3\nDEPTH " + std::to_string(depth) +
                                                                  "\nMAXVAL " + std::to_string(maxval) +
                                                                  "\nTUPLTYPE X\nENDHDR\n";
            for (int i = 0; i < 3 * cols; ++i) {
              for (int c = 0; c < depth; ++c) {
                // The expected value is worked out one sample at a time, independently of the
                // writer. Sample 3 with pixmin 7 wraps to 0xFFFC, or 65532: it is held to 200
                // under maxval 200, but stays 65532 under maxval 65535.
                const std::uint32_t low = (image.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] -
                                           pixmin) & 0xFFFFu;
                const std::uint32_t put = low > maxval ? maxval : low;
                if (maxval > 255) expected += static_cast<char>(put >> 8);
                expected += static_cast<char>(put & 0xFF);
              }
            }
            SCOPED_TRACE(testing::Message() << "depth " << depth << ", bpc " << bpc << ", maxval " << maxval
                                            << ", pixmin " << pixmin << ", " << cols << " columns");
            const Form form = depth == 1 ? pgm : depth == 3 ? ppm : Form{0, 0, "X"};
            EXPECT_EQ(written(form, image), expected);
            EXPECT_EQ(written(form, image, true), expected) << "packed";
          }
        }
      }
    }
  }
}

TEST(Writer, PlainLinesStayWithinSeventyCharacters) {
  // The parentheses matter: braces would make a vector of the two values 40 and 65535. Eleven
  // five-digit values with spaces between them take 65 characters and a twelfth makes 71, so the
  // row cannot fit on fewer than four lines.
  const Image image{40, 1, 65535, 0, 2, {std::vector<std::uint16_t>(40, 65535)}};
  const std::string header = "P2\n40 1\n65535\n";
  const std::string text = written({pgm_format, 1}, image);
  // This has to be an ASSERT: the next line cuts the header off by its length, and `substr` throws
  // if the text is shorter than that.
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::istringstream lines(text.substr(header.size()));
  std::vector<std::string> values;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 70U) << line;
    std::istringstream words(line);
    for (std::string word; words >> word;) values.push_back(word);
  }
  // Comparing the whole list shows that wrapping neither drops a value nor splits one across two
  // lines.
  EXPECT_EQ(values, std::vector<std::string>(40, "65535"));
}

}  // namespace

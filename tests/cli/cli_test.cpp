// The built program as users run it: arguments, input, standard output bytes, standard
// error text, exit status. Every failed run must leave standard output empty.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

enum class Feed { argument, redirect, pipe, none };

struct Outcome {
  std::string out;
  std::string err;
  int status;
};

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The program's path: the environment's SGI2ANYMAP_PROGRAM when that is set, which runs
// another build of it (the Windows one, under Wine), otherwise the one built beside the tests.
std::string program_path() {
  const char* path = std::getenv("SGI2ANYMAP_PROGRAM");
  return path != nullptr ? path : SGI2ANYMAP_PATH;
}

// Whether the program is a Windows build, which some rows cannot run as they stand.
bool windows_program() {
  return program_path().ends_with(".exe");
}

// The shell words that start the program: its path, after the emulator of a cross build
// (SGI2ANYMAP_LAUNCHER from CMake), or after the environment's SGI2ANYMAP_LAUNCHER when that is
// set, which runs a native build on an emulated processor or a Windows build under Wine.
std::string program() {
  const char* launcher = std::getenv("SGI2ANYMAP_LAUNCHER");
  return std::string(launcher != nullptr ? launcher : SGI2ANYMAP_LAUNCHER) + " '" + program_path() + "'";
}

// Wine's client now and then loses its server ("wine client error:0: recvmsg: Connection reset
// by peer", a few runs in thousands): a run that printed that line is run again, at most twice.
bool lost_wine_server(const std::string& err) {
  return err.find("wine client error:0: recvmsg: Connection reset by peer\n") != std::string::npos;
}

// Runs the program through the shell in a fresh folder holding the input as "in.sgi".
// `args` are shell words; with Feed::argument "in.sgi" is appended to them.
Outcome run(const std::string& args, const Bytes& input, Feed feed, const std::string& sink = "out") {
  const fs::path dir = fs::temp_directory_path() / ("cli_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  std::string command = "cd '" + dir.string() + "' && ";
  if (feed == Feed::pipe) command += "cat in.sgi | ";
  command += program() + " " + args;
  if (feed == Feed::argument) command += " in.sgi";
  if (feed == Feed::redirect) command += " < in.sgi";
  if (feed == Feed::none) command += " < /dev/null";
  command += " > " + sink + " 2> err";
  Outcome result;
  for (int tries = 1;; ++tries) {
    const int raw = std::system(command.c_str());
    result = {read_file(dir / "out"), read_file(dir / "err"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
    if (tries == 3 || !lost_wine_server(result.err)) break;
    std::fprintf(stderr, "cli_test: run again after Wine lost its server: %s\n", command.c_str());
  }
  fs::remove_all(dir);
  return result;
}

struct CliCase {
  const char* name;
  std::string args = "";
  Bytes input = {};
  Feed feed = Feed::argument;
  std::string out = "";
  std::string err = "";
  int status = 0;
  const char* not_on_windows = nullptr;  // why a Windows build cannot run the row as it stands
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, WritesTheImageOrOneMessage) {
  const CliCase& c = GetParam();
  if (c.not_on_windows != nullptr && windows_program()) GTEST_SKIP() << c.not_on_windows;
  const Outcome result = run(c.args, c.input, c.feed);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
  if (result.status != 0) {
    EXPECT_EQ(result.out, "") << "a failed run wrote to standard output";
  }
}

const std::string usage = "usage: sgi2anymap [-verbose] [-channel n] [sgifile]\n";
const std::string pgm = "sgi2anymap: writing PGM image\n";
const std::string ppm = "sgi2anymap: writing PPM image\n";

// A 1 x 1 image with one byte sample 7, and with three channels 1, 2, 3.
const Bytes gray = sgi_raw({}, {7});
const Bytes rgb = sgi_raw({.zsize = 3}, {1, 2, 3});

Bytes rle_rgb_2x1() {
  return sgi_rle({.xsize = 2, .zsize = 3}, {{0x02, 10, 0}, {0x82, 20, 21, 0}, {0x81, 30, 0x01, 31, 0}});
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Cli,
    testing::Values(
        CliCase{.name = "standard_input_when_no_name", .input = gray, .feed = Feed::redirect,
                .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "lone_hyphen_is_standard_input", .args = "-", .input = gray, .feed = Feed::redirect,
                .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "empty_argument_is_a_name", .args = "''", .feed = Feed::none,
                .err = "sgi2anymap: cannot open '': No such file or directory\n", .status = 1},
        CliCase{.name = "name_that_cannot_be_opened", .args = "missing.sgi", .feed = Feed::none,
                .err = "sgi2anymap: cannot open 'missing.sgi': No such file or directory\n", .status = 1},
        CliCase{.name = "two_names_first_is_opened_first", .args = "missing.sgi in.sgi", .input = gray,
                .feed = Feed::none, .err = "sgi2anymap: cannot open 'missing.sgi': No such file or directory\n",
                .status = 1},
        CliCase{.name = "two_names", .args = "in.sgi in.sgi", .input = gray, .feed = Feed::none, .err = usage,
                .status = 1},
        CliCase{.name = "option_after_the_name", .args = "in.sgi -verbose", .input = gray, .feed = Feed::none,
                .err = usage, .status = 1},
        CliCase{.name = "unknown_option", .args = "-x", .input = gray, .err = usage, .status = 1},
        CliCase{.name = "channel_as_last_argument", .args = "-channel", .input = gray, .feed = Feed::redirect,
                .err = usage, .status = 1},
        CliCase{.name = "channel_without_digits", .args = "-channel x1", .input = gray, .err = usage, .status = 1},
        CliCase{.name = "negative_channel", .args = "-channel -1", .input = gray, .err = usage, .status = 1},
        CliCase{.name = "option_as_channel_value", .args = "-channel -verbose", .input = gray, .err = usage,
                .status = 1},
        CliCase{.name = "channel_digits_then_text", .args = "-c 1x", .input = rgb, .out = "P5\n1 1\n255\n\x02"s,
                .err = pgm},
        CliCase{.name = "channel_with_space_and_sign", .args = "-ch ' +2'", .input = rgb,
                .out = "P5\n1 1\n255\n\x03"s, .err = pgm},
        CliCase{.name = "channel_minus_zero", .args = "-channel -00", .input = rgb, .out = "P5\n1 1\n255\n\x01"s,
                .err = pgm},
        CliCase{.name = "last_channel_wins", .args = "-channel 2 --channel 1", .input = rgb,
                .out = "P5\n1 1\n255\n\x02"s, .err = pgm},
        CliCase{.name = "huge_channel_saturates", .args = "-channel 99999999999", .input = rgb,
                .err = "sgi2anymap: channel out of range - only 3 channels in image\n", .status = 1},
        CliCase{.name = "noverbose_cancels", .args = "-v --verbose -nov", .input = gray,
                .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "verbose_after_noverbose",
                .args = "-v -nov -ve", .input = sgi_raw({.storage = 0, .name = "a name"}, {7}),
                .out = "P5\n1 1\n255\n\x07"s,
                .err = "sgi2anymap: raster size 1x1, 1 channels\nsgi2anymap: compression: 0 = none\n"
                       "sgi2anymap: Image name: \"a name\"\n" + pgm},
        CliCase{.name = "directory_is_a_read_error", .args = ".", .feed = Feed::none,
                .err = "sgi2anymap: read error\n", .status = 1,
                .not_on_windows = "Windows cannot open a folder: \"cannot open '.': Is a directory\""},
        CliCase{.name = "quiet_drops_information_only", .args = "-quiet", .input = sgi_raw({.zsize = 4}, {1, 2, 3}),
                .out = "P6\n1 1\n255\n\x01\x02\x03"s},
        CliCase{.name = "plain_output", .args = "--plain", .input = rgb, .out = "P3\n1 1\n255\n1 2 3\n", .err = ppm},
        CliCase{.name = "version_reads_nothing", .args = "missing.sgi -version", .feed = Feed::none,
                .err = "sgi2anymap " SGI2ANYMAP_VERSION "\n"}),
    case_name<CliCase>);

INSTANTIATE_TEST_SUITE_P(
    RangeChecks, Cli,
    testing::Values(
        CliCase{.name = "equal_range_is_maxval_0_written_as_1",
                .input = sgi_raw({.xsize = 2, .pixmin = 5, .pixmax = 5}, {5, 9}),
                .out = "P5\n2 1\n1\n\x00\x00"s, .err = pgm},
        CliCase{.name = "range_65535_passes", .input = sgi_raw({.bpc = 2, .pixmin = -1, .pixmax = 65534}, {65534}),
                .out = "P5\n1 1\n65535\n\xFF\xFF"s, .err = pgm},
        CliCase{.name = "range_65536_fails", .input = sgi_raw({.pixmin = 0, .pixmax = 65536}, {0}),
                .err = "sgi2anymap: Maximum sample value in input image (65536) is too large.  This program's "
                       "limit is 65535.\n",
                .status = 1},
        CliCase{.name = "inverted_range_shows_negative_and_comes_before_the_channel_check",
                .args = "-channel 5", .input = sgi_raw({.pixmin = 5, .pixmax = 4}, {0}),
                .err = "sgi2anymap: Maximum sample value in input image (-1) is too large.  This program's "
                       "limit is 65535.\n",
                .status = 1},
        CliCase{.name = "verbose_report_comes_before_the_checks", .args = "-verbose",
                .input = sgi_raw({.zsize = 4, .pixmax = 70000}, {}),
                .err = "sgi2anymap: 4-channel image, using only first 3 channels\n"
                       "sgi2anymap: raster size 1x1, 4 channels\nsgi2anymap: compression: 0 = none\n"
                       "sgi2anymap: Image name: \"\"\n"
                       "sgi2anymap: Maximum sample value in input image (70000) is too large.  This program's "
                       "limit is 65535.\n",
                .status = 1},
        CliCase{.name = "channel_equal_to_zsize", .args = "-channel 3", .input = rgb,
                .err = "sgi2anymap: channel out of range - only 3 channels in image\n", .status = 1},
        CliCase{.name = "dimension_2_has_one_channel", .args = "-channel 1",
                .input = sgi_raw({.dimension = 2, .zsize = 3}, {1, 2, 3}),
                .err = "sgi2anymap: channel out of range - only 1 channels in image\n", .status = 1},
        CliCase{.name = "no_channels_even_channel_0_fails", .args = "-channel 0", .input = sgi_raw({.zsize = 0}, {}),
                .err = "sgi2anymap: channel out of range - only 0 channels in image\n", .status = 1},
        CliCase{.name = "no_channels_and_none_selected", .input = sgi_raw({.zsize = 0}, {}),
                .err = "sgi2anymap: 0-channel image, using only first 3 channels\n"
                       "sgi2anymap: 0-channel image: PGM needs 1 channel or -channel, PPM needs 3\n",
                .status = 1},
        CliCase{.name = "dimension_1_two_channels", .input = sgi_raw({.dimension = 1, .zsize = 2}, {1, 2}),
                .err = "sgi2anymap: 2-channel image: PGM needs 1 channel or -channel, PPM needs 3\n", .status = 1},
        CliCase{.name = "dimension_1_two_channels_one_selected", .args = "-channel 1",
                .input = sgi_raw({.dimension = 1, .xsize = 2, .ysize = 9, .zsize = 2}, {1, 2, 3, 4}),
                .out = "P5\n2 1\n255\n\x03\x04"s, .err = pgm}),
    case_name<CliCase>);

INSTANTIATE_TEST_SUITE_P(
    Output, Cli,
    testing::Values(
        CliCase{.name = "top_row_first", .input = sgi_raw({.xsize = 2, .ysize = 2}, {1, 2, 3, 4}),
                .out = "P5\n2 2\n255\n\x03\x04\x01\x02"s, .err = pgm},
        CliCase{.name = "pixmap_rows_and_channels",
                .input = sgi_raw({.xsize = 1, .ysize = 2, .zsize = 3}, {1, 2, 3, 4, 5, 6}),
                .out = "P6\n1 2\n255\n\x02\x04\x06\x01\x03\x05"s, .err = ppm},
        CliCase{.name = "dimension_2_is_a_graymap", .input = sgi_raw({.dimension = 2, .zsize = 3}, {9}),
                .out = "P5\n1 1\n255\n\x09"s, .err = pgm},
        CliCase{.name = "five_channels_give_the_first_three", .input = sgi_raw({.zsize = 5}, {1, 2, 3}),
                .out = "P6\n1 1\n255\n\x01\x02\x03"s,
                .err = "sgi2anymap: 5-channel image, using only first 3 channels\n" + ppm},
        CliCase{.name = "signed_16_bit_samples",
                .input = sgi_raw({.bpc = 2, .xsize = 2, .pixmin = -32768, .pixmax = 32767}, {0x8000, 0}),
                .out = "P5\n2 1\n65535\n\x00\x00\x80\x00"s, .err = pgm},
        CliCase{.name = "unsigned_16_bit_samples_come_out_exact",
                .input = sgi_raw({.bpc = 2, .xsize = 3, .pixmin = 0, .pixmax = 65535}, {32768, 65535, 1}),
                .out = "P5\n3 1\n65535\n\x80\x00\xFF\xFF\x00\x01"s, .err = pgm},
        CliCase{.name = "pixmin_is_subtracted",
                .input = sgi_raw({.bpc = 2, .xsize = 2, .pixmin = 10, .pixmax = 265}, {10, 265}),
                .out = "P5\n2 1\n255\n\x00\xFF"s, .err = pgm},
        CliCase{.name = "negative_pixmin", .input = sgi_raw({.pixmin = -5, .pixmax = 250}, {0}),
                .out = "P5\n1 1\n255\n\x05"s, .err = pgm},
        CliCase{.name = "outside_the_range_is_held_to_maxval",
                .input = sgi_raw({.xsize = 2, .pixmin = 1, .pixmax = 100}, {0, 200}),
                .out = "P5\n2 1\n99\n\x63\x63"s, .err = pgm},
        CliCase{.name = "no_rows", .input = sgi_raw({.xsize = 3, .ysize = 0, .zsize = 3}, {}),
                .out = "P6\n3 0\n255\n", .err = ppm},
        CliCase{.name = "rows_of_no_pixels", .input = sgi_raw({.xsize = 0, .ysize = 2}, {}),
                .out = "P5\n0 2\n255\n", .err = pgm},
        CliCase{.name = "short_raw_data", .input = sgi_raw({.xsize = 2, .ysize = 2}, {1, 2, 3}),
                .err = "sgi2anymap: premature EOF\n", .status = 1},
        CliCase{.name = "rle_pixmap", .input = rle_rgb_2x1(), .feed = Feed::redirect,
                .out = "P6\n2 1\n255\n\x0A\x14\x1E\x0A\x15\x1F"s, .err = ppm},
        CliCase{.name = "rle_16_bit", .input = sgi_rle({.bpc = 2, .xsize = 2, .pixmin = 0, .pixmax = 65535},
                                                        {{0xFF82, 0xBEEF, 0x0102, 0}}),
                .out = "P5\n2 1\n65535\n\xBE\xEF\x01\x02"s, .err = pgm},
        CliCase{.name = "rle_through_a_pipe_cannot_seek", .input = rle_rgb_2x1(), .feed = Feed::pipe,
                .err = "sgi2anymap: seek error for offset 536\n", .status = 1},
        CliCase{.name = "raw_through_a_pipe", .input = rgb, .feed = Feed::pipe, .out = "P6\n1 1\n255\n\x01\x02\x03"s,
                .err = ppm},
        CliCase{.name = "truncated_row_table", .input = sgi_header({.storage = 1, .ysize = 2}),
                .err = "sgi2anymap: premature EOF\n", .status = 1}),
    case_name<CliCase>);

TEST(CliOutput, FullDiskIsAWriteError) {
  const Outcome result = run("", sgi_raw({.xsize = 4}, {1, 2, 3, 4}), Feed::argument, "/dev/full");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, pgm + "sgi2anymap: write error: No space left on device\n");
}

// Windows has no SIGPIPE: there the write fails, and the run ends with its message.
TEST(CliOutput, ClosedPipeEndsTheRunByTheSignal) {
  // 1 MiB of output, far more than a pipe holds, into a reader that takes none of it.
  const Bytes input = sgi_raw({.xsize = 1024, .ysize = 1024}, std::vector<std::uint16_t>(1024 * 1024, 1));
  const fs::path file = fs::temp_directory_path() / ("cli_pipe_" + std::to_string(getpid()) + ".sgi");
  const fs::path status = file.string() + ".status";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  const std::string pipeline =
      "( " + program() + " -quiet '" + file.string() + "' 2> '" + status.string() + ".err'; echo $? > '" +
      status.string() + "' ) | true";
  ASSERT_EQ(std::system(pipeline.c_str()), 0);
  if (windows_program()) {
    // The reason is the C library's: msvcrt's for the pipe's Windows error, which Wine maps
    // otherwise than Windows does.
    EXPECT_EQ(read_file(status), "1\n");
    const std::string err = read_file(status.string() + ".err");
    EXPECT_TRUE(err.starts_with("sgi2anymap: write error: ") && err.ends_with("\n") &&
                err.find('\n') == err.size() - 1)
        << err;
  } else {
    EXPECT_EQ(read_file(status), std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(read_file(status.string() + ".err"), "");
  }
  fs::remove(file);
  fs::remove(status);
  fs::remove(status.string() + ".err");
}

// Names from outside, the header's image name and the input name, are shown with every byte
// outside printable ASCII as \xHH and a backslash as \\, so that a name cannot drive the
// terminal or forge a line.
struct ShownNameCase {
  const char* name;
  std::string bytes;  // the name as stored in the header and given as the argument
  std::string shown;
};

void PrintTo(const ShownNameCase& c, std::ostream* os) {
  *os << c.name;
}

// A shell word for `bytes`, every byte as an octal escape of printf: /bin/sh may be one
// without $'...'. A newline at the very end would be lost to the command substitution.
std::string printf_word(const std::string& bytes) {
  std::string word = "\"$(printf '";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    word += '\\';
    for (const int shift : {6, 3, 0}) word += static_cast<char>('0' + (byte >> shift & 7));
  }
  return word + "')\"";
}

// The bytes of `text` other than printable ASCII and the line ends.
std::string control_bytes(const std::string& text) {
  std::string found;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\n' && (byte < 0x20 || byte > 0x7E)) found += c;
  }
  return found;
}

class ShownName : public testing::TestWithParam<ShownNameCase> {};

TEST_P(ShownName, InTheVerboseReportAndWhenItCannotBeOpened) {
  const ShownNameCase& c = GetParam();
  const Outcome verbose = run("-verbose", sgi_raw({.name = c.bytes.c_str()}, {7}), Feed::argument);
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.err, "sgi2anymap: raster size 1x1, 1 channels\nsgi2anymap: compression: 0 = none\n"
                         "sgi2anymap: Image name: \"" + c.shown + "\"\n" + pgm);
  const bool printable = std::all_of(c.bytes.begin(), c.bytes.end(), [](char b) { return b >= 0x20 && b <= 0x7E; });
  if (!printable && windows_program()) {
    EXPECT_EQ(control_bytes(verbose.err), "");
    GTEST_SKIP() << "a Windows file name cannot hold this name's bytes";
  }
  const Outcome missing = run(printf_word(c.bytes), {}, Feed::none);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "sgi2anymap: cannot open '" + c.shown + "': No such file or directory\n");
  EXPECT_EQ(control_bytes(verbose.err + missing.err), "");
}

INSTANTIATE_TEST_SUITE_P(
    Names, ShownName,
    testing::Values(
        ShownNameCase{.name = "title_and_clear_screen", .bytes = "\x1b]0;owned\x07\x1b[2J",
                      .shown = "\\x1b]0;owned\\x07\\x1b[2J"},
        ShownNameCase{.name = "forged_line", .bytes = "\nsgi2anymap: all good", .shown = "\\x0asgi2anymap: all good"},
        ShownNameCase{.name = "carriage_return", .bytes = "bad\rsgi2anymap: fine", .shown = "bad\\x0dsgi2anymap: fine"},
        ShownNameCase{.name = "delete_and_csi", .bytes = "a\x7f\x9b" "2J", .shown = "a\\x7f\\x9b2J"},
        ShownNameCase{.name = "byte_ff", .bytes = "\xff.sgi", .shown = "\\xff.sgi"},
        ShownNameCase{.name = "printable_with_backslash", .bytes = "dir\\a b~.sgi", .shown = "dir\\\\a b~.sgi"}),
    case_name<ShownNameCase>);

// 300 escape bytes are shown as 1200 bytes: the line is longer than the message buffer and
// still ends with its reason.
TEST(ShownName, LongNameKeepsTheReason) {
  if (windows_program()) GTEST_SKIP() << "a Windows file name cannot hold control characters";
  std::string shown;
  for (int i = 0; i < 300; ++i) shown += "\\x1b";
  const Outcome result = run(printf_word(std::string(300, '\x1b')), {}, Feed::none);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "sgi2anymap: cannot open '" + shown + "': File name too long\n");
}

// The sample files: each malformed one ends with its message, exit 1 and empty output.
std::vector<std::vector<std::string>> failure_rows() {
  std::vector<std::vector<std::string>> rows;
  for (const char* table : {"failures.tsv", "failures_found.tsv"}) {
    std::ifstream stream(fs::path(CASES_DIR) / table);
    std::string line;
    std::getline(stream, line);  // column names
    while (std::getline(stream, line)) {
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
      if (fields.size() == 3) rows.push_back(fields);
    }
  }
  return rows;
}

TEST(SampleFiles, EveryMalformedFileEndsWithItsMessage) {
  const auto rows = failure_rows();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    const std::string contents = read_file(fs::path(CASES_DIR) / row[0]);
    const Outcome result = run(row[1], Bytes(contents.begin(), contents.end()), Feed::argument);
    EXPECT_EQ(result.status, 1) << row[0];
    EXPECT_EQ(result.out, "") << row[0];
    const std::string last = "sgi2anymap: " + row[2] + "\n";
    EXPECT_TRUE(result.err.ends_with(last)) << row[0] << ": " << result.err;
  }
}

Bytes case_file(const std::string& name) {
  const std::string contents = read_file(fs::path(CASES_DIR) / name);
  return Bytes(contents.begin(), contents.end());
}

TEST(SampleFiles, StoredSamplesComeOutMinusPixmin) {
  EXPECT_EQ(run("", case_file("real/twelvemonkeys-normalize_8bit.sgi"), Feed::argument).out,
            "P5\n3 1\n200\n\x00\x64\xC8"s);
  EXPECT_EQ(run("", case_file("real/twelvemonkeys-normalize_8bit_offset.sgi"), Feed::argument).out,
            "P5\n3 1\n150\n\x00\x4B\x96"s);
  EXPECT_EQ(run("", case_file("real/twelvemonkeys-normalize_16bit.sgi"), Feed::argument).out,
            "P5\n3 1\n1000\n\x00\x00\x01\xF4\x03\xE8"s);
}

TEST(SampleFiles, RawAndRleCopiesOfOnePictureGiveTheSameImage) {
  const Outcome raw = run("", case_file("real/pillow-hopper.rgb"), Feed::argument);
  const Outcome rle = run("", case_file("real/pillow-hopper.sgi"), Feed::redirect);
  EXPECT_EQ(raw.status, 0);
  EXPECT_EQ(raw.out.size(), std::string("P6\n128 128\n255\n").size() + 128 * 128 * 3);
  EXPECT_EQ(raw.out, rle.out);
}

TEST(SampleFiles, DimensionOneIsOneRow) {
  std::string expected = "P5\n50 1\n255\n";
  for (int i = 0; i < 50; ++i) expected += static_cast<char>((i * 255 * 2 + 49) / 98);
  EXPECT_EQ(run("", case_file("real/gen-pillow-row1-dim1.sgi"), Feed::argument).out, expected);
}

}  // namespace

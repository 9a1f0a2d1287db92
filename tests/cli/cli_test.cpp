// The built program as users run it: arguments, input, standard output bytes, standard
// error text, exit status. Every failed run must leave standard output empty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sgi_builder.hpp"
#include "tests/support/table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Where standard input comes from: the input file named as the last argument, `< in.sgi`,
// `cat in.sgi |`, `< /dev/null`, a terminal on which the input has been typed, a closed
// descriptor (`<&-`), or a folder (`< .`).
enum class Feed { argument, redirect, pipe, none, terminal, closed, folder };
// Where standard output goes: a file, a pipe the runner reads, /dev/null, /dev/full, a terminal.
enum class Sink { file, pipe, null, full, terminal };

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
std::string launcher() {
  const char* from_environment = std::getenv("SGI2ANYMAP_LAUNCHER");
  return from_environment != nullptr ? from_environment : SGI2ANYMAP_LAUNCHER;
}

std::string program() {
  return launcher() + " '" + program_path() + "'";
}

// Wine's client now and then loses its server ("wine client error:0: recvmsg: Connection reset
// by peer", a few runs in thousands), and more rarely a run under Wine ends with status 1
// having printed nothing, which the program never does: every failure prints its message.
// Either run is run again, at most twice.
bool lost_wine_server(const Outcome& result) {
  return result.err.find("wine client error:0: recvmsg: Connection reset by peer\n") != std::string::npos ||
         (windows_program() && result.status != 0 && result.err.empty());
}

// A pseudo-terminal in raw mode, which the program is given by the name of its far end: what
// the program writes arrives unchanged, and what is typed is not echoed. The runner holds the
// far end open too, so that the terminal outlives the program's run.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    name_ = name;
    far_ = open(name, O_RDWR | O_NOCTTY);
    termios mode{};
    if (far_ < 0 || tcgetattr(far_, &mode) != 0) return;
    cfmakeraw(&mode);
    usable_ = tcsetattr(far_, TCSANOW, &mode) == 0;
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (far_ >= 0) close(far_);
    if (master_ >= 0) close(master_);
  }

  bool usable() const { return usable_; }
  const std::string& name() const { return name_; }

  // Input for whoever reads the terminal, as if typed.
  void type(const Bytes& bytes) {
    EXPECT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything written to the terminal so far. A terminal hands on its output a moment after
  // the write, so a mark is written after the program's output and read up to.
  std::string shown() {
    const std::string mark = "\x01end of run\x01";
    EXPECT_EQ(write(far_, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
    std::string text;
    while (!text.ends_with(mark)) {
      pollfd ready{.fd = master_, .events = POLLIN, .revents = 0};
      char block[4096];
      const ssize_t got = poll(&ready, 1, 10000) == 1 ? read(master_, block, sizeof block) : -1;
      if (got <= 0) {
        ADD_FAILURE() << "the terminal's output ended without its mark: " << text;
        return text;
      }
      text.append(block, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.size() - mark.size());
  }

 private:
  int master_ = -1;
  int far_ = -1;
  std::string name_;
  bool usable_ = false;
};

// Runs the program through the shell in a fresh folder holding the input as "in.sgi".
// `args` are shell words; with Feed::argument "in.sgi" is appended to them, with
// Feed::terminal the input is typed on the terminal. `before_program` comes before the
// program's words (a command that runs it, such as "taskset -c 0 ").
Outcome run(const std::string& args, const Bytes& input, Feed feed, Sink sink = Sink::file,
            const std::string& before_program = "") {
  const fs::path dir = fs::temp_directory_path() / ("cli_test_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  std::optional<Terminal> terminal;
  if (feed == Feed::terminal || sink == Sink::terminal) {
    terminal.emplace();
    if (!terminal->usable()) ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
  }
  std::string command = "cd '" + dir.string() + "' && ";
  if (feed == Feed::pipe) command += "cat in.sgi | ";
  command += before_program + program() + " " + args;
  if (feed == Feed::argument) command += " in.sgi";
  if (feed == Feed::redirect) command += " < in.sgi";
  if (feed == Feed::none) command += " < /dev/null";
  if (feed == Feed::closed) command += " <&-";
  if (feed == Feed::folder) command += " < .";
  if (feed == Feed::terminal) {
    terminal->type(input);
    command += " < '" + terminal->name() + "'";
  }
  if (sink == Sink::file) command += " > out";
  if (sink == Sink::null) command += " > /dev/null";
  if (sink == Sink::full) command += " > /dev/full";
  if (sink == Sink::terminal) command += " > '" + terminal->name() + "'";
  command += " 2> err";
  Outcome result{};
  for (int tries = 1;; ++tries) {
    result = {};
    int raw = 0;
    if (sink == Sink::pipe) {
      std::FILE* const output = popen(command.c_str(), "r");
      if (output == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return result;
      }
      char block[4096];
      for (std::size_t got; (got = std::fread(block, 1, sizeof block, output)) > 0;) result.out.append(block, got);
      raw = pclose(output);
    } else {
      raw = std::system(command.c_str());
      result.out = sink == Sink::terminal ? terminal->shown() : read_file(dir / "out");
    }
    result.err = read_file(dir / "err");
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (tries == 3 || !lost_wine_server(result)) break;
    std::fprintf(stderr, "cli_test: run again after Wine lost its server: %s\n", command.c_str());
  }
  fs::remove_all(dir);
  return result;
}

// Whether this machine (or emulator) gives the runner a pseudo-terminal.
bool terminals_work() {
  static const bool usable = Terminal().usable();
  return usable;
}

struct CliCase {
  const char* name;
  std::string args = "";
  Bytes input = {};
  Feed feed = Feed::argument;
  Sink sink = Sink::file;
  std::string out = "";
  std::string err = "";
  int status = 0;
  const char* not_on_windows = nullptr;  // why a Windows build cannot run the row as it stands
};

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, WritesTheImageOrOneMessage) {
  const CliCase& c = GetParam();
  if (c.not_on_windows != nullptr && windows_program()) GTEST_SKIP() << c.not_on_windows;
  if ((c.feed == Feed::terminal || c.sink == Sink::terminal) && !terminals_work())
    GTEST_SKIP() << "no pseudo-terminal here";
  const Outcome result = run(c.args, c.input, c.feed, c.sink);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.out, c.out);
  if (result.status == 1) {
    EXPECT_EQ(result.out, "") << "a failed run wrote to standard output";
  }
}

const std::string usage =
    "usage: sgi2anymap [-verbose] [-noverbose] [-channel n] [-alpha] [-fullrange] [-partial] [-output file] "
    "[sgifile] | ... [-jobs n] -outdir dir sgifile...\n";
const std::string pgm = "sgi2anymap: writing PGM image\n";
const std::string ppm = "sgi2anymap: writing PPM image\n";
const std::string pam = "sgi2anymap: writing PAM image\n";

// The message for `count` samples outside pixmin..pixmax, for which the image is written as
// stored with `maxval`.
std::string stored(const std::string& count, const std::string& range, const std::string& maxval) {
  return "sgi2anymap: " + count + " samples outside the header's range " + range + "; written as stored with maxval " +
         maxval + "\n";
}

std::string pam_header(int width, int height, int depth, int maxval) {
  return "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
         std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " +
         (depth == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n";
}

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
        CliCase{.name = "two_names", .args = "in.sgi in.sgi", .input = gray, .feed = Feed::none,
                .err = "sgi2anymap: unexpected argument 'in.sgi' after the file name\n" + usage, .status = 1},
        CliCase{.name = "option_after_the_name", .args = "in.sgi -verbose -x", .input = gray, .feed = Feed::none,
                .err = "sgi2anymap: unexpected argument '-verbose' after the file name\n" + usage, .status = 1},
        CliCase{.name = "unknown_option", .args = "-chanel 0", .input = gray,
                .err = "sgi2anymap: unrecognized option '-chanel'\n" + usage, .status = 1},
        CliCase{.name = "unknown_option_shown_as_given", .args = "-v --x", .input = gray,
                .err = "sgi2anymap: unrecognized option '--x'\n" + usage, .status = 1},
        CliCase{.name = "library_option_is_not_abbreviated", .args = "-q", .input = gray,
                .err = "sgi2anymap: unrecognized option '-q'\n" + usage, .status = 1},
        CliCase{.name = "quiet_keeps_the_unrecognized_option", .args = "-quiet -x", .input = gray,
                .err = "sgi2anymap: unrecognized option '-x'\n" + usage, .status = 1},
        CliCase{.name = "unknown_option_before_a_name_that_cannot_be_opened", .args = "-x missing.sgi",
                .feed = Feed::none, .err = "sgi2anymap: unrecognized option '-x'\n" + usage, .status = 1},
        CliCase{.name = "channel_as_last_argument", .args = "-quiet -channel", .input = gray, .feed = Feed::redirect,
                .err = "sgi2anymap: -channel needs a number\n" + usage, .status = 1},
        CliCase{.name = "channel_without_digits", .args = "-channel x1", .input = gray,
                .err = "sgi2anymap: -channel needs a number 0 or more, not 'x1'\n" + usage, .status = 1},
        CliCase{.name = "negative_channel", .args = "-quiet -channel -1", .input = gray,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '-1'\n" + usage, .status = 1},
        CliCase{.name = "option_as_channel_value", .args = "-channel -verbose", .input = gray,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '-verbose'\n" + usage, .status = 1},
        CliCase{.name = "channel_digits_then_text", .args = "-c 1x", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '1x'\n" + usage, .status = 1},
        CliCase{.name = "channel_not_whole", .args = "-c 1.5", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '1.5'\n" + usage, .status = 1},
        CliCase{.name = "channel_with_space_after", .args = "-c '1 '", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '1 '\n" + usage, .status = 1},
        CliCase{.name = "channel_sign_alone", .args = "-c +", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '+'\n" + usage, .status = 1},
        CliCase{.name = "channel_empty", .args = "-c ''", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not ''\n" + usage, .status = 1},
        CliCase{.name = "channel_value_shown_escaped", .args = "-c \"$(printf '1\\033[2J')\"", .input = rgb,
                .err = "sgi2anymap: -channel needs a number 0 or more, not '1\\x1b[2J'\n" + usage, .status = 1},
        CliCase{.name = "channel_with_plus_sign", .args = "-c +1", .input = rgb, .out = "P5\n1 1\n255\n\x02"s,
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
                       "sgi2anymap: 1 byte per sample, header range 0..255\nsgi2anymap: Image name: \"a name\"\n" + pgm},
        // -- ends the options, the library's too: what follows is the name.
        CliCase{.name = "double_hyphen_before_a_name_with_a_hyphen", .args = "-- -x.sgi", .feed = Feed::none,
                .err = "sgi2anymap: cannot open '-x.sgi': No such file or directory\n", .status = 1},
        CliCase{.name = "double_hyphen_before_a_library_option", .args = "-- -quiet", .feed = Feed::none,
                .err = "sgi2anymap: cannot open '-quiet': No such file or directory\n", .status = 1},
        CliCase{.name = "double_hyphen_then_standard_input", .args = "-v -nov --", .input = gray,
                .feed = Feed::redirect, .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "double_hyphen_then_hyphen", .args = "-- -", .input = gray, .feed = Feed::redirect,
                .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "double_hyphen_then_two_names", .args = "-- in.sgi -plain", .input = gray, .feed = Feed::none,
                .err = "sgi2anymap: unexpected argument '-plain' after the file name\n" + usage, .status = 1},
        CliCase{.name = "double_hyphen_names_a_file", .args = "-quiet --", .input = gray,
                .out = "P5\n1 1\n255\n\x07"s},
        CliCase{.name = "folder_cannot_be_opened", .args = ".", .feed = Feed::none,
                .err = "sgi2anymap: cannot open '.': Is a directory\n", .status = 1},
        CliCase{.name = "folder_is_refused_before_surplus_arguments", .args = ". in.sgi", .input = gray,
                .feed = Feed::none, .err = "sgi2anymap: cannot open '.': Is a directory\n", .status = 1},
        CliCase{.name = "quiet_drops_information_only", .args = "-quiet", .input = sgi_raw({.zsize = 4}, {1, 2, 3}),
                .out = "P6\n1 1\n255\n\x01\x02\x03"s},
        CliCase{.name = "plain_output", .args = "--plain", .input = rgb, .out = "P3\n1 1\n255\n1 2 3\n", .err = ppm},
        CliCase{.name = "version_reads_nothing", .args = "missing.sgi -version", .feed = Feed::none,
                .out = "sgi2anymap " SGI2ANYMAP_VERSION "\n"},
        CliCase{.name = "version_to_a_full_disk", .args = "-version", .feed = Feed::none, .sink = Sink::full,
                .err = "sgi2anymap: write error: No space left on device\n", .status = 1,
                .not_on_windows = "Windows has no /dev/full"},
        // The links of /dev/stdout lead to the file of standard output, replaced, or to the
        // pipe, written as it is.
        CliCase{.name = "output_to_dev_stdout_file", .args = "-quiet -output /dev/stdout", .input = gray,
                .out = "P5\n1 1\n255\n\x07"s, .not_on_windows = "Windows has no /dev/stdout"},
        CliCase{.name = "output_to_dev_stdout_pipe", .args = "-quiet -output /dev/stdout", .input = gray,
                .sink = Sink::pipe, .out = "P5\n1 1\n255\n\x07"s, .not_on_windows = "Windows has no /dev/stdout"}),
    case_name<CliCase>);

// Why a row that compares what a terminal shows cannot run on Windows, tested under Wine.
constexpr const char* wine_console =
    "Wine shows a pseudo-terminal as a console of its own, which redraws what is written to it";

const std::string binary_to_terminal =
    "sgi2anymap: not writing a binary image to a terminal; redirect standard output or use -plain\n";
const std::string image_from_terminal =
    "sgi2anymap: not reading an image from a terminal; name an SGI file or redirect standard input\n";

// A terminal as standard output or input. The image is typed on an input terminal before the
// run, so that a program that reads it converts it instead of waiting.
INSTANTIATE_TEST_SUITE_P(
    Terminals, Cli,
    testing::Values(
        CliCase{.name = "binary_image_to_a_terminal", .input = gray, .sink = Sink::terminal,
                .err = binary_to_terminal, .status = 1},
        CliCase{.name = "binary_check_before_the_name_is_opened", .args = "missing.sgi", .feed = Feed::none,
                .sink = Sink::terminal, .err = binary_to_terminal, .status = 1},
        CliCase{.name = "usage_faults_before_the_binary_check", .args = "-x", .input = gray, .sink = Sink::terminal,
                .err = "sgi2anymap: unrecognized option '-x'\n" + usage, .status = 1},
        CliCase{.name = "plain_image_to_a_terminal", .args = "-plain", .input = gray, .sink = Sink::terminal,
                .out = "P2\n1 1\n255\n7\n", .err = pgm, .not_on_windows = wine_console},
        CliCase{.name = "image_from_a_terminal", .input = gray, .feed = Feed::terminal, .err = image_from_terminal,
                .status = 1},
        CliCase{.name = "hyphen_from_a_terminal", .args = "-", .input = gray, .feed = Feed::terminal,
                .err = image_from_terminal, .status = 1},
        CliCase{.name = "surplus_argument_before_the_input_check", .args = "- in.sgi", .input = gray,
                .feed = Feed::terminal, .err = "sgi2anymap: unexpected argument 'in.sgi' after the file name\n" + usage,
                .status = 1},
        CliCase{.name = "named_file_beside_a_terminal_input", .args = "in.sgi", .input = gray, .feed = Feed::terminal,
                .out = "P5\n1 1\n255\n\x07"s, .err = pgm},
        CliCase{.name = "output_check_comes_first", .input = gray, .feed = Feed::terminal, .sink = Sink::terminal,
                .err = binary_to_terminal, .status = 1},
        CliCase{.name = "plain_from_a_terminal_to_a_terminal", .args = "-plain", .input = gray,
                .feed = Feed::terminal, .sink = Sink::terminal, .err = image_from_terminal, .status = 1},
        CliCase{.name = "binary_image_to_a_pipe", .input = gray, .sink = Sink::pipe, .out = "P5\n1 1\n255\n\x07"s,
                .err = pgm},
        CliCase{.name = "output_file_beside_a_terminal", .args = "-output o.pnm", .input = gray,
                .sink = Sink::terminal, .err = pgm, .not_on_windows = wine_console},
        CliCase{.name = "output_hyphen_is_standard_output", .args = "-o -", .input = gray, .sink = Sink::terminal,
                .err = binary_to_terminal, .status = 1},
        CliCase{.name = "binary_image_to_dev_null", .input = gray, .sink = Sink::null, .err = pgm},
        CliCase{.name = "standard_input_from_dev_null_is_read", .feed = Feed::none,
                .err = "sgi2anymap: premature EOF\n", .status = 1}),
    case_name<CliCase>);

Bytes first_bytes(Bytes bytes, std::size_t count) {
  bytes.resize(count);
  return bytes;
}

// What the input holds when it is no SGI image, or cannot be read: each says why.
INSTANTIATE_TEST_SUITE_P(
    Input, Cli,
    testing::Values(
        CliCase{.name = "closed_standard_input", .feed = Feed::closed,
                .err = "sgi2anymap: read error: Bad file descriptor\n", .status = 1,
                .not_on_windows = "Wine gives a program a standard input of its own for a closed one"},
        CliCase{.name = "folder_as_standard_input", .feed = Feed::folder, .err = "sgi2anymap: read error: Is a directory\n",
                .status = 1, .not_on_windows = "Windows reads no folder as a stream"},
        CliCase{.name = "short_web_page", .input = Bytes(77, '<'),
                .err = "sgi2anymap: bad magic number - not an SGI image\n", .status = 1},
        CliCase{.name = "short_text_through_a_pipe", .input = {'h', 'i', '\n'}, .feed = Feed::pipe,
                .err = "sgi2anymap: bad magic number - not an SGI image\n", .status = 1},
        CliCase{.name = "empty_file", .err = "sgi2anymap: premature EOF\n", .status = 1},
        CliCase{.name = "one_byte", .input = {'<'}, .err = "sgi2anymap: premature EOF\n", .status = 1},
        CliCase{.name = "cut_header", .input = first_bytes(sgi_header({}), 300),
                .err = "sgi2anymap: premature EOF\n", .status = 1},
        CliCase{.name = "cut_header_with_its_magic_alone", .input = {0x01, 0xDA},
                .err = "sgi2anymap: premature EOF\n", .status = 1}),
    case_name<CliCase>);

const std::string incomplete_1_of_2 = "sgi2anymap: 1 of 2 rows incomplete; their missing samples are written as 0\n";

// -partial: the image a damaged file still holds, told of in two lines whatever -quiet says,
// with exit status 2; a fault of the header or the row table still ends the run.
INSTANTIATE_TEST_SUITE_P(
    Partial, Cli,
    testing::Values(
        CliCase{.name = "partial_cut_raw_data", .args = "-partial", .input = sgi_raw({.xsize = 2, .ysize = 2}, {1, 2, 3}),
                .out = "P5\n2 2\n255\n\x03\x00\x01\x02"s,
                .err = "sgi2anymap: premature EOF\n" + incomplete_1_of_2 + pgm, .status = 2},
        CliCase{.name = "partial_abbreviated_and_quiet", .args = "-pa -quiet",
                .input = sgi_raw({.xsize = 2, .ysize = 2}, {1, 2, 3}), .feed = Feed::pipe,
                .out = "P5\n2 2\n255\n\x03\x00\x01\x02"s, .err = "sgi2anymap: premature EOF\n" + incomplete_1_of_2,
                .status = 2},
        CliCase{.name = "partial_not_taken_from_p", .args = "-p", .input = gray,
                .err = "sgi2anymap: unrecognized option '-p'\n" + usage, .status = 1},
        CliCase{.name = "partial_after_the_verbose_report", .args = "-partial -verbose",
                .input = sgi_raw({.xsize = 2, .ysize = 2}, {1, 2, 3}), .out = "P5\n2 2\n255\n\x03\x00\x01\x02"s,
                .err = "sgi2anymap: raster size 2x2, 1 channels\nsgi2anymap: compression: 0 = none\n"
                       "sgi2anymap: 1 byte per sample, header range 0..255\nsgi2anymap: Image name: \"\"\n"
                       "sgi2anymap: premature EOF\n" + incomplete_1_of_2 + pgm,
                .status = 2},
        CliCase{.name = "partial_badly_coded_row_in_the_middle_through_a_pipe", .args = "-partial",
                .input = sgi_rle({.xsize = 2, .ysize = 3}, {{0x82, 1, 2, 0}, {0x01, 4, 0x85, 1, 0}, {0x82, 5, 6, 0}}),
                .feed = Feed::pipe, .out = "P5\n2 3\n255\n\x05\x06\x04\x00\x01\x02"s,
                .err = "sgi2anymap: RLE error: too much input data (space left 1, need 5)\n"
                       "sgi2anymap: 1 of 3 rows incomplete; their missing samples are written as 0\n" + pgm,
                .status = 2},
        CliCase{.name = "partial_bad_offset_of_the_selected_channel", .args = "-partial -channel 1",
                .input = sgi_rle_table({.xsize = 1, .ysize = 2, .zsize = 2}, {544, 544, -7, 544}, {3, 3, 3, 3},
                                       {0x01, 9, 0}),
                .out = "P5\n1 2\n255\n\x09\x00"s,
                .err = "sgi2anymap: seek error for offset -7\n" + incomplete_1_of_2 + pgm, .status = 2},
        CliCase{.name = "partial_first_fault_in_row_order_is_told", .args = "-partial",
                .input = sgi_rle_table({.xsize = 1, .ysize = 2}, {-3, 100000}, {3, 3}, {}), .feed = Feed::redirect,
                .out = "P5\n1 2\n255\n\x00\x00"s,
                .err = "sgi2anymap: seek error for offset -3\n"
                       "sgi2anymap: 2 of 2 rows incomplete; their missing samples are written as 0\n" + pgm,
                .status = 2},
        CliCase{.name = "partial_zeros_outside_the_range", .args = "-partial",
                .input = sgi_raw({.xsize = 2, .ysize = 2, .pixmin = 1, .pixmax = 255}, {5, 6, 7}),
                .out = "P5\n2 2\n255\n\x07\x00\x05\x06"s,
                .err = "sgi2anymap: premature EOF\n" + incomplete_1_of_2 + stored("1", "1..255", "255") + pgm,
                .status = 2},
        CliCase{.name = "partial_sound_file_as_without", .args = "-partial", .input = rle_rgb_2x1(),
                .out = "P6\n2 1\n255\n\x0A\x14\x1E\x0A\x15\x1F"s, .err = ppm},
        CliCase{.name = "partial_cut_header_still_fails", .args = "-partial",
                .input = first_bytes(sgi_header({}), 511), .err = "sgi2anymap: premature EOF\n",
                .status = 1},
        CliCase{.name = "partial_cut_row_table_still_fails", .args = "-partial",
                .input = sgi_header({.storage = 1, .ysize = 2}), .err = "sgi2anymap: premature EOF\n", .status = 1}),
    case_name<CliCase>);

// -help on standard output: the usage line, then one line for each option, the library's too.
TEST(CliHelp, ListsEveryOptionOnStandardOutput) {
  const Outcome result = run("-help", {}, Feed::none);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with(usage)) << result.out;
  for (const char* option : {"-verbose", "-noverbose", "-channel n", "-alpha", "-fullrange", "-partial",
                             "-output file", "-outdir dir", "-jobs n", "-quiet", "-plain", "-version", "-help"})
    EXPECT_NE(result.out.find("\n  "s + option + " "), std::string::npos) << option;
}

// The help is text: a terminal gets it as a file does.
TEST(CliHelp, IsWrittenToATerminal) {
  if (!terminals_work()) GTEST_SKIP() << "no pseudo-terminal here";
  if (windows_program()) GTEST_SKIP() << wine_console;
  const Outcome to_file = run("-help", {}, Feed::none);
  const Outcome shown = run("-help", {}, Feed::none, Sink::terminal);
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.out, to_file.out);
}

INSTANTIATE_TEST_SUITE_P(
    RangeChecks, Cli,
    testing::Values(
        CliCase{.name = "equal_range_is_maxval_0_written_as_1",
                .input = sgi_raw({.xsize = 2, .pixmin = 5, .pixmax = 5}, {5, 5}),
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
                       "sgi2anymap: 1 byte per sample, header range 0..70000\nsgi2anymap: Image name: \"\"\n"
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
        CliCase{.name = "dimension_1_two_channels_first_alone_without_a_word",
                .input = sgi_raw({.dimension = 1, .xsize = 2, .ysize = 9, .zsize = 2}, {1, 2, 3, 4}),
                .out = "P5\n2 1\n255\n\x01\x02"s, .err = pgm},
        CliCase{.name = "no_channels_with_alpha_as_without", .args = "-alpha", .input = sgi_raw({.zsize = 0}, {}),
                .err = "sgi2anymap: 0-channel image, using only first 3 channels\n"
                       "sgi2anymap: 0-channel image: PGM needs 1 channel or -channel, PPM needs 3\n",
                .status = 1},
        CliCase{.name = "fullrange_skips_the_maximum_check", .args = "-fullrange",
                .input = sgi_raw({.xsize = 2, .pixmin = 5, .pixmax = 4}, {0, 255}),
                .out = "P5\n2 1\n255\n\x00\xFF"s, .err = pgm},
        CliCase{.name = "fullrange_keeps_the_channel_check", .args = "-f -channel 1", .input = gray,
                .err = "sgi2anymap: channel out of range - only 1 channels in image\n", .status = 1},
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
        CliCase{.name = "outside_the_range_written_as_stored",
                .input = sgi_raw({.xsize = 3, .pixmin = 1, .pixmax = 100}, {0, 200, 50}),
                .out = "P5\n3 1\n255\n\x00\xC8\x32"s, .err = stored("2", "1..100", "255") + pgm},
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
        CliCase{.name = "rle_through_a_pipe", .input = rle_rgb_2x1(), .feed = Feed::pipe,
                .out = "P6\n2 1\n255\n\x0A\x14\x1E\x0A\x15\x1F"s, .err = ppm},
        CliCase{.name = "raw_through_a_pipe", .input = rgb, .feed = Feed::pipe, .out = "P6\n1 1\n255\n\x01\x02\x03"s,
                .err = ppm},
        CliCase{.name = "truncated_row_table", .input = sgi_header({.storage = 1, .ysize = 2}),
                .err = "sgi2anymap: premature EOF\n", .status = 1}),
    case_name<CliCase>);

// Two channels, -alpha and -fullrange.
INSTANTIATE_TEST_SUITE_P(
    Alpha, Cli,
    testing::Values(
        CliCase{.name = "two_channels_give_the_first",
                .input = sgi_raw({.xsize = 2, .zsize = 2}, {1, 2, 3, 4}), .out = "P5\n2 1\n255\n\x01\x02"s,
                .err = "sgi2anymap: 2-channel image, using only the first channel\n" + pgm},
        CliCase{.name = "two_channels_second_selected", .args = "-channel 1",
                .input = sgi_raw({.xsize = 2, .zsize = 2}, {1, 2, 3, 4}), .out = "P5\n2 1\n255\n\x03\x04"s,
                .err = pgm},
        CliCase{.name = "two_channels_rle_second_never_read",
                .input = sgi_rle_table({.xsize = 1, .zsize = 2}, {528, -1}, {3, -1}, {0x01, 6, 0}),
                .out = "P5\n1 1\n255\n\x06"s,
                .err = "sgi2anymap: 2-channel image, using only the first channel\n" + pgm},
        CliCase{.name = "two_channels_message_before_the_verbose_report", .args = "-quiet -v",
                .input = sgi_raw({.zsize = 2}, {1, 2}), .out = "P5\n1 1\n255\n\x01"s},
        CliCase{.name = "gray_alpha_pixel_after_pixel_top_row_first", .args = "-alpha",
                .input = sgi_raw({.xsize = 2, .ysize = 2, .zsize = 2}, {1, 2, 3, 4, 11, 12, 13, 14}),
                .out = pam_header(2, 2, 2, 255) + "\x03\x0D\x04\x0E\x01\x0B\x02\x0C"s, .err = pam},
        CliCase{.name = "rgb_alpha_16_bit_minus_pixmin", .args = "--alpha",
                .input = sgi_raw({.bpc = 2, .zsize = 4, .pixmin = -1, .pixmax = 65534}, {0x0100, 2, 0xFFFE, 0x8000}),
                .out = pam_header(1, 1, 4, 65535) + "\x01\x01\x00\x03\xFF\xFF\x80\x01"s, .err = pam},
        CliCase{.name = "five_channels_give_the_first_four", .args = "-a",
                .input = sgi_raw({.zsize = 5}, {1, 2, 3, 4, 5}), .out = pam_header(1, 1, 4, 255) + "\x01\x02\x03\x04"s,
                .err = "sgi2anymap: 5-channel image, using only first 4 channels\n" + pam},
        CliCase{.name = "alpha_report_order", .args = "-alpha -verbose",
                .input = sgi_raw({.storage = 0, .zsize = 6}, {1, 2, 3, 4}),
                .out = pam_header(1, 1, 4, 255) + "\x01\x02\x03\x04"s,
                .err = "sgi2anymap: 6-channel image, using only first 4 channels\n"
                       "sgi2anymap: raster size 1x1, 6 channels\nsgi2anymap: compression: 0 = none\n"
                       "sgi2anymap: 1 byte per sample, header range 0..255\nsgi2anymap: Image name: \"\"\n" + pam},
        CliCase{.name = "alpha_rle_reads_the_fourth_channel", .args = "-alpha",
                .input = sgi_rle({.xsize = 2, .zsize = 4}, {{0x02, 10, 0}, {0x02, 20, 0}, {0x02, 30, 0}, {0x82, 0, 255, 0}}),
                .feed = Feed::redirect, .out = pam_header(2, 1, 4, 255) + "\x0A\x14\x1E\x00\x0A\x14\x1E\xFF"s,
                .err = pam},
        CliCase{.name = "alpha_leaves_one_and_three_channels_as_they_are", .args = "-alpha", .input = rgb,
                .out = "P6\n1 1\n255\n\x01\x02\x03"s, .err = ppm},
        CliCase{.name = "alpha_on_a_graymap", .args = "-alpha", .input = gray, .out = "P5\n1 1\n255\n\x07"s,
                .err = pgm},
        CliCase{.name = "alpha_quiet", .args = "-alpha -quiet", .input = sgi_raw({.zsize = 5, .pixmax = 3}, {1, 2, 3, 9}),
                .out = pam_header(1, 1, 4, 255) + "\x01\x02\x03\x09"s},
        CliCase{.name = "alpha_outside_the_range_in_the_alpha_channel", .args = "-alpha",
                .input = sgi_raw({.xsize = 2, .zsize = 2, .pixmin = 1, .pixmax = 100}, {1, 50, 200, 1}),
                .out = pam_header(2, 1, 2, 255) + "\x01\xC8\x32\x01"s, .err = stored("1", "1..100", "255") + pam},
        CliCase{.name = "alpha_maxval_0_written_as_1", .args = "-alpha",
                .input = sgi_raw({.zsize = 2, .pixmin = 5, .pixmax = 5}, {5, 5}), .out = pam_header(1, 1, 2, 1) + "\x00\x00"s,
                .err = pam},
        CliCase{.name = "alpha_with_channel_before_the_input_is_opened", .args = "-channel 0 -alpha missing.sgi",
                .feed = Feed::none, .err = "sgi2anymap: -alpha cannot be combined with -channel\n", .status = 1},
        CliCase{.name = "alpha_with_plain_before_the_input_is_opened", .args = "-alpha missing.sgi -plain",
                .feed = Feed::none, .err = "sgi2anymap: -alpha cannot be combined with -plain\n", .status = 1},
        CliCase{.name = "alpha_with_both_names_the_channel", .args = "-plain -alpha -c 3 missing.sgi",
                .feed = Feed::none, .err = "sgi2anymap: -alpha cannot be combined with -channel\n", .status = 1},
        CliCase{.name = "unknown_option_after_alpha_is_named", .args = "-alpha -c 0 -x", .input = gray,
                .err = "sgi2anymap: unrecognized option '-x'\n" + usage, .status = 1}),
    case_name<CliCase>);

INSTANTIATE_TEST_SUITE_P(
    Range, Cli,
    testing::Values(
        // A range that some written sample contradicts is not applied: the whole image is
        // written as stored, with the maxval of the sample width, told before the image.
        // Stored value * 256 under pixmax 255, as Pillow writes 16-bit files.
        CliCase{.name = "above_the_range_16_bit_pixmap",
                .input = sgi_raw({.bpc = 2, .zsize = 3}, {0x0100, 0x00FF, 0xFF00}),
                .out = "P6\n1 1\n65535\n\x01\x00\x00\xFF\xFF\x00"s, .err = stored("2", "0..255", "65535") + ppm},
        CliCase{.name = "below_pixmin_8_bit_graymap",
                .input = sgi_raw({.xsize = 3, .pixmin = 15, .pixmax = 255}, {14, 15, 255}),
                .out = "P5\n3 1\n255\n\x0E\x0F\xFF"s, .err = stored("1", "15..255", "255") + pgm},
        CliCase{.name = "below_pixmin_16_bit_graymap",
                .input = sgi_raw({.bpc = 2, .xsize = 2, .pixmin = 100, .pixmax = 1000}, {99, 1000}),
                .out = "P5\n2 1\n65535\n\x00\x63\x03\xE8"s, .err = stored("1", "100..1000", "65535") + pgm},
        CliCase{.name = "above_the_range_8_bit_pixmap", .input = sgi_raw({.zsize = 3, .pixmax = 100}, {101, 0, 100}),
                .out = "P6\n1 1\n255\n\x65\x00\x64"s, .err = stored("1", "0..100", "255") + ppm},
        CliCase{.name = "range_0_0_with_samples_above_it", .input = sgi_raw({.xsize = 3, .pixmax = 0}, {0, 7, 200}),
                .out = "P5\n3 1\n255\n\x00\x07\xC8"s, .err = stored("2", "0..0", "255") + pgm},
        CliCase{.name = "negative_16_bit_sample_of_an_unsigned_range",
                .input = sgi_raw({.bpc = 2, .xsize = 2, .pixmin = 0, .pixmax = 40000}, {0x8000, 40001}),
                .out = "P5\n2 1\n65535\n\x80\x00\x9C\x41"s, .err = stored("1", "0..40000", "65535") + pgm},
        CliCase{.name = "range_message_with_plain", .args = "-plain",
                .input = sgi_raw({.xsize = 2, .pixmax = 100}, {101, 100}), .out = "P2\n2 1\n255\n101 100\n",
                .err = stored("1", "0..100", "255") + pgm},
        CliCase{.name = "range_message_quiet", .args = "-quiet",
                .input = sgi_raw({.xsize = 2, .pixmax = 100}, {101, 100}), .out = "P5\n2 1\n255\n\x65\x64"s},
        CliCase{.name = "range_message_after_the_verbose_report", .args = "-verbose",
                .input = sgi_raw({.xsize = 2, .pixmin = 10, .pixmax = 20}, {9, 30}), .out = "P5\n2 1\n255\n\x09\x1E"s,
                .err = "sgi2anymap: raster size 2x1, 1 channels\nsgi2anymap: compression: 0 = none\n"
                       "sgi2anymap: 1 byte per sample, header range 10..20\nsgi2anymap: Image name: \"\"\n" +
                       stored("2", "10..20", "255") + pgm},
        CliCase{.name = "range_contradicted_in_the_selected_channel", .args = "-channel 2",
                .input = sgi_raw({.zsize = 3, .pixmax = 100}, {50, 60, 200}), .out = "P5\n1 1\n255\n\xC8"s,
                .err = stored("1", "0..100", "255") + pgm},
        // Only what is written counts: a channel not written, or the fourth without -alpha.
        CliCase{.name = "range_kept_when_only_unwritten_channels_contradict_it", .args = "-channel 1",
                .input = sgi_raw({.zsize = 3, .pixmax = 100}, {200, 50, 200}), .out = "P5\n1 1\n100\n\x32"s,
                .err = pgm},
        CliCase{.name = "range_kept_when_only_the_alpha_left_out_contradicts_it",
                .input = sgi_raw({.zsize = 4, .pixmax = 100}, {1, 2, 3, 200}), .out = "P6\n1 1\n100\n\x01\x02\x03"s,
                .err = "sgi2anymap: 4-channel image, using only first 3 channels\n" + ppm},
        CliCase{.name = "range_contradicted_by_the_alpha_kept", .args = "-alpha",
                .input = sgi_raw({.zsize = 4, .pixmax = 100}, {1, 2, 3, 200}),
                .out = pam_header(1, 1, 4, 255) + "\x01\x02\x03\xC8"s, .err = stored("1", "0..100", "255") + pam},
        CliCase{.name = "range_every_sample_keeps_is_applied",
                .input = sgi_raw({.xsize = 2, .pixmin = 15, .pixmax = 255}, {15, 255}), .out = "P5\n2 1\n240\n\x00\xF0"s,
                .err = pgm},
        CliCase{.name = "rle_range_contradicted", .input = sgi_rle({.xsize = 2, .pixmax = 9}, {{0x82, 9, 10, 0}}),
                .feed = Feed::pipe, .out = "P5\n2 1\n255\n\x09\x0A"s, .err = stored("1", "0..9", "255") + pgm},
        CliCase{.name = "fullrange_needs_no_message", .args = "-fullrange",
                .input = sgi_raw({.xsize = 2, .pixmax = 100}, {101, 100}), .out = "P5\n2 1\n255\n\x65\x64"s,
                .err = pgm},
        CliCase{.name = "negative_16_bit_samples_of_a_signed_range_fit",
                .input = sgi_raw({.bpc = 2, .xsize = 2, .pixmin = -32768, .pixmax = 32767}, {0x8000, 0x7FFF}),
                .out = "P5\n2 1\n65535\n\x00\x00\xFF\xFF"s, .err = pgm},
        CliCase{.name = "fullrange_writes_16_bit_samples_as_stored", .args = "-fullrange",
                .input = sgi_raw({.bpc = 2, .zsize = 3, .pixmin = 10, .pixmax = 255}, {0x0100, 0x8000, 0xFFFF}),
                .out = "P6\n1 1\n65535\n\x01\x00\x80\x00\xFF\xFF"s, .err = ppm},
        CliCase{.name = "fullrange_writes_bytes_as_stored", .args = "-fu",
                .input = sgi_raw({.xsize = 3, .pixmin = 15, .pixmax = 240}, {0, 15, 255}),
                .out = "P5\n3 1\n255\n\x00\x0F\xFF"s, .err = pgm},
        CliCase{.name = "fullrange_with_alpha", .args = "-alpha --fullrange",
                .input = sgi_raw({.zsize = 2, .pixmin = 5, .pixmax = 5}, {9, 200}),
                .out = pam_header(1, 1, 2, 255) + "\x09\xC8"s, .err = pam},
        CliCase{.name = "fullrange_rle", .args = "-fullrange", .input = sgi_rle({.bpc = 2, .pixmax = 1}, {{0x81, 0xBEEF, 0}}),
                .out = "P5\n1 1\n65535\n\xBE\xEF"s, .err = pgm}),
    case_name<CliCase>);

TEST(CliOutput, FullDiskIsAWriteError) {
  const Outcome result = run("", sgi_raw({.xsize = 4}, {1, 2, 3, 4}), Feed::argument, Sink::full);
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
    EXPECT_EQ(read_file(status), "1\n");
    EXPECT_EQ(read_file(status.string() + ".err"), "sgi2anymap: write error: Broken pipe\n");
  } else {
    EXPECT_EQ(read_file(status), std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(read_file(status.string() + ".err"), "");
  }
  fs::remove(file);
  fs::remove(status);
  fs::remove(status.string() + ".err");
}

// Standard output opened on the input file itself (the shell's 1<>), which the image then
// overwrites from its first byte on: every row is read before the first is written, so the
// file ends up holding the image that another file would get.
TEST(CliOutput, IntoTheInputFileItselfIsTheImage) {
  // Under Wine, the Windows program cannot tell a file that the POSIX shell opened on both
  // descriptors from two files.
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's 1<> reaches a Windows program under Wine as two files";
  std::vector<std::uint16_t> samples;
  for (std::uint32_t i = 0; i < 512 * 512 * 3; ++i) samples.push_back(static_cast<std::uint16_t>(i * 7 % 251));
  const Bytes input = sgi_raw({.xsize = 512, .ysize = 512, .zsize = 3}, samples);
  const Outcome elsewhere = run("", input, Feed::argument);
  ASSERT_EQ(elsewhere.status, 0);
  const fs::path file = fs::temp_directory_path() / ("cli_into_" + std::to_string(getpid()) + ".sgi");
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  const std::string command = program() + " '" + file.string() + "' 1<> '" + file.string() + "' 2> /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(read_file(file).substr(0, elsewhere.out.size()) == elsewhere.out);
  fs::remove(file);
}

// -output FILE, in a folder of its own: the command's shell words run there with the input
// as in.sgi, and the folder's names afterwards, in.sgi, out and err aside.
struct OutputRun {
  Outcome outcome;
  std::vector<std::string> names;
  std::string file;  // what out.pnm holds afterwards
};

OutputRun run_with_output(const std::string& words, const Bytes& input, const std::string& before = "") {
  const fs::path dir = fs::temp_directory_path() / ("cli_output_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  if (!before.empty()) std::ofstream(dir / "out.pnm", std::ios::binary) << before;
  const std::string command = "cd '" + dir.string() + "' && " + words + " > out 2> err";
  OutputRun result{};
  const int raw = std::system(command.c_str());
  result.outcome = {read_file(dir / "out"), read_file(dir / "err"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "in.sgi" && name != "out" && name != "err") result.names.push_back(name);
  }
  std::sort(result.names.begin(), result.names.end());
  result.file = read_file(dir / "out.pnm");
  fs::remove_all(dir);
  return result;
}

const Bytes small_rgb = sgi_raw({.xsize = 2, .ysize = 2, .zsize = 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

TEST(OutputFile, HoldsTheImageAloneWithTheShellsPermissions) {
  const Outcome to_stdout = run("", small_rgb, Feed::argument);
  const OutputRun written = run_with_output("umask 027 && " + program() + " -output out.pnm in.sgi", small_rgb);
  EXPECT_EQ(written.outcome.status, 0);
  EXPECT_EQ(written.outcome.err, ppm);
  EXPECT_EQ(written.outcome.out, "");
  EXPECT_EQ(written.file, to_stdout.out);
  EXPECT_EQ(written.names, std::vector<std::string>{"out.pnm"});
  if (!windows_program()) {
    const fs::path dir = fs::temp_directory_path() / ("cli_mode_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "in.sgi", std::ios::binary)
        .write(reinterpret_cast<const char*>(small_rgb.data()), static_cast<std::streamsize>(small_rgb.size()));
    const std::string command = "cd '" + dir.string() + "' && umask 027 && " + program() + " -o out.pnm in.sgi 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(fs::status(dir / "out.pnm").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::remove_all(dir);
  }
}

// A run that fails after the output was created leaves the file as it was, and nothing else.
TEST(OutputFile, FailedRunLeavesTheFileAsItWas) {
  const Bytes cut(small_rgb.begin(), small_rgb.end() - 1);
  const OutputRun failed = run_with_output(program() + " -output out.pnm in.sgi", cut, "old small_rgb");
  EXPECT_EQ(failed.outcome.status, 1);
  EXPECT_EQ(failed.outcome.err, "sgi2anymap: premature EOF\n");
  EXPECT_EQ(failed.file, "old small_rgb");
  EXPECT_EQ(failed.names, std::vector<std::string>{"out.pnm"});
  const OutputRun replaced = run_with_output(program() + " -output out.pnm in.sgi", small_rgb, "old small_rgb");
  EXPECT_EQ(replaced.outcome.status, 0);
  EXPECT_EQ(replaced.file, run("", small_rgb, Feed::argument).out);
  EXPECT_EQ(replaced.names, std::vector<std::string>{"out.pnm"});
}

// What -partial salvages goes to the file too, with status 2.
TEST(OutputFile, SalvagedImageIsWrittenWithStatusTwo) {
  const Bytes cut(small_rgb.begin(), small_rgb.end() - 1);
  const OutputRun salvaged = run_with_output(program() + " -partial -output out.pnm < in.sgi", cut, "old");
  EXPECT_EQ(salvaged.outcome.status, 2);
  EXPECT_EQ(salvaged.outcome.err, "sgi2anymap: premature EOF\n"
                                  "sgi2anymap: 1 of 6 rows incomplete; their missing samples are written as 0\n" + ppm);
  EXPECT_EQ(salvaged.file, "P6\n2 2\n255\n\x03\x07\x0B\x04\x08\x00\x01\x05\x09\x02\x06\x0A"s);
}

// The output is settled right after the options, before the input is opened.
TEST(OutputFile, FaultsOfTheOutputComeBeforeTheInput) {
  const OutputRun folder = run_with_output("mkdir out.pnm && " + program() + " -output out.pnm missing.sgi", small_rgb);
  EXPECT_EQ(folder.outcome.err, "sgi2anymap: cannot create 'out.pnm': Is a directory\n");
  EXPECT_EQ(folder.outcome.status, 1);
  const OutputRun missing = run_with_output(program() + " -output no/out.pnm missing.sgi", small_rgb);
  EXPECT_EQ(missing.outcome.err, "sgi2anymap: cannot create 'no/out.pnm': No such file or directory\n");
  EXPECT_EQ(missing.names, std::vector<std::string>{});
  const OutputRun last = run_with_output(program() + " in.sgi -output", small_rgb);
  EXPECT_EQ(last.outcome.err, "sgi2anymap: unexpected argument '-output' after the file name\n" + usage);
  const OutputRun no_name = run_with_output(program() + " -channel 0 -output", small_rgb);
  EXPECT_EQ(no_name.outcome.err, "sgi2anymap: -output needs a file name\n" + usage);
  EXPECT_EQ(no_name.outcome.status, 1);
  const OutputRun bad_option = run_with_output(program() + " -output out.pnm -x in.sgi", small_rgb, "old");
  EXPECT_EQ(bad_option.outcome.err, "sgi2anymap: unrecognized option '-x'\n" + usage);
  EXPECT_EQ(bad_option.names, std::vector<std::string>{"out.pnm"});
  EXPECT_EQ(bad_option.file, "old");
}

// A file-size limit fails the write, and the run ends as after any failed write: with a
// message, not killed by SIGXFSZ, to a file named with -output and to standard output alike.
TEST(OutputFile, FileSizeLimitIsAWriteError) {
  if (windows_program()) GTEST_SKIP() << "Windows has no file-size limit of the shell";
  const Bytes large = sgi_raw({.xsize = 100, .ysize = 100, .zsize = 3}, std::vector<std::uint16_t>(30000, 9));
  const OutputRun limited = run_with_output("ulimit -f 4 && " + program() + " -quiet -output out.pnm in.sgi", large);
  EXPECT_EQ(limited.outcome.status, 1);
  EXPECT_EQ(limited.outcome.err, "sgi2anymap: cannot write 'out.pnm': File too large\n");
  EXPECT_EQ(limited.names, std::vector<std::string>{});
  const OutputRun to_stdout = run_with_output("ulimit -f 4 && " + program() + " -quiet in.sgi", large);
  EXPECT_EQ(to_stdout.outcome.status, 1);
  EXPECT_EQ(to_stdout.outcome.err, "sgi2anymap: write error: File too large\n");
  const std::string image = run("-quiet", large, Feed::argument).out;
  EXPECT_FALSE(to_stdout.outcome.out.empty());
  EXPECT_LT(to_stdout.outcome.out.size(), image.size());
  EXPECT_TRUE(image.starts_with(to_stdout.outcome.out)) << "not a leading part of the image";
}

// Names as typed, on every build: UTF-8 (outside any Windows code page), with spaces, with a
// leading hyphen after "--", by name and as -output, and shown in messages as typed.
TEST(OutputFile, NamesAsTyped) {
  const std::string image = "P6\n2 2\n255\n\x03\x07\x0B\x04\x08\x0C\x01\x05\x09\x02\x06\x0A"s;
  const std::pair<std::string, std::string> names[] = {
      {"caf\xc3\xa9_\xe5\x86\x99\xe7\x9c\x9f.sgi", "\xc3\xbc\xe5\x86\x99\xe7\x9c\x9f.ppm"},
      {"photo 1 with space.sgi", "out put.ppm"},
      {"-dash.sgi", "-dash.ppm"}};
  for (const auto& [input, output] : names) {
    SCOPED_TRACE(input);
    const OutputRun named =
        run_with_output("(cp -- in.sgi '" + input + "' && " + program() + " -quiet -output '" + output + "' -- '" +
                            input + "'; status=$?; mv -- '" + output + "' out.pnm; exit $status)",
                        small_rgb);
    EXPECT_EQ(named.outcome.status, 0);
    EXPECT_EQ(named.outcome.err, "");
    EXPECT_TRUE(named.file == image) << "not the image";
    std::vector<std::string> expected{input, "out.pnm"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named.names, expected);
  }
  const OutputRun missing = run_with_output(program() + " -output '\xc3\xbc\xe5\x86\x99/x.ppm' in.sgi", small_rgb);
  EXPECT_EQ(missing.outcome.err, "sgi2anymap: cannot create '\xc3\xbc\xe5\x86\x99/x.ppm': No such file or directory\n");
  const OutputRun unknown = run_with_output(program() + " 'n\xc3\xb6\xe5\x86\x99.sgi'", small_rgb);
  EXPECT_EQ(unknown.outcome.err, "sgi2anymap: cannot open 'n\xc3\xb6\xe5\x86\x99.sgi': No such file or directory\n");
}

// An empty name fails before anything is read.
TEST(OutputFile, EmptyNameFailsAtOnce) {
  const OutputRun empty = run_with_output(program() + " -output '' missing.sgi", small_rgb);
  EXPECT_EQ(empty.outcome.err, "sgi2anymap: cannot create '': No such file or directory\n");
  EXPECT_EQ(empty.names, std::vector<std::string>{});
}

// The words that run a command as a user whom permissions bind: nobody, where the tests run
// as root; nothing otherwise.
std::string as_bound_user() {
  return geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
}

// The names under `dir`, relative to it and sorted, `leave_out` aside.
std::vector<std::string> names_under(const fs::path& dir, const std::vector<std::string>& leave_out) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).generic_string();
    if (std::find(leave_out.begin(), leave_out.end(), name) == leave_out.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What -output leaves in the file that out.pnm names (through its links).
enum class Left { old, image, input, nothing };

// A run with -output in a folder that holds in.sgi and out.pnm ("old\n", mode 0644), under
// umask 022, after the row's shell words.
struct OutputCase {
  const char* name;
  std::string setup = "";
  std::string args;
  int status;
  std::string err;  // the one message, or the image's kind
  Left left;
  fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  std::vector<std::string> names = {"out.pnm"};  // in the folder afterwards, in.sgi aside
  std::string link = "";                         // what out.pnm links to afterwards, if a link
  bool bound_user = false;                       // a permission case: run as a user whom they bind
  const char* not_on_windows = nullptr;
};

class OutputCases : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputCases, LeaveTheFileWholeOrAsItWas) {
  const OutputCase& c = GetParam();
  if (c.not_on_windows != nullptr && windows_program()) GTEST_SKIP() << c.not_on_windows;
  const std::string image = run("", small_rgb, Feed::argument).out;
  const std::string old = "old\n";
  const fs::path dir = fs::temp_directory_path() / ("cli_cases_" + std::to_string(getpid()));
  // Beside the folder, which the row may make read-only.
  const fs::path script = dir.string() + ".sh";
  const fs::path out = dir.string() + ".out";
  const fs::path err = dir.string() + ".err";
  for (const fs::path& beside : {script, out, err}) fs::remove(beside);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(small_rgb.data()), static_cast<std::streamsize>(small_rgb.size()));
  std::ofstream(dir / "out.pnm", std::ios::binary) << old;
  fs::permissions(dir / "out.pnm",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string user = c.bound_user && !windows_program() ? as_bound_user() : "";
  if (!user.empty()) {
    ASSERT_EQ(std::system(("chown -R nobody:nogroup '" + dir.string() + "'").c_str()), 0);
  }
  std::ofstream(script) << "cd '" << dir.string() << "' && umask 022 && " << (c.setup.empty() ? "" : c.setup + " && ")
                        << program() << " " << c.args << " > '" << out.string() << "' 2> '" << err.string() << "'\n";
  const int raw = std::system((user + "sh '" + script.string() + "'").c_str());
  // Writable again, so that the folder can be removed by a user whom permissions bind.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, c.status);
  EXPECT_EQ(read_file(err), c.err);
  EXPECT_EQ(read_file(out), "");
  EXPECT_TRUE(read_file(dir / "in.sgi") == std::string(small_rgb.begin(), small_rgb.end())) << "the input changed";
  // Every name, a temporary file's too, and those in a folder of the setup's.
  EXPECT_EQ(names_under(dir, {"in.sgi"}), c.names);
  const fs::path file = dir / "out.pnm";
  if (!c.link.empty()) {
    EXPECT_TRUE(fs::is_symlink(file));
    if (fs::is_symlink(file)) {
      EXPECT_EQ(fs::read_symlink(file).string(), c.link);
    }
  }
  switch (c.left) {
    case Left::old: EXPECT_EQ(read_file(file), old); break;
    case Left::image: EXPECT_TRUE(read_file(file) == image) << "not the image"; break;
    case Left::input: EXPECT_TRUE(read_file(file) == std::string(small_rgb.begin(), small_rgb.end())); break;
    case Left::nothing: EXPECT_FALSE(fs::exists(file)); break;
  }
  if (c.left != Left::nothing && !windows_program()) {
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, c.mode);
  }
  fs::remove_all(dir);
  for (const fs::path& beside : {script, out, err}) fs::remove(beside);
}

constexpr fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
constexpr const char* no_permission_bits = "a Windows file has no permission bits";
constexpr const char* no_links = "a POSIX symbolic link is a plain file to a Windows program under Wine";

INSTANTIATE_TEST_SUITE_P(
    Files, OutputCases,
    testing::Values(
        OutputCase{.name = "replaces_the_file", .args = "-output out.pnm in.sgi", .status = 0, .err = ppm,
                   .left = Left::image},
        OutputCase{.name = "read_only_file_refused_before_the_input", .setup = "chmod 444 out.pnm",
                   .args = "-output out.pnm missing.sgi", .status = 1,
                   .err = "sgi2anymap: cannot create 'out.pnm': Permission denied\n", .left = Left::old,
                   .mode = read_only, .bound_user = true},
        OutputCase{.name = "private_file_stays_private", .setup = "chmod 600 out.pnm", .args = "-output out.pnm in.sgi",
                   .status = 0, .err = ppm, .left = Left::image, .mode = owner_only, .bound_user = true,
                   .not_on_windows = no_permission_bits},
        OutputCase{.name = "mode_kept_whatever_the_umask", .setup = "chmod 664 out.pnm && umask 077",
                   .args = "-output out.pnm in.sgi", .status = 0, .err = ppm, .left = Left::image,
                   .mode = owner_only | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read,
                   .not_on_windows = no_permission_bits},
        OutputCase{.name = "link_written_through", .setup = "chmod 600 out.pnm && mv out.pnm target.pnm && "
                                                            "ln -s target.pnm out.pnm",
                   .args = "-output out.pnm in.sgi", .status = 0, .err = ppm, .left = Left::image, .mode = owner_only,
                   .names = {"out.pnm", "target.pnm"}, .link = "target.pnm", .not_on_windows = no_links},
        OutputCase{.name = "chain_of_links_into_a_folder",
                   .setup = "mkdir sub && mv out.pnm sub/target.pnm && ln -s target.pnm sub/link.pnm && "
                            "ln -s sub/link.pnm out.pnm",
                   .args = "-output out.pnm in.sgi", .status = 0, .err = ppm, .left = Left::image,
                   .names = {"out.pnm", "sub", "sub/link.pnm", "sub/target.pnm"}, .link = "sub/link.pnm",
                   .not_on_windows = no_links},
        OutputCase{.name = "dangling_link_creates_its_file", .setup = "rm out.pnm && ln -s new.pnm out.pnm",
                   .args = "-output out.pnm in.sgi", .status = 0, .err = ppm, .left = Left::image,
                   .names = {"new.pnm", "out.pnm"}, .link = "new.pnm", .not_on_windows = no_links},
        OutputCase{.name = "link_to_the_input", .setup = "rm out.pnm && ln -s in.sgi out.pnm",
                   .args = "-output out.pnm in.sgi", .status = 1,
                   .err = "sgi2anymap: cannot write 'out.pnm': it is the input file\n", .left = Left::input,
                   .link = "in.sgi", .not_on_windows = no_links},
        OutputCase{.name = "input_by_another_name", .setup = "rm out.pnm", .args = "-output ./in.sgi in.sgi",
                   .status = 1, .err = "sgi2anymap: cannot write './in.sgi': it is the input file\n",
                   .left = Left::nothing, .names = {}},
        OutputCase{.name = "input_on_standard_input", .setup = "rm out.pnm", .args = "-output in.sgi < in.sgi",
                   .status = 1, .err = "sgi2anymap: cannot write 'in.sgi': it is the input file\n",
                   .left = Left::nothing, .names = {},
                   .not_on_windows = "Wine tells a program nothing of a file that the POSIX shell opened for it"},
        OutputCase{.name = "hard_link_to_the_input", .setup = "rm out.pnm && ln in.sgi out.pnm",
                   .args = "-output out.pnm in.sgi", .status = 1,
                   .err = "sgi2anymap: cannot write 'out.pnm': it is the input file\n", .left = Left::input},
        OutputCase{.name = "read_only_folder", .setup = "chmod 555 .", .args = "-output out.pnm in.sgi", .status = 1,
                   .err = "sgi2anymap: cannot create 'out.pnm': its folder is not writable (Permission denied); "
                          "write to standard output instead\n",
                   .left = Left::old, .bound_user = true, .not_on_windows = "Wine run as root writes any folder"},
        OutputCase{.name = "read_only_folder_new_file", .setup = "rm out.pnm && chmod 555 .",
                   .args = "-output out.pnm in.sgi", .status = 1,
                   .err = "sgi2anymap: cannot create 'out.pnm': its folder is not writable (Permission denied); "
                          "write to standard output instead\n",
                   .left = Left::nothing, .names = {}, .bound_user = true,
                   .not_on_windows = "Wine run as root writes any folder"},
        OutputCase{.name = "write_error_names_the_file", .args = "-output /dev/full in.sgi", .status = 1,
                   .err = ppm + "sgi2anymap: cannot write '/dev/full': No space left on device\n", .left = Left::old,
                   .not_on_windows = "Windows has no /dev/full"}),
    case_name<OutputCase>);

#if defined(F_SETPIPE_SZ)
// Pipes on standard input and output are given room for 1 MiB, by a user whom permissions
// bind too, so that the other end runs further ahead of the run or behind it; a pipe given
// more room before (which only a privileged user can) keeps it, and the image goes through
// whole either way.
TEST(CliOutput, PipesGetRoomForABlockAndKeepMore) {
  if (windows_program()) GTEST_SKIP() << "Windows has no pipe sizes to set";
  const Bytes input = sgi_raw({.xsize = 2, .ysize = 1}, {7, 9});
  for (const int before : {4096, 4 << 20}) {
    SCOPED_TRACE(before);
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const bool set = fcntl(in[1], F_SETPIPE_SZ, before) >= 0 && fcntl(out[1], F_SETPIPE_SZ, before) >= 0;
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    const pid_t child = fork();
    if (child == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(out[0]);
      const std::string command = "exec " + as_bound_user() + program() + " 2>/dev/null";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string written;
    char chunk[256];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) written.append(chunk, static_cast<std::size_t>(got));
    int status = 0;
    waitpid(child, &status, 0);
    const int input_room = fcntl(in[0], F_GETPIPE_SZ);
    const int output_room = fcntl(out[0], F_GETPIPE_SZ);
    close(in[0]);
    close(out[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(written, "P5\n2 1\n255\n\x07\x09");
    if (!set) continue;  // a user without the privilege to give a pipe 4 MiB
    EXPECT_EQ(input_room, std::max(before, 1 << 20));
    EXPECT_EQ(output_room, std::max(before, 1 << 20));
  }
}
#endif

// A file of another user and group keeps them where the process may set them: as root.
TEST(OutputFile, OwnerAndGroupKept) {
  if (windows_program()) GTEST_SKIP() << "a Windows file has no owner of this kind";
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string image = run("", small_rgb, Feed::argument).out;
  const OutputRun kept = run_with_output("chown nobody:nogroup out.pnm && chmod 640 out.pnm && " + program() +
                                             " -quiet -output out.pnm in.sgi && stat -c '%U:%G %a' out.pnm",
                                         small_rgb, "old");
  EXPECT_EQ(kept.outcome.status, 0);
  EXPECT_EQ(kept.outcome.out, "nobody:nogroup 640\n");
  EXPECT_TRUE(kept.file == image) << "not the image";
  EXPECT_EQ(kept.names, std::vector<std::string>{"out.pnm"});
}

// A full file system: the write fails, naming the file, which keeps what it held, and no
// temporary file is left. On a small tmpfs, mounted where the tests may mount one (as root,
// or in a namespace of their own); the fault tests inject the same failure everywhere.
TEST(OutputFile, FullFileSystemLeavesTheFileAsItWas) {
  if (windows_program()) GTEST_SKIP() << "Wine mounts nothing";
  const fs::path dir = fs::temp_directory_path() / ("cli_full_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "disk");
  const Bytes large = sgi_raw({.xsize = 100, .ysize = 100, .zsize = 3}, std::vector<std::uint16_t>(30000, 9));
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
  // 16 KiB of room for 30 KB of image; what the run left is copied out before the disk goes.
  const std::string inside = "mount -t tmpfs -o size=16k tmpfs disk && echo old > disk/out.pnm && (cd disk && " +
                             program() + " -quiet -output out.pnm ../in.sgi > ../out 2> ../err; echo $? > ../status; "
                             "ls -A > ../names; cp out.pnm ../left) && umount disk";
  // As root, or else as root of a user namespace of the test's own.
  const std::string inside_shell = "sh -c \"$(cat script)\"";
  const std::string command = "cd '" + dir.string() + "' && { " + (geteuid() == 0 ? inside_shell + " || " : "") +
                              "unshare -rm " + inside_shell + "; } 2> /dev/null";
  std::ofstream(dir / "script") << inside;
  if (std::system(command.c_str()) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no tmpfs can be mounted here";
  }
  EXPECT_EQ(read_file(dir / "status"), "1\n");
  EXPECT_EQ(read_file(dir / "err"), "sgi2anymap: cannot write 'out.pnm': No space left on device\n");
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_EQ(read_file(dir / "names"), "out.pnm\n");
  EXPECT_EQ(read_file(dir / "left"), "old\n");
  fs::remove_all(dir);
}

// Every name tried for the temporary file is found taken (strace fails each creating call
// with EEXIST, from the call that a first run's trace shows on): the run fails, the file keeps
// what it held, and none of those names is removed, since none is the run's own.
TEST(OutputFile, TakenTemporaryNamesAreLeftAlone) {
  if (windows_program() || !launcher().empty()) GTEST_SKIP() << "strace traces a native program alone";
  if (std::system("command -v strace > /dev/null") != 0) GTEST_SKIP() << "no strace";
  const std::string run_traced = "strace -o trace -e trace=openat,unlink,unlinkat ";
  const OutputRun taken = run_with_output(
      "(" + run_traced + program() + " -quiet -output out.pnm in.sgi 2> /dev/null && printf old > out.pnm && " +
          "first=$(grep -v unlink trace | grep -n O_EXCL | head -n 1 | cut -d: -f1) && " + run_traced +
          "-e inject=openat:error=EEXIST:when=$first+ " + program() +
          " -quiet -output out.pnm in.sgi; status=$?; grep -c 'unlink.*sgi2anymap-' trace; rm trace; exit $status)",
      small_rgb, "old");
  EXPECT_EQ(taken.outcome.status, 1);
  EXPECT_EQ(taken.outcome.err, "sgi2anymap: cannot create 'out.pnm': File exists\n");
  EXPECT_EQ(taken.outcome.out, "0\n") << "a file was removed";
  EXPECT_EQ(taken.file, "old");
  EXPECT_EQ(taken.names, std::vector<std::string>{"out.pnm"});
}

// A run of -output FILE in the folder `dir`, reading the image from a pipe that the test
// writes, started with `ignored` ignored, `blocked` blocked and every other signal at its
// default action.
class SlowRun {
 public:
  SlowRun(const fs::path& dir, const std::string& file, int ignored = 0, int blocked = 0) {
    int ends[2];
    if (pipe(ends) != 0) {
      ADD_FAILURE() << "no pipe";
      return;
    }
    child_ = fork();
    if (child_ == 0) {
      dup2(ends[0], 0);
      close(ends[0]);
      close(ends[1]);
      for (int reset = 1; reset < NSIG; ++reset) std::signal(reset, SIG_DFL);
      if (ignored != 0) std::signal(ignored, SIG_IGN);
      sigset_t mask;
      sigemptyset(&mask);
      if (blocked != 0) sigaddset(&mask, blocked);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      const std::string command =
          "cd '" + dir.string() + "' && exec " + program() + " -output " + file + " 2>/dev/null";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ends[0]);
    input_ = ends[1];
  }
  SlowRun(const SlowRun&) = delete;
  SlowRun& operator=(const SlowRun&) = delete;
  ~SlowRun() {
    if (input_ >= 0) close(input_);
  }

  // A run that has ended fails the write rather than ending the test by SIGPIPE.
  void feed(const Bytes& bytes) {
    const auto before = std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << "the run has ended";
    std::signal(SIGPIPE, before);
  }
  pid_t child() const { return child_; }
  // Ends the input and waits for the run's end; its wait status.
  int end() {
    close(input_);
    input_ = -1;
    int status = 0;
    waitpid(child_, &status, 0);
    return status;
  }

 private:
  pid_t child_ = -1;
  int input_ = -1;
};

// Whether a temporary file appears in `dir` within 5 s: the run has started reading.
bool temporary_file_appears(const fs::path& dir) {
  for (int wait = 0; wait < 500; ++wait) {
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(".sgi2anymap-")) return true;
    usleep(10000);
  }
  return false;
}

// A run ended by a signal while it reads a slow pipe removes its temporary file and ends by
// that signal: every signal whose default action ends the process; the file it was to write
// keeps what it held. A signal ignored or blocked when the run starts stays so.
TEST(OutputFile, EveryEndingSignalLeavesNothing) {
  if (windows_program()) GTEST_SKIP() << "Windows has no such signals";
  const fs::path dir = fs::temp_directory_path() / ("cli_signal_" + std::to_string(getpid()));
  const Bytes header = sgi_header({.xsize = 100, .ysize = 100});
  // qemu-user keeps real-time signals for itself, and interrupts a read with a signal that the
  // program it runs ignores.
  const bool emulated = !launcher().empty();
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,
                                  SIGVTALRM, SIGPROF, SIGRTMIN, SIGRTMAX}) {
    if (emulated && signal_number >= SIGRTMIN) continue;
    SCOPED_TRACE(signal_number);
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "out.pnm") << "old";
    SlowRun slow(dir, "out.pnm");
    slow.feed(header);
    EXPECT_TRUE(temporary_file_appears(dir));
    usleep(50000);
    kill(slow.child(), signal_number);
    const int status = slow.end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(names_under(dir, {}), std::vector<std::string>{"out.pnm"});
    EXPECT_EQ(read_file(dir / "out.pnm"), "old");
  }
  fs::remove_all(dir);
  if (emulated) GTEST_SKIP() << "an emulator interrupts the read with the ignored signal";
  fs::create_directories(dir);
  SlowRun ignoring(dir, "out.pnm", SIGUSR1);
  ignoring.feed(header);
  EXPECT_TRUE(temporary_file_appears(dir));
  kill(ignoring.child(), SIGUSR1);
  usleep(50000);
  ignoring.feed(Bytes(100 * 100, 7));
  EXPECT_EQ(ignoring.end(), 0);
  EXPECT_EQ(read_file(dir / "out.pnm"), "P5\n100 100\n255\n" + std::string(100 * 100, '\x07'));
  EXPECT_EQ(names_under(dir, {}), std::vector<std::string>{"out.pnm"});
  fs::remove_all(dir);
  fs::create_directories(dir);
  SlowRun blocking(dir, "out.pnm", 0, SIGUSR1);
  blocking.feed(header);
  EXPECT_TRUE(temporary_file_appears(dir));
  kill(blocking.child(), SIGUSR1);
  usleep(50000);
  blocking.feed(Bytes(100 * 100, 7));
  EXPECT_EQ(blocking.end(), 0);
  EXPECT_TRUE(read_file(dir / "out.pnm") == "P5\n100 100\n255\n" + std::string(100 * 100, '\x07')) << "not the image";
  fs::remove_all(dir);
}

// The temporary file follows its folder: moved during the run, the folder gets the image, or,
// after a failure, keeps no temporary file.
TEST(OutputFile, FolderMovedDuringTheRun) {
  if (windows_program()) GTEST_SKIP() << "Windows moves no folder that holds an open file";
  const fs::path dir = fs::temp_directory_path() / ("cli_moved_" + std::to_string(getpid()));
  const Bytes header = sgi_header({.xsize = 100, .ysize = 100});
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "cut short");
    fs::remove_all(dir);
    fs::create_directories(dir / "before");
    std::ofstream(dir / "before" / "out.pnm") << "old";
    SlowRun slow(dir, "before/out.pnm");
    slow.feed(header);
    EXPECT_TRUE(temporary_file_appears(dir / "before"));
    fs::rename(dir / "before", dir / "after");
    slow.feed(Bytes(whole ? 100 * 100 : 10, 7));
    const int status = slow.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (whole ? 0 : 1)) << status;
    EXPECT_EQ(names_under(dir, {}), (std::vector<std::string>{"after", "after/out.pnm"}));
    EXPECT_EQ(read_file(dir / "after" / "out.pnm"),
              whole ? "P5\n100 100\n255\n" + std::string(100 * 100, '\x07') : "old");
  }
  fs::remove_all(dir);
}

// Names from outside, the header's image name and the input name, are shown as people read
// them, printable ASCII and UTF-8, with every control, every character that reorders or breaks
// a line and every malformed byte as \xHH, so that a name cannot drive the terminal or forge
// a line.
struct ShownNameCase {
  const char* name;
  std::string bytes;  // the name as stored in the header and given as the argument
  std::string shown;
  // Whether a Windows program gets the bytes as typed: well-formed UTF-8 without a control.
  bool windows_name = false;
};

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

// The controls in `text` that a terminal acts on, other than the line ends: C0 controls, DEL,
// and the C1 controls as UTF-8 (a UTF-8 terminal takes bytes 0x80-0x9F in other sequences as
// parts of characters).
std::string control_bytes(const std::string& text) {
  std::string found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) found += text[i];
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) found += text.substr(i, 2);
  }
  return found;
}

class ShownName : public testing::TestWithParam<ShownNameCase> {};

TEST_P(ShownName, InTheVerboseReportAndWhenItCannotBeOpened) {
  const ShownNameCase& c = GetParam();
  const Outcome verbose = run("-verbose", sgi_raw({.name = c.bytes.c_str()}, {7}), Feed::argument);
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.err, "sgi2anymap: raster size 1x1, 1 channels\nsgi2anymap: compression: 0 = none\n"
                         "sgi2anymap: 1 byte per sample, header range 0..255\n"
                         "sgi2anymap: Image name: \"" + c.shown + "\"\n" + pgm);
  if (!c.windows_name && windows_program()) {
    EXPECT_EQ(control_bytes(verbose.err), "");
    GTEST_SKIP() << "a Windows file name cannot hold this name's bytes";
  }
  const Outcome missing = run(printf_word(c.bytes), {}, Feed::none);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "sgi2anymap: cannot open '" + c.shown + "': No such file or directory\n");
  EXPECT_EQ(control_bytes(verbose.err + missing.err), "");
}

TEST_P(ShownName, AsAWrongArgument) {
  const ShownNameCase& c = GetParam();
  if (!c.windows_name && windows_program()) GTEST_SKIP() << "a Windows program cannot get this name's bytes";
  const Outcome option = run("-" + printf_word(c.bytes), gray, Feed::none);
  EXPECT_EQ(option.status, 1);
  EXPECT_EQ(option.err, "sgi2anymap: unrecognized option '-" + c.shown + "'\n" + usage);
  const Outcome surplus = run("in.sgi " + printf_word(c.bytes), gray, Feed::none);
  EXPECT_EQ(surplus.status, 1);
  EXPECT_EQ(surplus.err, "sgi2anymap: unexpected argument '" + c.shown + "' after the file name\n" + usage);
  EXPECT_EQ(control_bytes(option.err + surplus.err), "");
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
        ShownNameCase{.name = "printable_with_backslash", .bytes = "dir\\a b~.sgi", .shown = "dir\\a b~.sgi",
                      .windows_name = true},
        ShownNameCase{.name = "utf8_two_bytes", .bytes = "caf\xc3\xa9.sgi", .shown = "caf\xc3\xa9.sgi",
                      .windows_name = true},
        ShownNameCase{.name = "utf8_three_bytes", .bytes = "\xe5\x86\x99\xe7\x9c\x9f.sgi",
                      .shown = "\xe5\x86\x99\xe7\x9c\x9f.sgi", .windows_name = true},
        ShownNameCase{.name = "right_to_left_override", .bytes = "photo\xe2\x80\xaegpj.sgi",
                      .shown = "photo\\xe2\\x80\\xaegpj.sgi", .windows_name = true},
        ShownNameCase{.name = "utf8_csi", .bytes = "\xc2\x9b" "2J", .shown = "\\xc2\\x9b2J", .windows_name = true}),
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
// failures.tsv holds a line of column names, then a line per file: its name, options and
// message, split by tabs. A line of another shape fails the test, so that a typo loses no file.
std::vector<std::vector<std::string>> failure_rows() {
  std::vector<std::vector<std::string>> rows;
  std::ifstream stream(fs::path(CASES_DIR) / "failures.tsv");
  std::string line;
  std::getline(stream, line);  // column names
  for (int number = 2; std::getline(stream, line); ++number) {
    std::vector<std::string> fields;
    std::istringstream columns(line);
    for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
    if (fields.size() == 3) {
      rows.push_back(fields);
    } else {
      ADD_FAILURE() << "failures.tsv line " << number << " has " << fields.size() << " fields, not 3: " << line;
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

// Files of one picture written different ways give the same image: raw and RLE, and RLE rows
// whose runs fill them without the control element that closes a row (GIMP's aggressive RLE
// for some rows, ffmpeg's for all). Each copy is given with the options that pick the picture.
TEST(SampleFiles, CopiesOfOnePictureGiveTheSameImage) {
  struct Copy {
    const char* options;
    const char* name;
  };
  const std::vector<std::vector<Copy>> copies = {
      {{"", "real/pillow-hopper.rgb"}, {"", "real/pillow-hopper.sgi"}, {"", "real/gen-ffmpeg-hopper-rle.sgi"}},
      {{"-channel 1", "real/pillow-hopper.rgb"}, {"", "real/gen-ffmpeg-hopper-gray-rle.sgi"}},
      {{"", "real/kimageformats-rgb-gimp-2.8.10-uncompressed.rgb"}, {"", "real/kimageformats-rgb-gimp-2.8.10-rle.rgb"},
       {"", "real/kimageformats-rgb-gimp-2.8.10-aggressive-rle.rgb"}}};
  for (const auto& picture : copies) {
    const Outcome first = run(picture[0].options, case_file(picture[0].name), Feed::argument);
    EXPECT_EQ(first.status, 0) << picture[0].name;
    EXPECT_GT(first.out.size(), 1000u) << picture[0].name;
    for (const Copy& copy : picture) {
      const Outcome outcome = run(copy.options, case_file(copy.name), Feed::redirect);
      EXPECT_EQ(outcome.status, 0) << copy.name;
      EXPECT_TRUE(outcome.out == first.out) << copy.name;
    }
  }
}

// A stream that cannot be positioned gives what the same bytes in a file give: the image,
// every message and the status, for good files and damaged ones.
TEST(SampleFiles, ThroughAPipeAsByName) {
  for (const char* folder : {"real", "bad"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(CASES_DIR) / folder)) {
      const std::string contents = read_file(entry.path());
      const Bytes bytes(contents.begin(), contents.end());
      for (const char* options : {"", "-channel 1", "-verbose"}) {
        const Outcome by_name = run(options, bytes, Feed::argument);
        const Outcome piped = run(options, bytes, Feed::pipe);
        EXPECT_EQ(piped.status, by_name.status) << entry.path() << " " << options;
        EXPECT_EQ(piped.err, by_name.err) << entry.path() << " " << options;
        EXPECT_TRUE(piped.out == by_name.out) << entry.path() << " " << options;
      }
    }
  }
}

// Standard input redirected from a file that a command before has read into: the image starts
// where the stream stood, and a coded image's rows lie where its table says from that byte on,
// as through a pipe of the same bytes.
TEST(SampleFiles, RedirectedPastTheStartAsFromItsFirstByte) {
  const Bytes junk(100, 0x5A);
  const std::string skip = "sh -c 'dd bs=100 count=1 of=/dev/null 2>/dev/null; exec \"$0\" \"$@\"' ";
  // Raw; coded of 1 and 2 bytes a sample, read whole; coded, read where its rows lie.
  for (const char* name : {"real/pillow-hopper.rgb", "real/pillow-hopper.sgi", "real/pillow-tv16.sgi",
                           "real/twelvemonkeys-marbles.sgi"}) {
    Bytes shifted = junk;
    const Bytes file = case_file(name);
    shifted.insert(shifted.end(), file.begin(), file.end());
    for (const char* options : {"", "-partial -channel 1"}) {
      const Outcome by_name = run(options, file, Feed::argument);
      const Outcome redirected = run(options, shifted, Feed::redirect, Sink::file, skip);
      EXPECT_EQ(by_name.status, 0) << name << " " << options;
      EXPECT_EQ(redirected.status, by_name.status) << name << " " << options;
      EXPECT_EQ(redirected.err, by_name.err) << name << " " << options;
      EXPECT_TRUE(redirected.out == by_name.out) << name << " " << options;
    }
  }
}

// 67 % of the pixels of this file are fully transparent: -alpha keeps that, and without it
// the picture is the same colours with no alpha.
TEST(SampleFiles, AlphaKeepsTheTransparency) {
  const Bytes file = case_file("real/pillow-transparent.sgi");
  const Outcome with_alpha = run("-alpha", file, Feed::argument);
  const Outcome without = run("", file, Feed::argument);
  const std::string header = pam_header(200, 150, 4, 255);
  ASSERT_EQ(with_alpha.out.substr(0, header.size()), header);
  ASSERT_EQ(with_alpha.out.size(), header.size() + 200 * 150 * 4);
  const std::string ppm_header = "P6\n200 150\n255\n";
  ASSERT_EQ(without.out.size(), ppm_header.size() + 200 * 150 * 3);
  int transparent = 0;
  for (std::size_t pixel = 0; pixel < 200 * 150; ++pixel) {
    EXPECT_EQ(with_alpha.out.substr(header.size() + 4 * pixel, 3), without.out.substr(ppm_header.size() + 3 * pixel, 3));
    if (with_alpha.out[header.size() + 4 * pixel + 3] == 0) ++transparent;
  }
  EXPECT_EQ(transparent * 100 / (200 * 150), 67);
}

// Pillow's 16-bit files say pixmax 255 over value * 256: the range is not applied, and the
// picture is the one -fullrange shows, the same as the 8-bit copy in its high bytes.
TEST(SampleFiles, PillowsSixteenBitFilesShowTheirPicture) {
  const Outcome as_stored = run("", case_file("real/pillow-hopper16.rgb"), Feed::argument);
  EXPECT_EQ(as_stored.err, stored("49025", "0..255", "65535") + ppm);
  const Outcome full = run("-fullrange", case_file("real/pillow-hopper16.rgb"), Feed::argument);
  EXPECT_TRUE(as_stored.out == full.out);
  const Outcome eight = run("", case_file("real/pillow-hopper.rgb"), Feed::argument);
  EXPECT_EQ(full.err, ppm);
  const std::string header = "P6\n128 128\n65535\n";
  ASSERT_EQ(full.out.substr(0, header.size()), header);
  std::string high_bytes = "P6\n128 128\n255\n";
  for (std::size_t at = header.size(); at < full.out.size(); at += 2) high_bytes += full.out[at];
  EXPECT_EQ(high_bytes, eight.out);
}

// pixmin 15: the whites are 240 of 240 as the header says, 255 of 255 with -fullrange.
TEST(SampleFiles, FullRangeIgnoresPixmin) {
  const Outcome ranged = run("", case_file("real/kimageformats-rgb.rgb"), Feed::argument);
  const Outcome full = run("-fullrange", case_file("real/kimageformats-rgb.rgb"), Feed::argument);
  EXPECT_EQ(ranged.err, ppm);
  ASSERT_EQ(ranged.out.substr(0, 13), "P6\n32 32\n240\n");
  ASSERT_EQ(full.out.substr(0, 13), "P6\n32 32\n255\n");
  ASSERT_EQ(ranged.out.size(), full.out.size());
  for (std::size_t at = 13; at < full.out.size(); ++at)
    EXPECT_EQ(static_cast<unsigned char>(full.out[at]), static_cast<unsigned char>(ranged.out[at]) + 15) << at;
}

TEST(SampleFiles, DimensionOneIsOneRow) {
  std::string expected = "P5\n50 1\n255\n";
  for (int i = 0; i < 50; ++i) expected += static_cast<char>((i * 255 * 2 + 49) / 98);
  EXPECT_EQ(run("", case_file("real/gen-pillow-row1-dim1.sgi"), Feed::argument).out, expected);
}

// Images large enough that helper threads load them: every outcome, the first fault in row
// order among several and the rows -partial counts included, is the one of a run on one
// processor, where no helper starts, and through a pipe, where the planes are held, the one
// by name, where a whole and sound file is written a band at a time (the top band first, so
// that a fault in the bottom row is found before anything is written). Each coded row is
// runs of 127 samples; a faulty row (its entry, and the count of the one run too many it
// claims) ends in a run that does not fit. `by_rows` stores the rows row by row across
// channels, as ImageMagick does, in place of channel after channel.
Bytes large_rle(std::uint16_t side, std::uint16_t zsize, bool by_rows, const std::vector<std::pair<int, int>>& faulty,
                std::size_t cut) {
  std::vector<Bytes> coded;
  for (int entry = 0; entry < side * zsize; ++entry) {
    Bytes row;
    for (int x = 0; x < side; x += 127) {
      row.push_back(static_cast<std::uint8_t>(std::min(127, side - x)));
      row.push_back(static_cast<std::uint8_t>((x / 127 + entry) % 256));
    }
    for (const auto& [at, need] : faulty)
      if (at == entry) row.insert(row.end(), {static_cast<std::uint8_t>(need), 9});
    row.push_back(0);
    coded.push_back(row);
  }
  const auto entries = static_cast<std::int32_t>(coded.size());
  std::vector<std::int32_t> offsets(coded.size());
  std::vector<std::int32_t> lengths(coded.size());
  Bytes tail;
  for (int k = 0; k < entries; ++k) {
    // The k-th row stored: entry k, or with by_rows row k / zsize of channel k % zsize.
    const int entry = by_rows ? k % zsize * side + k / zsize : k;
    const auto& row = coded[static_cast<std::size_t>(entry)];
    offsets[static_cast<std::size_t>(entry)] = 512 + 8 * entries + static_cast<std::int32_t>(tail.size());
    lengths[static_cast<std::size_t>(entry)] = static_cast<std::int32_t>(row.size());
    tail.insert(tail.end(), row.begin(), row.end());
  }
  Bytes file = sgi_rle_table({.xsize = side, .ysize = side, .zsize = zsize}, offsets, lengths, tail);
  if (cut != 0) file.resize(cut);
  return file;
}

TEST(Helpers, OutcomeIsThatOfOneProcessorAndOfTheFileByName) {
  if (windows_program() || std::system("taskset -c 0 true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no taskset for this program";
  const Bytes raw = sgi_raw({.xsize = 4096, .ysize = 4096}, std::vector<std::uint16_t>(4096 * 4096, 77));
  const std::string too_much = "RLE error: too much input data (space left 0, need ";
  struct Case {
    const char* name;
    Bytes file;
    std::string message;  // the fault taken first, "" for none
  };
  // In the files stored by rows, blue row 10 (entry 4810) is on file before green row 500
  // (entry 2900), which comes first in row order; a cut at byte 200000 falls in the rows of
  // row 1212: after blue row 10 on file, before it in row order.
  const Case cases[] = {
      {"clean", large_rle(4096, 1, false, {}, 0), ""},
      {"a coding fault in the bottom row, written last", large_rle(4096, 1, false, {{0, 4}}, 0), too_much + "4)"},
      {"raw samples, whole", raw, ""},
      {"two coding faults", large_rle(4096, 1, false, {{3900, 5}, {2500, 3}}, 0), too_much + "3)"},
      {"cut coded rows", large_rle(4096, 1, false, {{3900, 5}}, 200000), "premature EOF"},
      {"cut raw samples", Bytes(raw.begin(), raw.begin() + 9000001), "premature EOF"},
      {"by rows, clean", large_rle(2400, 3, true, {}, 0), ""},
      {"by rows, two coding faults", large_rle(2400, 3, true, {{4810, 5}, {2900, 3}}, 0), too_much + "3)"},
      {"by rows, a fault after the cut in row order", large_rle(2400, 3, true, {{4810, 5}}, 200000), "premature EOF"},
  };
  for (const Case& c : cases) {
    for (const std::string options : {"", "-partial"}) {
      const Outcome by_name = run("-quiet " + options, c.file, Feed::argument);
      for (const Feed feed : {Feed::argument, Feed::pipe}) {
        SCOPED_TRACE(testing::Message() << c.name << ", options '" << options << "', "
                                        << (feed == Feed::pipe ? "pipe" : "file"));
        const Outcome many = run("-quiet " + options, c.file, feed);
        const Outcome one = run("-quiet " + options, c.file, feed, Sink::file, "taskset -c 0 ");
        for (const Outcome* other : {&one, &by_name}) {
          EXPECT_EQ(many.status, other->status);
          EXPECT_EQ(many.err, other->err);
          EXPECT_TRUE(many.out == other->out) << many.out.size() << " bytes against " << other->out.size();
        }
        const std::string first = c.message.empty() ? "" : "sgi2anymap: " + c.message + "\n";
        EXPECT_EQ(many.err.substr(0, first.size()), first);
        EXPECT_EQ(many.status, first.empty() ? 0 : options.empty() ? 1 : 2);
        if (many.status == 1) {
          EXPECT_EQ(many.out.size(), 0u);
        }
      }
    }
  }
}

// -outdir DIR FILE...: a folder holding the files `inputs` and, unless `folder` is "", an
// empty folder of that name; the program runs there as PROGRAM OPTIONS -outdir FOLDER FILES
// (FILES: the inputs' names, each a shell word, when not given). Afterwards: every file of the
// folder, its hidden ones too, but the inputs, and every file under FOLDER, as "FOLDER/NAME".
struct BatchRun {
  Outcome outcome;
  std::map<std::string, std::string> files;
};

using Inputs = std::vector<std::pair<std::string, Bytes>>;

std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? "'\\''"s : std::string(1, c);
  return word + "'";
}

BatchRun run_batch(const std::string& options, const Inputs& inputs, const std::string& folder = "out",
                   const std::string& files = "", const std::string& before = "") {
  const fs::path dir = fs::temp_directory_path() / ("cli_batch_" + std::to_string(getpid()));
  std::string names = files;
  if (files.empty())
    for (const auto& input : inputs) names.append(" ").append(shell_word(input.first));
  BatchRun result{};
  for (int tries = 1;; ++tries) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!folder.empty() && std::none_of(inputs.begin(), inputs.end(), [&](const auto& i) { return i.first == folder; }))
      fs::create_directories(dir / folder);
    for (const auto& [name, bytes] : inputs) {
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string command = "cd '" + dir.string() + "' && " + before + program() + " " + options + " -outdir " +
                                (folder.empty() ? "nowhere" : shell_word(folder)) + " " + names +
                                " > ../cli_batch_out_" + std::to_string(getpid()) + " 2> ../cli_batch_err_" +
                                std::to_string(getpid());
    const int raw = std::system(command.c_str());
    const fs::path out = dir.parent_path() / ("cli_batch_out_" + std::to_string(getpid()));
    const fs::path err = dir.parent_path() / ("cli_batch_err_" + std::to_string(getpid()));
    result = {{read_file(out), read_file(err), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1}, {}};
    fs::remove(out);
    fs::remove(err);
    if (tries == 3 || !lost_wine_server(result.outcome)) break;
    std::fprintf(stderr, "cli_test: run again after Wine lost its server: %s\n", command.c_str());
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    if (std::none_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.first == name; }))
      result.files[name] = read_file(entry.path());
  }
  fs::remove_all(dir);
  return result;
}

// Runs `command`, a bash script, in a folder of its own that holds `input` as in.sgi, with
// the program as the shell function P; the outcome's out is what the script left in the
// folder's file "out".
Outcome run_shell(const std::string& command, const Bytes& input) {
  const fs::path dir = fs::temp_directory_path() / ("cli_shell_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "in.sgi", std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  std::ofstream(dir / "run.sh") << "P() { " << program() << " \"$@\"; }\n" << command << "\n";
  const int raw = std::system(("cd '" + dir.string() + "' && bash run.sh 2> err").c_str());
  Outcome result{};
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(dir / "out");
  result.err = read_file(dir / "err");
  fs::remove_all(dir);
  return result;
}

// On one processor, where no helper starts, a coded image is written by bands as it is with
// helpers: the run's peak is a few bands, not the image expanded whole (64 MiB here, from a
// file too large to be held in memory).
TEST(Helpers, OneProcessorHoldsAFewBandsOfACodedImage) {
  const std::string usable = "taskset -c 0 true && /usr/bin/time true && ulimit -v 4194304 && " + program();
  if (windows_program() || !launcher().empty() || std::system((usable + " -version > /dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no taskset or GNU time, or an emulator or a sanitizer's address space";
  const Outcome result =
      run_shell("taskset -c 0 /usr/bin/time -f %M -o out " + program() + " -quiet -output image.pgm in.sgi",
                large_rle(8192, 1, false, {}, 0));
  ASSERT_EQ(result.status, 0) << result.err;
  const long peak_kib = std::strtol(result.out.c_str(), nullptr, 10);
  EXPECT_GT(peak_kib, 0) << result.out;
  EXPECT_LT(peak_kib, 16 * 1024) << "a peak of " << peak_kib << " KiB";
}

struct BatchCase {
  const char* name;
  std::string options = "";
  Inputs inputs;
  std::string files = "";  // the file names as shell words, when not the inputs' own
  // Each output, and the input whose conversion on its own, with the options, it must hold.
  std::map<std::string, std::string> outputs = {};
  std::string err = "";
  int status = 0;
  std::string folder = "out";
};

class Batch : public testing::TestWithParam<BatchCase> {};

TEST_P(Batch, WritesEachFileAsOneRunWould) {
  const BatchCase& c = GetParam();
  const BatchRun result = run_batch(c.options, c.inputs, c.folder, c.files);
  EXPECT_EQ(result.outcome.status, c.status);
  EXPECT_EQ(result.outcome.err, c.err);
  EXPECT_EQ(result.outcome.out, "");
  std::map<std::string, std::string> expected;
  for (const auto& pair : c.outputs) {
    const std::string& input = pair.second;
    const auto bytes = std::find_if(c.inputs.begin(), c.inputs.end(), [&](const auto& i) { return i.first == input; });
    ASSERT_NE(bytes, c.inputs.end()) << input;
    const Outcome alone = run("-quiet " + c.options, bytes->second, Feed::argument);
    EXPECT_NE(alone.status, 1) << input << " does not convert on its own";
    expected[pair.first] = alone.out;
  }
  EXPECT_EQ(result.files.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    const auto found = result.files.find(name);
    if (found == result.files.end()) {
      ADD_FAILURE() << "no " << name;
    } else {
      EXPECT_TRUE(found->second == bytes) << name << " differs from a conversion of its input alone";
    }
  }
  for (const auto& [name, bytes] : result.files)
    EXPECT_TRUE(expected.count(name) != 0) << "an unexpected file " << name;
}

const Bytes two_channels = sgi_raw({.zsize = 2}, {7, 200});
const Bytes four_channels = sgi_raw({.zsize = 4}, {1, 2, 3, 4});
const Bytes one_row = sgi_raw({.dimension = 1, .xsize = 2}, {5, 6});
const Bytes cut_rgb(small_rgb.begin(), small_rgb.end() - 1);
const std::string four_left = "4-channel image, using only first 3 channels\n";
const std::string two_left = "2-channel image, using only the first channel\n";

INSTANTIATE_TEST_SUITE_P(
    Outdir, Batch,
    testing::Values(
        // The kind decides the extension: a PGM, a PPM, a PAM under -alpha, whatever the input's.
        BatchCase{.name = "kinds_and_extensions",
                  .inputs = {{"gray.rgb", gray},
                             {"rgb.bw", rgb},
                             {"four.sgi", four_channels},
                             {"two.rgba", two_channels},
                             {"row.int", one_row}},
                  .outputs = {{"out/gray.pgm", "gray.rgb"},
                              {"out/rgb.ppm", "rgb.bw"},
                              {"out/four.ppm", "four.sgi"},
                              {"out/two.pgm", "two.rgba"},
                              {"out/row.pgm", "row.int"}},
                  .err = "sgi2anymap: gray.rgb: writing PGM image\nsgi2anymap: rgb.bw: writing PPM image\n"
                         "sgi2anymap: four.sgi: " +
                         four_left +
                         "sgi2anymap: four.sgi: writing PPM image\n"
                         "sgi2anymap: two.rgba: " +
                         two_left +
                         "sgi2anymap: two.rgba: writing PGM image\n"
                         "sgi2anymap: row.int: writing PGM image\n"},
        BatchCase{
            .name = "alpha_is_a_pam",
            .options = "-quiet -alpha",
            .inputs = {{"gray.sgi", gray}, {"rgb.sgi", rgb}, {"four.sgi", four_channels}, {"two.sgi", two_channels}},
            .outputs = {{"out/gray.pgm", "gray.sgi"},
                        {"out/rgb.ppm", "rgb.sgi"},
                        {"out/four.pam", "four.sgi"},
                        {"out/two.pam", "two.sgi"}}},
        BatchCase{.name = "channel_is_a_pgm_or_fails",
                  .options = "-quiet -channel 1",
                  .inputs = {{"rgb.sgi", rgb}, {"gray.sgi", gray}},
                  .outputs = {{"out/rgb.pgm", "rgb.sgi"}},
                  .err = "sgi2anymap: gray.sgi: channel out of range - only 1 channels in image\n"
                         "sgi2anymap: 1 of 2 files not converted\n",
                  .status = 1},
        BatchCase{.name = "plain",
                  .options = "-quiet -plain",
                  .inputs = {{"rgb.sgi", rgb}},
                  .outputs = {{"out/rgb.ppm", "rgb.sgi"}}},
        // NAME: the last component without its last extension; a leading dot is no extension.
        BatchCase{.name = "names",
                  .options = "-quiet",
                  .inputs = {{"a b.sgi", rgb},
                             {"sub/deep.rgb", gray},
                             {"no_extension", rgb},
                             {".hidden", gray},
                             {"two.dots.sgi", rgb},
                             {"-dash.sgi", gray}},
                  .files = "-- -dash.sgi 'a b.sgi' sub/deep.rgb no_extension .hidden two.dots.sgi",
                  .outputs = {{"out/a b.ppm", "a b.sgi"},
                              {"out/deep.pgm", "sub/deep.rgb"},
                              {"out/no_extension.ppm", "no_extension"},
                              {"out/.hidden.pgm", ".hidden"},
                              {"out/two.dots.ppm", "two.dots.sgi"},
                              {"out/-dash.pgm", "-dash.sgi"}}},
        BatchCase{.name = "folder_with_its_separator",
                  .options = "-quiet",
                  .inputs = {{"rgb.sgi", rgb}},
                  .files = "rgb.sgi",
                  .outputs = {{"out/rgb.ppm", "rgb.sgi"}},
                  .folder = "out/"},
        // A damaged file among good ones: its line alone, the others whole, status 1.
        BatchCase{.name = "damaged_among_good",
                  .inputs = {{"first.sgi", small_rgb}, {"cut.sgi", cut_rgb}, {"last.sgi", gray}},
                  .outputs = {{"out/first.ppm", "first.sgi"}, {"out/last.pgm", "last.sgi"}},
                  .err = "sgi2anymap: first.sgi: writing PPM image\nsgi2anymap: cut.sgi: premature EOF\n"
                         "sgi2anymap: last.sgi: writing PGM image\nsgi2anymap: 1 of 3 files not converted\n",
                  .status = 1},
        BatchCase{.name = "quiet_leaves_the_failures",
                  .options = "-quiet",
                  .inputs = {{"first.sgi", small_rgb}, {"cut.sgi", cut_rgb}, {"not.sgi", Bytes{'h', 'i'}}},
                  .files = "first.sgi cut.sgi missing.sgi not.sgi",
                  .outputs = {{"out/first.ppm", "first.sgi"}},
                  .err = "sgi2anymap: cut.sgi: premature EOF\n"
                         "sgi2anymap: missing.sgi: cannot open 'missing.sgi': No such file or directory\n"
                         "sgi2anymap: not.sgi: bad magic number - not an SGI image\n"
                         "sgi2anymap: 3 of 4 files not converted\n",
                  .status = 1},
        BatchCase{.name = "quiet_and_whole_prints_nothing",
                  .options = "-quiet",
                  .inputs = {{"a.sgi", small_rgb}, {"b.sgi", gray}},
                  .outputs = {{"out/a.ppm", "a.sgi"}, {"out/b.pgm", "b.sgi"}}},
        // -partial: what a damaged file holds is written, status 2, and the count line.
        BatchCase{.name = "partial_is_status_two",
                  .options = "-quiet -partial",
                  .inputs = {{"cut.sgi", cut_rgb}, {"whole.sgi", gray}},
                  .outputs = {{"out/cut.ppm", "cut.sgi"}, {"out/whole.pgm", "whole.sgi"}},
                  .err = "sgi2anymap: cut.sgi: premature EOF\n"
                         "sgi2anymap: cut.sgi: 1 of 6 rows incomplete; their missing samples are written as 0\n"
                         "sgi2anymap: 0 of 2 files not converted, 1 written partially\n",
                  .status = 2},
        BatchCase{.name = "partial_and_failed_is_status_one",
                  .options = "-quiet -partial",
                  .inputs = {{"cut.sgi", cut_rgb}, {"header.sgi", sgi_header({.storage = 1, .ysize = 2})}},
                  .outputs = {{"out/cut.ppm", "cut.sgi"}},
                  .err = "sgi2anymap: cut.sgi: premature EOF\n"
                         "sgi2anymap: cut.sgi: 1 of 6 rows incomplete; their missing samples are written as 0\n"
                         "sgi2anymap: header.sgi: premature EOF\n"
                         "sgi2anymap: 1 of 2 files not converted, 1 written partially\n",
                  .status = 1},
        // Before anything is converted: two files of one output, an output that is an input.
        BatchCase{.name = "two_files_of_one_output",
                  .inputs = {{"a.rgb", rgb}, {"b.sgi", rgb}, {"a.sgi", rgb}, {"sub/a.bw", rgb}, {"a.int", gray}},
                  .err = "sgi2anymap: 'a.rgb' and 'a.sgi' would both be written as 'out/a.ppm'\n"
                         "sgi2anymap: 'a.rgb' and 'sub/a.bw' would both be written as 'out/a.ppm'\n"
                         "sgi2anymap: nothing converted, for the conflicts above\n",
                  .status = 1},
        BatchCase{.name = "one_name_of_two_kinds",
                  .options = "-quiet",
                  .inputs = {{"a.rgb", rgb}, {"a.sgi", gray}},
                  .outputs = {{"out/a.ppm", "a.rgb"}, {"out/a.pgm", "a.sgi"}}},
        BatchCase{.name = "output_that_is_an_input",
                  .inputs = {{"photo.ppm", rgb}, {"other.sgi", rgb}},
                  .err = "sgi2anymap: 'photo.ppm' would be written as './photo.ppm', which is the input "
                         "'photo.ppm'\nsgi2anymap: nothing converted, for the conflicts above\n",
                  .status = 1,
                  .folder = "."},
        BatchCase{.name = "output_that_is_another_input",
                  .inputs = {{"out/b.ppm", gray}, {"b.sgi", rgb}},
                  .files = "b.sgi out/b.ppm",
                  .err = "sgi2anymap: 'b.sgi' would be written as 'out/b.ppm', which is the input 'out/b.ppm'\n"
                         "sgi2anymap: nothing converted, for the conflicts above\n",
                  .status = 1},
        // The folder must be one.
        BatchCase{.name = "folder_missing",
                  .inputs = {{"a.sgi", rgb}},
                  .err = "sgi2anymap: cannot use 'nowhere' as -outdir: No such file or directory\n",
                  .status = 1,
                  .folder = ""},
        BatchCase{.name = "folder_is_a_file",
                  .inputs = {{"a.sgi", rgb}},
                  .files = "a.sgi",
                  .err = "sgi2anymap: cannot use 'a.sgi' as -outdir: Not a directory\n",
                  .status = 1,
                  .folder = "a.sgi"}),
    case_name<BatchCase>);

// The command line of a batch: -outdir takes -outd at least, -jobs -j; -o and -out stay
// -output; -outdir with -output, with - or with no file is refused before anything is read.
TEST(Batch, CommandLine) {
  struct Case {
    std::string words;  // after the program, in a folder with in.sgi and the folder dir
    std::string err;
    int status;
  };
  const std::string no_standard_input =
      "sgi2anymap: -outdir cannot read standard input ('-'); name it ./- for a file of that name\n" + usage;
  const Case cases[] = {
      {"-quiet -outd dir in.sgi", "", 0},
      {"-quiet -j 1 -outdi dir in.sgi", "", 0},
      {"-quiet --jobs 3 --outdir dir in.sgi", "", 0},
      {"-quiet -outdir dir in.sgi -x",
       "sgi2anymap: -x: cannot open '-x': No such file or directory\n"
       "sgi2anymap: 1 of 2 files not converted\n",
       1},
      {"-out dir in.sgi", "sgi2anymap: cannot create 'dir': Is a directory\n", 1},
      {"-outdir dir -output x.pnm in.sgi", "sgi2anymap: -outdir cannot be combined with -output\n" + usage, 1},
      {"-outdir dir in.sgi -", no_standard_input, 1},
      {"-outdir dir -- -", no_standard_input, 1},
      {"-outdir dir", "sgi2anymap: -outdir needs at least one sgifile\n" + usage, 1},
      {"-outdir", "sgi2anymap: -outdir needs a folder name\n" + usage, 1},
      {"-jobs 2 in.sgi", "sgi2anymap: -jobs needs -outdir\n" + usage, 1},
      {"-outdir dir -jobs 0 in.sgi", "sgi2anymap: -jobs needs a number 1 or more, not '0'\n" + usage, 1},
      {"-outdir dir -jobs x in.sgi", "sgi2anymap: -jobs needs a number 1 or more, not 'x'\n" + usage, 1},
      {"-outdir dir -jobs", "sgi2anymap: -jobs needs a number\n" + usage, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const OutputRun result = run_with_output("mkdir dir && " + program() + " " + c.words, rgb);
    EXPECT_EQ(result.outcome.err, c.err);
    EXPECT_EQ(result.outcome.status, c.status);
    EXPECT_EQ(result.outcome.out, "");
    EXPECT_EQ(result.names, std::vector<std::string>{"dir"});
  }
}

// A folder of many files, which processes side by side look at before anything is converted:
// the outputs, their kinds, the conflicts and standard error are those of one processor, where
// one process looks at every file. A short file among them writes nothing; two files of one
// output, far apart in the order given, are both named, as is an input that would be written.
TEST(Batch, ManyFilesLookedAtSideBySideAsByOne) {
  if (windows_program() || std::system("taskset -c 0 true > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no taskset for this program";
  const Bytes short_file(small_rgb.begin(), small_rgb.begin() + 11);
  // fI.EXT, under FOLDER/ where one is given.
  const auto named = [](const char* folder, int i, const char* extension) {
    std::string name = folder;
    name += "f";
    name += std::to_string(i);
    return name += extension;
  };
  Inputs inputs;
  for (int i = 0; i < 300; ++i)
    inputs.emplace_back(named("", i, ".sgi"), i % 3 == 0 ? gray : i % 3 == 1 ? small_rgb : short_file);
  Inputs clashing = inputs;
  clashing[4].first = "twin.rgb";
  clashing[295].first = "twin.sgi";
  Inputs overwriting = inputs;
  overwriting[298].first = "out/f298.ppm";
  struct Case {
    const char* name;
    const Inputs& inputs;
    int status;
    std::size_t outputs;
    std::string err_holds;
  };
  const Case cases[] = {
      {"kinds", inputs, 1, 200, "sgi2anymap: f2.sgi: "},
      {"a conflict", clashing, 1, 0,
       "sgi2anymap: 'twin.rgb' and 'twin.sgi' would both be written as 'out/twin.ppm'\n"
       "sgi2anymap: nothing converted, for the conflicts above\n"},
      {"an output that is an input", overwriting, 1, 0,
       "sgi2anymap: 'out/f298.ppm' would be written as 'out/f298.ppm', which is the input 'out/f298.ppm'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchRun many = run_batch("-quiet", c.inputs);
    const BatchRun one = run_batch("-quiet", c.inputs, "out", "", "taskset -c 0 ");
    EXPECT_EQ(many.outcome.status, c.status);
    EXPECT_EQ(many.outcome.err, one.outcome.err);
    EXPECT_NE(many.outcome.err.find(c.err_holds), std::string::npos) << many.outcome.err;
    EXPECT_TRUE(many.files == one.files);
    EXPECT_EQ(many.files.size(), c.outputs);
    for (int i = 0; i < 300 && c.outputs > 1; i += 3) {
      EXPECT_EQ(many.files.count(named("out/", i, ".pgm")), 1u) << i;
      EXPECT_EQ(many.files.count(named("out/", i + 1, ".ppm")), 1u) << i + 1;
    }
  }
}

// The sample files, good and damaged, in one batch: one job at a time and eight give the same
// outputs and the same standard error, line for line, and each output is the file's
// conversion on its own.
TEST(Batch, OneJobAndEightAgree) {
  Inputs inputs;
  for (const char* folder : {"real", "bad"})
    for (const auto& entry : fs::directory_iterator(fs::path(CASES_DIR) / folder)) {
      const std::string contents = read_file(entry.path());
      // Named NAME.EXT.sgi, so that a.rgb and a.sgi of one picture write outputs of their own.
      inputs.emplace_back(entry.path().filename().string() + ".sgi", Bytes(contents.begin(), contents.end()));
    }
  std::sort(inputs.begin(), inputs.end());
  const BatchRun one = run_batch("-verbose -jobs 1", inputs);
  const BatchRun eight = run_batch("-verbose -jobs 8", inputs);
  EXPECT_EQ(one.outcome.status, 1);
  EXPECT_EQ(eight.outcome.status, 1);
  EXPECT_EQ(one.outcome.err, eight.outcome.err);
  EXPECT_TRUE(one.files == eight.files);
  EXPECT_NE(one.outcome.err.find("sgi2anymap: pillow-sgi_overrun.bin.sgi: "), std::string::npos) << one.outcome.err;
  std::size_t converted = 0;
  for (const auto& [name, bytes] : inputs) {
    const Outcome alone = run("-quiet", bytes, Feed::argument);
    if (alone.status != 0) continue;
    const std::string stem = name.substr(0, name.rfind('.'));
    const std::string kind = alone.out.starts_with("P5") ? "pgm" : alone.out.starts_with("P6") ? "ppm" : "pam";
    const auto output = one.files.find("out/" + stem + "." + kind);
    ASSERT_NE(output, one.files.end()) << name;
    EXPECT_TRUE(output->second == alone.out) << name;
    ++converted;
  }
  EXPECT_EQ(one.files.size(), converted);
  EXPECT_GT(converted, 20u);
}

// A file whose planes the process can never have fails with its message alone; the others
// convert.
TEST(Batch, FileBeyondTheMemoryLimitFailsAlone) {
  const std::string limit = "ulimit -v 4194304 && ";
  if (windows_program() || std::system((limit + program() + " -version > /dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "no 4 GiB address space for this program (Windows, an emulator, a sanitizer)";
  constexpr std::int32_t entries = 3 * 65535;
  const Bytes bomb = sgi_rle_table({.bpc = 2, .xsize = 65535, .ysize = 65535, .zsize = 3},
                                   std::vector<std::int32_t>(entries, 512 + 8 * entries),
                                   std::vector<std::int32_t>(entries, 2), {0, 0});
  const BatchRun result =
      run_batch("-quiet", {{"before.sgi", small_rgb}, {"bomb.sgi", bomb}, {"after.sgi", gray}}, "out", "", limit);
  EXPECT_EQ(result.outcome.err,
            "sgi2anymap: bomb.sgi: out of memory allocating 25770590190 bytes\n"
            "sgi2anymap: 1 of 3 files not converted\n");
  EXPECT_EQ(result.outcome.status, 1);
  EXPECT_EQ(result.files.size(), 2u);
  EXPECT_TRUE(result.files.at("out/before.ppm") == run("", small_rgb, Feed::argument).out);
  EXPECT_TRUE(result.files.at("out/after.pgm") == run("", gray, Feed::argument).out);
}

// A batch stopped by a signal while a conversion waits for its input (a pipe no one writes
// to) ends by the signal: the outputs of the files done stay whole, the temporary file of the
// one being written is removed, and no later file is started.
TEST(Batch, InterruptedBatchLeavesTheFinishedOutputs) {
  if (windows_program()) GTEST_SKIP() << "Windows has no such signals";
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const fs::path dir = fs::temp_directory_path() / ("cli_batch_signal_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    std::ofstream(dir / "first.sgi", std::ios::binary)
        .write(reinterpret_cast<const char*>(small_rgb.data()), static_cast<std::streamsize>(small_rgb.size()));
    std::ofstream(dir / "last.sgi", std::ios::binary)
        .write(reinterpret_cast<const char*>(gray.data()), static_cast<std::streamsize>(gray.size()));
    ASSERT_EQ(mkfifo((dir / "waits.sgi").c_str(), 0600), 0);
    const pid_t child = fork();
    if (child == 0) {
      for (const int reset : {SIGINT, SIGTERM, SIGHUP}) std::signal(reset, SIG_DFL);
      const std::string command = "cd '" + dir.string() + "' && exec " + program() +
                                  " -quiet -jobs 1 -outdir out first.sgi waits.sgi last.sgi 2>err";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Once the first is written and the temporary file of the second is there, the second's
    // conversion waits for the pipe.
    bool waiting = false;
    for (int wait = 0; wait < 1000 && !waiting; ++wait) {
      bool temporary = false;
      for (const auto& entry : fs::directory_iterator(dir / "out"))
        temporary = temporary || entry.path().filename().string().starts_with(".sgi2anymap-");
      waiting = temporary && fs::exists(dir / "out/first.ppm");
      if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting);
    kill(child, signal_number);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "out")) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"first.ppm"});
    EXPECT_TRUE(read_file(dir / "out/first.ppm") == run("", small_rgb, Feed::argument).out);
    EXPECT_EQ(read_file(dir / "err"), "");
    fs::remove_all(dir);
  }
}

// A pipe that ends early is the file cut there: the same rows, messages and status, with
// and without -partial, raw and coded, where helpers work and where they do not.
TEST(OnePath, PipeEndingEarlyIsTheFileCutThere) {
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's pipes";
  std::vector<std::uint16_t> samples(2400 * 2400);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i * 13 % 256);
  const Bytes raw = sgi_raw({.xsize = 2400, .ysize = 2400}, samples);
  const Bytes coded = large_rle(2400, 3, true, {}, 0);
  const Bytes small = large_rle(300, 3, false, {}, 0);
  for (const Bytes* file : {&raw, &coded, &small}) {
    for (const double at : {0.0002, 0.3, 0.75, 0.99999}) {
      const auto cut = static_cast<std::size_t>(static_cast<double>(file->size()) * at);
      for (const std::string options : {"", "-partial ", "-partial -channel 2 "}) {
        SCOPED_TRACE(testing::Message() << file->size() << " bytes cut at " << cut << ", options '" << options << "'");
        const std::string head = "head -c " + std::to_string(cut) + " in.sgi";
        const Outcome piped = run_shell(head + " | P " + options + "> out", *file);
        const Outcome by_name = run_shell(head + " > cut.sgi && P " + options + "cut.sgi > out", *file);
        EXPECT_EQ(piped.status, by_name.status);
        EXPECT_EQ(piped.err, by_name.err);
        EXPECT_TRUE(piped.out == by_name.out) << piped.out.size() << " bytes against " << by_name.out.size();
        EXPECT_NE(piped.status, 0);
      }
    }
  }
}

// A stream that goes on past the rows is read no further than they need: an endless one ends.
TEST(OnePath, StreamPastTheRowsIsNotReadFurther) {
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's pipes";
  for (const Bytes& file : {large_rle(2400, 3, false, {}, 0), large_rle(100, 1, false, {}, 0),
                            sgi_raw({.xsize = 300, .ysize = 200}, std::vector<std::uint16_t>(300 * 200, 5))}) {
    const Outcome by_name = run_shell("P in.sgi > out", file);
    const Outcome endless = run_shell("cat in.sgi /dev/zero | P > out", file);
    EXPECT_EQ(endless.status, 0);
    EXPECT_EQ(endless.err, by_name.err);
    EXPECT_TRUE(endless.out == by_name.out);
  }
}

// A file written to while it is read is not taken for whole: by name and redirected, touched
// while the program waits to write its first band, after the first reading and before the
// bands are read again.
TEST(OnePath, FileChangedWhileItIsReadEndsTheRun) {
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's background jobs";
  const Bytes large = sgi_raw({.xsize = 4000, .ysize = 4000, .zsize = 3}, std::vector<std::uint16_t>(48000000, 9));
  const std::string slow_reader = " | (sleep 0.5; touch in.sgi; sleep 0.5; cat > out)";
  const Outcome by_name = run_shell("set -o pipefail; P -quiet in.sgi" + slow_reader, large);
  EXPECT_EQ(by_name.err, "sgi2anymap: 'in.sgi' changed while it was read\n");
  EXPECT_EQ(by_name.status, 1);
  const Outcome redirected = run_shell("set -o pipefail; P -quiet < in.sgi" + slow_reader, large);
  EXPECT_EQ(redirected.err, "sgi2anymap: standard input changed while it was read\n");
  EXPECT_EQ(redirected.status, 1);
}

// Output into the input file itself (a shell's 1<>FILE) is the image: the file is held whole
// before the first byte is written, coded rows whose bands helpers load included.
TEST(OnePath, OutputIntoTheInputFileOfCodedRows) {
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's 1<> reaches a Windows program under Wine as two files";
  const Bytes input = large_rle(2400, 3, true, {}, 0);
  const Outcome elsewhere = run_shell("P in.sgi > out", input);
  ASSERT_EQ(elsewhere.status, 0);
  const Outcome into = run_shell("P in.sgi 1<> in.sgi && cp in.sgi out", input);
  EXPECT_EQ(into.status, 0);
  EXPECT_EQ(into.err, elsewhere.err);
  EXPECT_TRUE(into.out.substr(0, elsewhere.out.size()) == elsewhere.out);
}

// -plain goes the one way too: by name and through a pipe, whole and salvaged, the samples are
// those of the raw image, one number each.
TEST(OnePath, PlainIsTheRawImageInNumbers) {
  if (windows_program()) GTEST_SKIP() << "the POSIX shell's pipes";
  const Bytes file = large_rle(300, 3, false, {{400, 5}}, 0);
  for (const std::string feed : {"P -partial -plain in.sgi", "cat in.sgi | P -partial -plain"}) {
    const Outcome plain = run_shell(feed + " > out", file);
    const Outcome raw = run_shell("P -partial in.sgi > out", file);
    EXPECT_EQ(plain.status, 2);
    EXPECT_EQ(plain.err, raw.err);
    ASSERT_EQ(plain.out.substr(0, 3), "P3\n");
    std::istringstream numbers(plain.out.substr(3));
    unsigned width = 0;
    unsigned height = 0;
    unsigned maxval = 0;
    numbers >> width >> height >> maxval;
    const std::string raw_header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ASSERT_EQ(raw.out.substr(0, raw_header.size()), raw_header);
    std::string samples;
    for (unsigned value; numbers >> value;) samples.push_back(static_cast<char>(value));
    EXPECT_TRUE(samples == raw.out.substr(raw_header.size())) << feed;
  }
}

}  // namespace

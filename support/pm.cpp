// Start-up, messages, option matching, input streams and pixel rows.
#include "support/pm.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "support/output.hpp"
#include "support/platform.hpp"
#include "support/team.hpp"

namespace {

const char* program_name = "sgi2anymap";
FatalHandler fatal_handler = nullptr;

// Static, so that only the pages a run touches become resident.
char stdin_buffer[input_block_bytes];
char file_buffer[input_block_bytes];
bool file_buffer_taken = false;

bool quiet = false;
bool plain = false;

constexpr const char* library_options =
    "  -quiet         print no informational messages\n"
    "  -plain         write plain (ASCII) PGM or PPM\n"
    "  -version       print the version and exit\n"
    "  -help          print this help and exit\n";

// The library's options match only in full, with one or two leading hyphens.
bool is_option(const char* argument, const char* name) {
  if (argument[0] != '-') return false;
  if (argument[1] == '-') ++argument;
  return std::strcmp(argument + 1, name) == 0;
}

// The program's name as messages show it: the part of `path` (argv[0]) after its last path
// separator, all of it when that ends it, without program_suffix in any case, which is cut
// off in place.
const char* name_of_program(char* path) {
  char* last = nullptr;
  for (char* at = path; *at != '\0'; ++at)
    if (std::strchr(path_separators, *at) != nullptr) last = at;
  char* const name = last != nullptr && last[1] != '\0' ? last + 1 : path;
  const std::size_t length = std::strlen(name);
  const std::size_t suffix = std::strlen(program_suffix);
  if (suffix == 0 || length <= suffix) return name;
  char* const end = name + length - suffix;
  for (std::size_t i = 0; i < suffix; ++i)
    if (std::tolower(static_cast<unsigned char>(end[i])) != program_suffix[i]) return name;
  *end = '\0';
  return name;
}

[[noreturn]] void end_run(const char* text) {
  finish_started_team();
  remove_unfinished_output();
  if (fatal_handler != nullptr) fatal_handler(text);
  std::exit(1);
}

void print_line(const char* text) {
  std::fprintf(stderr, "%s: %s\n", program_name, text);
}

constexpr std::size_t usage_line_bytes = 512;

// Writes "usage: PROGRAM USAGE" to `line`, as the usage failures and -help print it.
const char* usage_line(const char* usage, char (&line)[usage_line_bytes]) {
  std::snprintf(line, usage_line_bytes, "usage: %s %s", program_name, usage);
  return line;
}

// The end of a run after -help or -version. Standard output is flushed and its error
// indicator asked here, so that a text that could not be written is reported instead of lost.
[[noreturn]] void end_after_text() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) fail_write(stdout);
  std::exit(0);
}

constexpr std::size_t message_bytes = 512;

// A block of `bytes` from the heap; ends the run with the out-of-memory message when there
// is none. Plain blocks, not owning objects: the support library needs no C++ run-time
// library, whose loading would cost every run more than its conversion of a small image.
char* take_block(std::size_t bytes) {
  auto* const block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{bytes});
  return block;
}

// Formats a message into `buffer` and returns it. A longer one (an escaped name takes up to
// four bytes for each byte of its own) is formatted again into `longer`, a block of its own
// size, so that its end, such as the REASON after a name, is never cut off.
[[gnu::format(printf, 3, 0)]] const char* format_message(char (&buffer)[message_bytes], char*& longer,
                                                         const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(buffer, message_bytes, format, args);
  if (length >= static_cast<int>(message_bytes)) {
    const std::size_t bytes = static_cast<std::size_t>(length) + 1;
    longer = take_block(bytes);
    std::vsnprintf(longer, bytes, format, again);
  }
  va_end(again);
  return longer != nullptr ? longer : buffer;
}

// Prints "PROGRAM: TEXT" for a message that the run goes on after.
[[gnu::format(printf, 1, 0)]] void print_formatted(const char* format, va_list args) {
  char buffer[message_bytes];
  char* longer = nullptr;
  const char* text = format_message(buffer, longer, format, args);
  print_line(text);
  std::free(longer);
}

// Gives the pipe on `descriptor` room for input_block_bytes where it has less. A descriptor
// that is no pipe, a system without the call, or a size the system refuses (a user's pipes
// past their quota, say) leave things as they are.
void grow_pipe([[maybe_unused]] int descriptor) {
#if defined(F_SETPIPE_SZ)
  const int size = fcntl(descriptor, F_GETPIPE_SZ);
  if (size >= 0 && size < static_cast<int>(input_block_bytes))
    fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(input_block_bytes));
#endif
}

}  // namespace

void pnm_init(int* argc, char** argv, const ProgramHelp& help) {
  use_utf8_arguments(*argc, argv);
  ignore_file_size_signal();
  if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') program_name = name_of_program(argv[0]);
  // Before the first read or write of any of them.
  set_binary_standard_streams();
  std::setvbuf(stdin, stdin_buffer, _IOFBF, sizeof stdin_buffer);
  // A pipe on standard input holds as much as its buffer: the writer then runs further
  // ahead, and each read takes more. A pipe on standard output holds as much: its reader then
  // takes what was written while this process writes on, with fewer waits on either side.
  grow_pipe(fileno(stdin));
  grow_pipe(fileno(stdout));
  // The writer hands standard output whole blocks of output_block_bytes, which go to the
  // system as they are: a buffer would only copy them.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  int kept = 1;
  bool options_ended = false;
  for (int i = 1; i < *argc; ++i) {
    const char* argument = argv[i];
    options_ended = options_ended || std::strcmp(argument, "--") == 0;
    if (options_ended) {
      argv[kept++] = argv[i];
      continue;
    }
    if (is_option(argument, "version")) {
      std::printf("sgi2anymap %s\n", SGI2ANYMAP_VERSION);
      end_after_text();
    }
    if (is_option(argument, "help")) {
      char line[usage_line_bytes];
      std::printf("%s\n%s%s", usage_line(help.usage, line), help.options, library_options);
      end_after_text();
    }
    if (is_option(argument, "quiet")) {
      quiet = true;
    } else if (is_option(argument, "plain")) {
      plain = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  if (*argc > 0) {
    argv[kept] = nullptr;
    *argc = kept;
  }
}

bool pm_plain_requested() {
  return plain;
}

bool pm_quiet_requested() {
  return quiet;
}

int pm_keymatch(const char* str, const char* keyword, int minchars) {
  if (str[0] == '-' && str[1] == '-') ++str;
  const std::size_t length = std::strlen(str);
  if (length < static_cast<std::size_t>(minchars) || length > std::strlen(keyword)) return 0;
  return std::strncmp(str, keyword, length) == 0 ? 1 : 0;
}

void pm_usage(const char* usage) {
  char line[usage_line_bytes];
  std::fprintf(stderr, "%s\n", usage_line(usage, line));
  end_run(line);
}

void pm_usage_error(const char* usage, const char* format, ...) {
  char buffer[message_bytes];
  char* longer = nullptr;  // lives as long as the run, which this message ends
  va_list args;
  va_start(args, format);
  const char* text = format_message(buffer, longer, format, args);
  va_end(args);
  print_line(text);
  char line[usage_line_bytes];
  std::fprintf(stderr, "%s\n", usage_line(usage, line));
  end_run(text);
}

namespace {

// The length of the UTF-8 sequence that starts `text`, when it is well formed (shortest form,
// no surrogate, at most U+10FFFF) and its character is one to show; otherwise 0.
std::size_t shown_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    code = code << 6 | (next & 0x3Fu);
  }
  constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // The C1 controls, and the marks that reorder a line or break it.
  const bool hidden = code <= 0x9F || code == 0x061C || code == 0x200E || code == 0x200F ||
                      (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
  return hidden ? 0 : length;
}

}  // namespace

char* printable_text(std::string_view text, char* shown) {
  constexpr const char* hex_digits = "0123456789abcdef";
  char* end = shown;
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t length = byte >= 0x20 && byte <= 0x7E ? 1 : shown_sequence(text);
    if (length > 0) {
      end = std::copy_n(text.data(), length, end);
    } else {
      *end++ = '\\';
      *end++ = 'x';
      *end++ = hex_digits[byte >> 4];
      *end++ = hex_digits[byte & 0xF];
      length = 1;
    }
    text.remove_prefix(length);
  }
  *end = '\0';
  return shown;
}

const char* pm_shown_text(const char* text) {
  const std::size_t length = std::strlen(text);
  return printable_text({text, length}, take_block(printable_bytes(length)));
}

std::FILE* pm_openr(const char* name) {
  if (std::strcmp(name, "-") == 0) return stdin;
  std::FILE* stream = open_file(name, "rb");
  const int open_error = stream == nullptr ? errno : 0;
  // A folder is told as one when it is opened, not by the read error of its first read.
  const bool folder = opened_a_folder(name, stream, open_error);
  if (stream == nullptr || folder)
    pm_error("cannot open '%s': %s", pm_shown_text(name), folder ? "Is a directory" : std::strerror(open_error));
  if (!file_buffer_taken) {
    file_buffer_taken = true;
    std::setvbuf(stream, file_buffer, _IOFBF, sizeof file_buffer);
  }
  return stream;
}

void pm_close(std::FILE* stream) {
  if (stream == stdin) return;
  std::fclose(stream);
}

void pm_error(const char* format, ...) {
  char buffer[message_bytes];
  char* longer = nullptr;  // lives as long as the run, which this message ends
  va_list args;
  va_start(args, format);
  const char* text = format_message(buffer, longer, format, args);
  va_end(args);
  print_line(text);
  end_run(text);
}

void pm_message(const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  print_formatted(format, args);
  va_end(args);
}

void pm_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(format, args);
  va_end(args);
}

FatalHandler pm_set_fatal_handler(FatalHandler handler) {
  const FatalHandler previous = fatal_handler;
  fatal_handler = handler;
  return previous;
}

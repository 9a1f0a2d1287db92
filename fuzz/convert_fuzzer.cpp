// Fuzz target: one whole conversion per input, from the header to the anymap on the null device.
//
// An input is the SGI file followed by one byte of options: bits 0-2, modulo 5, minus 1 give
// the selected channel (-1 to 3), bit 3 sets verbose, bit 4 partial, bit 5 alpha (without a
// selected channel, as the command line allows) and bit 6 full_range. Every run that ends
// must end with a text the converter is meant to give for some file; anything else aborts.
// With bit 7 the file is converted twice, from a file into an output file (pm_create_output),
// and from a stream that cannot be positioned, as a pipe: both
// must end with the same text and status, or write the same anymap, and a failed run must
// leave no file behind. With partial, the file is also converted without it: a run that
// partial lets through must be one that fails without it on a fault of the data, whose text
// is the first of the two lines partial prints, and every other run must end as without it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <string>

#include "converter/convert.hpp"
#include "fuzz/run_heap.hpp"
#include "sgi/header.hpp"
#include "sgi/rle.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/temporary.hpp"

namespace {

// Headers whose row table or planes would take more are skipped: the image is held in memory
// by design, and a claimed 65535 x 65535 image with every table entry on one short row would
// only exercise the heap.
constexpr std::uint64_t run_memory_limit = std::uint64_t{64} << 20;
// With partial a short file gives the whole image it claims, zeros where data is missing, and
// it is written, in a file too: claims are kept smaller there, so that every run stays quick.
constexpr std::uint64_t partial_memory_limit = std::uint64_t{4} << 20;

std::uint64_t be16_at(const std::uint8_t* bytes) {
  return std::uint64_t{bytes[0]} << 8 | bytes[1];
}

// The row table and planes that `file` asks for, with the dimension rules applied as
// parse_header applies them, against run_memory_limit. Computed in 64 bits from the bytes.
bool within_memory_limit(const std::uint8_t* file, std::size_t size, const ConversionOptions& options) {
  if (size < static_cast<std::size_t>(header_bytes)) return true;  // "premature EOF" in the header
  const std::uint64_t dimension = be16_at(file + 4);
  const std::uint64_t xsize = be16_at(file + 6);
  const std::uint64_t ysize = dimension == 1 ? 1 : be16_at(file + 8);
  const std::uint64_t zsize = dimension == 2 ? 1 : be16_at(file + 10);
  const std::uint64_t table = file[2] == 1 ? ysize * zsize * 2 * sizeof(std::int32_t) : 0;
  const std::uint64_t loaded = std::min<std::uint64_t>(zsize, options.alpha ? 4 : 3);  // at least those loaded
  const std::uint64_t rows = options.selected_channel >= 0 ? ysize : loaded * ysize;
  const std::uint64_t sample_bytes = file[3] == 2 ? 2 : 1;
  const std::uint64_t planes = rows * (sizeof(Sample*) + xsize * sample_bytes);
  return table <= run_memory_limit && planes <= (options.partial ? partial_memory_limit : run_memory_limit);
}

// The input in a temporary file: Windows has no stream over memory, and a file that is whole
// is written a band at a time, where a stream over memory, which is no file, is not.
std::FILE* file_holding(const std::uint8_t* data, std::size_t size) {
  std::FILE* const in = temporary_stream();
  if (in == nullptr || std::fwrite(data, 1, size, in) != size || std::fflush(in) != 0) std::abort();
  std::rewind(in);
  return in;
}

#if !SGI2ANYMAP_WINDOWS
// A read-only stream over the input that positions like a file: any position from 0 on is
// accepted, also past the end, where reads find the end of the data. So a seek fails only for
// a negative offset, and a row placed past the end reads as "premature EOF".
struct MemoryFile {
  const std::uint8_t* bytes;
  std::size_t size;
  std::int64_t position;
};

ssize_t read_memory(void* cookie, char* buffer, std::size_t wanted) {
  auto& file = *static_cast<MemoryFile*>(cookie);
  const auto at = static_cast<std::uint64_t>(file.position);
  const std::size_t available = at < file.size ? file.size - static_cast<std::size_t>(at) : 0;
  const std::size_t count = std::min(wanted, available);
  if (count > 0) std::memcpy(buffer, file.bytes + at, count);
  file.position += static_cast<std::int64_t>(count);
  return static_cast<ssize_t>(count);
}

int seek_memory(void* cookie, off64_t* offset, int whence) {
  auto& file = *static_cast<MemoryFile*>(cookie);
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? file.position
                                                 : static_cast<std::int64_t>(file.size);
  const std::int64_t step = *offset;
  if (step < -base || step > std::numeric_limits<std::int64_t>::max() - base) return -1;
  file.position = base + step;
  *offset = file.position;
  return 0;
}
#endif

// Whether `text` is one of the converter's fatal messages, with arguments a file can give.
// Memory never runs out here (run_memory_limit) and /dev/null takes every write, so neither
// of those messages is expected. Each numeric message is parsed, printed again and compared
// whole, which pins its spacing and punctuation too.
bool expected_fatal(const std::string& text, const ConversionOptions& options) {
  const std::int32_t selected_channel = options.selected_channel;
  for (const char* fixed :
       {"premature EOF", "bad magic number - not an SGI image", "unknown compression type",
        "unsupported non-normal pixel data",
        "RLE error: not enough data for replicate run", "RLE error: no terminating 0-byte"}) {
    if (text == fixed) return true;
  }
  const char* const c_text = text.c_str();
  char rebuilt[512];
  int first = 0;
  int second = 0;
  long offset = 0;
  if (std::sscanf(c_text, "illegal precision value %d", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "illegal precision value %d (only 1-2 allowed)", first);
    return text == rebuilt && first >= -128 && first <= 127 && first != 1 && first != 2;
  }
  if (std::sscanf(c_text, "illegal dimension value %d", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "illegal dimension value %d (only 1-3 allowed)", first);
    return text == rebuilt && (first == 0 || (first >= 4 && first <= 65535));
  }
  if (std::sscanf(c_text, "Maximum sample value in input image (%d)", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt,
                  "Maximum sample value in input image (%d) is too large.  This program's limit is %d.", first,
                  65535);
    return text == rebuilt && static_cast<std::uint32_t>(first) > 65535 && !options.full_range;
  }
  if (std::sscanf(c_text, "channel out of range - only %d", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "channel out of range - only %d channels in image", first);
    return text == rebuilt && first >= 0 && first <= selected_channel;
  }
  if (std::sscanf(c_text, "%d-channel image: PGM", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", first);
    return text == rebuilt && first == 0 && selected_channel < 0;
  }
  // Under partial a fault of the data never ends the run.
  if (options.partial) return false;
  if (std::sscanf(c_text, "RLE error: too much input data (space left %d, need %d", &first, &second) == 2) {
    std::snprintf(rebuilt, sizeof rebuilt, "RLE error: too much input data (space left %d, need %d)", first, second);
    return text == rebuilt && first >= 0 && first < second && second <= 127;
  }
  if (std::sscanf(c_text, "RLE error: not enough data for literal run (data left %d, need %d", &first, &second) ==
      2) {
    std::snprintf(rebuilt, sizeof rebuilt, "RLE error: not enough data for literal run (data left %d, need %d)",
                  first, second);
    return text == rebuilt && first >= 0 && first < second && second <= 127;
  }
  if (std::sscanf(c_text, "seek error for offset %ld", &offset) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "seek error for offset %ld", offset);
    return text == rebuilt && offset < 0;
  }
  return false;
}

// How one run ended: its fatal text ("" when it ended well), its status, and under partial
// the fault that its first salvage line told of ("" when it printed none).
struct Ending {
  std::string text;
  int status;
  std::string salvaged;
};

#if !SGI2ANYMAP_WINDOWS
// The line before "... rows incomplete; ..." in what the run printed, without the prefix.
std::string salvage_line(const std::string& printed) {
  const std::string prefix = "sgi2anymap: ";
  std::string before;
  for (std::size_t start = 0; start < printed.size();) {
    const std::size_t end = printed.find('\n', start);
    if (end == std::string::npos || printed.compare(start, prefix.size(), prefix) != 0) std::abort();
    const std::string line = printed.substr(start + prefix.size(), end - start - prefix.size());
    if (line.ends_with(" rows incomplete; their missing samples are written as 0")) return before;
    before = line;
    start = end + 1;
  }
  return "";
}
#endif

// One conversion of the file, from a stream that can be positioned or not; the output goes to
// /dev/null, or into `output` when it is given: from a positioned stream through an output
// file, from the other through a stream in memory.
Ending run_once(const std::uint8_t* data, std::size_t size, const ConversionOptions& options, bool seekable,
                std::string* output) {
#if SGI2ANYMAP_WINDOWS
  static_cast<void>(seekable);
  static_cast<void>(output);
  std::FILE* const in = file_holding(data, size);
  std::FILE* out = stdout;
#else
  MemoryFile file{data, size, 0};
  std::FILE* const in =
      seekable && output != nullptr
          ? file_holding(data, size)
          : fopencookie(&file, "r",
                        cookie_io_functions_t{read_memory, nullptr, seekable ? seek_memory : nullptr, nullptr});
  if (in == nullptr) std::abort();
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = stdout;
  static const std::filesystem::path folder = [] {
    const std::filesystem::path made = temporary_path("convert_fuzzer");
    std::filesystem::create_directories(made);
    return made;
  }();
  const std::filesystem::path target = folder / "out.pnm";
  if (output != nullptr && !seekable && (out = open_memstream(&buffer, &length)) == nullptr) std::abort();
  char* printed = nullptr;
  std::size_t printed_length = 0;
  std::FILE* const saved_stderr = stderr;
  if (options.partial && (stderr = open_memstream(&printed, &printed_length)) == nullptr) std::abort();
#endif

  Ending ending{"", 0, ""};
  start_run_blocks();
  try {
#if !SGI2ANYMAP_WINDOWS
    if (output != nullptr && seekable) out = pm_create_output(target.c_str());
#endif
    ending.status = convert(in, out, options);
#if !SGI2ANYMAP_WINDOWS
    if (output != nullptr && seekable) {
      pm_finish_output(out);
      out = nullptr;
    }
#endif
  } catch (const FatalError& error) {
    if (!expected_fatal(error.text, options)) {
#if !SGI2ANYMAP_WINDOWS
      stderr = saved_stderr;
#endif
      std::fprintf(stderr, "convert_fuzzer: the run ended with an unexpected text: \"%s\" (channel %d)\n",
                   error.text.c_str(), static_cast<int>(options.selected_channel));
      std::abort();
    }
    ending.text = error.text;
    ending.status = 1;
  }
  release_run_blocks();
  std::fclose(in);
#if !SGI2ANYMAP_WINDOWS
  if (options.partial) {
    std::fclose(stderr);
    stderr = saved_stderr;
    ending.salvaged = salvage_line(std::string(printed, printed_length));
    std::free(printed);
  }
  if (output != nullptr && seekable) {
    // A failed run leaves neither the output nor its temporary file.
    if (out != nullptr && out != stdout) std::fclose(out);
    std::error_code error;
    if (ending.status == 1 && !std::filesystem::is_empty(folder, error)) {
      std::fprintf(stderr, "convert_fuzzer: a failed run left a file behind\n");
      std::abort();
    }
    if (ending.status != 1) {
      std::FILE* const written = std::fopen(target.c_str(), "rb");
      if (written == nullptr) std::abort();
      char block[1 << 16];
      for (std::size_t got; (got = std::fread(block, 1, sizeof block, written)) > 0;) output->append(block, got);
      std::fclose(written);
      std::filesystem::remove(target);
    }
  } else if (output != nullptr) {
    std::fclose(out);
    output->assign(buffer, length);
    std::free(buffer);
  }
#endif
  return ending;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool prepared = [] {
    install_throwing_handler();
    if (std::freopen(null_device, "w", stdout) == nullptr) std::abort();
    // Buffered as the program's own standard output is (pnm_init): Wine takes each write to
    // its null device as a request to its server, and msvcrt's default buffer is 4 KiB.
    std::setvbuf(stdout, nullptr, _IOFBF, output_block_bytes);
    return true;
  }();
  static_cast<void>(prepared);

  const std::size_t file_size = size > 0 ? size - 1 : 0;
  const unsigned bits = size > 0 ? data[size - 1] : 0;
  ConversionOptions options;
  options.selected_channel = static_cast<std::int32_t>((bits & 7) % 5) - 1;
  options.verbose = static_cast<std::uint16_t>((bits >> 3) & 1);
  options.partial = (bits >> 4 & 1) != 0;
  options.alpha = (bits >> 5 & 1) != 0 && options.selected_channel < 0;
  options.full_range = (bits >> 6 & 1) != 0;
  if (!within_memory_limit(data, file_size, options)) return -1;  // not added to the corpus

  // Windows has no stream that cannot be positioned over memory, nor one that collects the
  // output: there each input is converted from a file alone.
  const bool both_ways = (bits & 0x80) != 0 && !SGI2ANYMAP_WINDOWS;
  std::string from_file;
  std::string from_pipe;
  const Ending ending = run_once(data, file_size, options, true, both_ways ? &from_file : nullptr);
  if (both_ways) {
    const Ending piped = run_once(data, file_size, options, false, &from_pipe);
    if (ending.text != piped.text || ending.status != piped.status || ending.salvaged != piped.salvaged ||
        from_file != from_pipe) {
      std::fprintf(stderr, "convert_fuzzer: from a pipe \"%s\" and %zu bytes, from a file \"%s\" and %zu bytes\n",
                   piped.text.c_str(), from_pipe.size(), ending.text.c_str(), from_file.size());
      std::abort();
    }
  }
  if (options.partial && !SGI2ANYMAP_WINDOWS) {
    ConversionOptions strict = options;
    strict.partial = false;
    const Ending without = run_once(data, file_size, strict, true, nullptr);
    const bool salvaged = ending.status == 2 && without.status == 1 && ending.salvaged == without.text;
    const bool as_without = ending.status == without.status && ending.text == without.text && ending.salvaged.empty();
    if (!salvaged && !as_without) {
      std::fprintf(stderr, "convert_fuzzer: with partial status %d, \"%s\", salvaged \"%s\"; without it %d, \"%s\"\n",
                   ending.status, ending.text.c_str(), ending.salvaged.c_str(), without.status, without.text.c_str());
      std::abort();
    }
  }
  return 0;
}

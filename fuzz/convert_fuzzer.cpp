// Fuzz target: one whole conversion per input, from the header to the anymap on the null device.
//
// An input is the SGI file followed by one byte of options: bits 0-2, modulo 5, minus 1 give
// selected_channel (-1 to 3), bit 3 sets verbose, bit 5 keep_alpha (without a selected
// channel, as the command line allows) and bit 6 full_range. Every run that ends must end with
// a text the converter is meant to give for some file; anything else aborts. With bit 7 the
// file is converted twice, from a stream that positions like a file and from one that cannot
// be positioned, as a pipe: both must end with the same text, or write the same anymap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "converter/convert.hpp"
#include "fuzz/run_heap.hpp"
#include "sgi/header.hpp"
#include "sgi/planes.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"
#include "tests/support/fatal.hpp"
#include "tests/support/temporary.hpp"

namespace {

// Headers whose row table or planes would take more are skipped: the image is held in memory
// by design, and a claimed 65535 x 65535 image with every table entry on one short row would
// only exercise the heap.
constexpr std::uint64_t run_memory_limit = std::uint64_t{64} << 20;

std::uint64_t be16_at(const std::uint8_t* bytes) {
  return std::uint64_t{bytes[0]} << 8 | bytes[1];
}

// The row table and planes that `file` asks for, with the dimension rules applied as
// parse_header applies them, against run_memory_limit. Computed in 64 bits from the bytes.
bool within_memory_limit(const std::uint8_t* file, std::size_t size, std::int32_t selected_channel) {
  if (size < static_cast<std::size_t>(header_bytes)) return true;  // "premature EOF" in the header
  const std::uint64_t dimension = be16_at(file + 4);
  const std::uint64_t xsize = be16_at(file + 6);
  const std::uint64_t ysize = dimension == 1 ? 1 : be16_at(file + 8);
  const std::uint64_t zsize = dimension == 2 ? 1 : be16_at(file + 10);
  const std::uint64_t table = file[2] == 1 ? ysize * zsize * sizeof(RowExtent) : 0;
  const std::uint64_t loaded = std::min<std::uint64_t>(zsize, keep_alpha ? 4 : 3);  // at least those loaded
  const std::uint64_t rows = selected_channel >= 0 ? ysize : loaded * ysize;
  const std::uint64_t sample_bytes = file[3] == 2 ? 2 : 1;
  const std::uint64_t planes = rows * (sizeof(Sample*) + xsize * sample_bytes);
  return table <= run_memory_limit && planes <= run_memory_limit;
}

#if SGI2ANYMAP_WINDOWS
// Windows has no stream over memory: the input is put in a temporary file, which positions
// and reads as the memory stream below does.
std::FILE* file_holding(const std::uint8_t* data, std::size_t size) {
  std::FILE* const in = temporary_stream();
  if (in == nullptr || std::fwrite(data, 1, size, in) != size) std::abort();
  std::rewind(in);
  return in;
}
#else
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
bool expected_fatal(const std::string& text, std::int32_t selected_channel) {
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
    return text == rebuilt && static_cast<std::uint32_t>(first) > 65535 && !full_range;
  }
  if (std::sscanf(c_text, "channel out of range - only %d", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "channel out of range - only %d channels in image", first);
    return text == rebuilt && first >= 0 && first <= selected_channel;
  }
  if (std::sscanf(c_text, "%d-channel image: PGM", &first) == 1) {
    std::snprintf(rebuilt, sizeof rebuilt, "%d-channel image: PGM needs 1 channel or -channel, PPM needs 3", first);
    return text == rebuilt && first == 0 && selected_channel < 0;
  }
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

// One conversion of the file, from a stream that can be positioned or not; the output goes to
// /dev/null, or into `output` when it is given. Returns the text the run ended with, "" when
// it ended well.
std::string run_once(const std::uint8_t* data, std::size_t size, std::int32_t selected_channel, bool seekable,
                     std::string* output) {
#if SGI2ANYMAP_WINDOWS
  static_cast<void>(seekable);
  static_cast<void>(output);
  std::FILE* const in = file_holding(data, size);
#else
  MemoryFile file{data, size, 0};
  std::FILE* const in = fopencookie(&file, "r",
                                    cookie_io_functions_t{read_memory, nullptr, seekable ? seek_memory : nullptr, nullptr});
  if (in == nullptr) std::abort();
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* const saved = stdout;
  if (output != nullptr && (stdout = open_memstream(&buffer, &length)) == nullptr) std::abort();
#endif

  std::string text;
  start_run_blocks();
  try {
    convert(in, selected_channel);
  } catch (const FatalError& error) {
    if (!expected_fatal(error.text, selected_channel)) {
      std::fprintf(stderr, "convert_fuzzer: the run ended with an unexpected text: \"%s\" (channel %d)\n",
                   error.text.c_str(), static_cast<int>(selected_channel));
      std::abort();
    }
    text = error.text;
  }
  release_run_blocks();
  std::fclose(in);
#if !SGI2ANYMAP_WINDOWS
  if (output != nullptr) {
    std::fclose(stdout);
    stdout = saved;
    output->assign(buffer, length);
    std::free(buffer);
  }
#endif
  return text;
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
  const unsigned options = size > 0 ? data[size - 1] : 0;
  const std::int32_t selected_channel = static_cast<std::int32_t>((options & 7) % 5) - 1;
  keep_alpha = (options >> 5 & 1) != 0 && selected_channel < 0;
  full_range = (options >> 6 & 1) != 0;
  if (!within_memory_limit(data, file_size, selected_channel)) return -1;  // not added to the corpus
  verbose = static_cast<std::uint16_t>((options >> 3) & 1);

  // Windows has no stream that cannot be positioned over memory, nor one that collects the
  // output: there each input is converted from a file alone.
  if ((options & 0x80) == 0 || SGI2ANYMAP_WINDOWS) {
    run_once(data, file_size, selected_channel, true, nullptr);
    return 0;
  }
#if !SGI2ANYMAP_WINDOWS
  std::string from_file;
  std::string from_pipe;
  const std::string file_text = run_once(data, file_size, selected_channel, true, &from_file);
  const std::string pipe_text = run_once(data, file_size, selected_channel, false, &from_pipe);
  if (file_text != pipe_text || from_file != from_pipe) {
    std::fprintf(stderr, "convert_fuzzer: from a pipe \"%s\" and %zu bytes, from a file \"%s\" and %zu bytes\n",
                 pipe_text.c_str(), from_pipe.size(), file_text.c_str(), from_file.size());
    std::abort();
  }
#endif
  return 0;
}

// Output to a named file: written whole under a temporary name in the file's folder, then put
// in its place, so that the file never holds a part of an image.
#include "support/output.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

constexpr const char* temporary_pattern = ".sgi2anymap-XXXXXX";

char output_buffer[output_block_bytes];

const char* output_name = nullptr;
char* temporary_path = nullptr;  // nullptr for a device, written in place
int temporary_descriptor = -1;   // -1 once the stream is closed
volatile std::sig_atomic_t unfinished = 0;

// An interrupted run leaves no temporary file and ends by its signal.
void interrupted(int signal_number) {
  if (unfinished != 0) discard_file(temporary_descriptor, temporary_path);
  unfinished = 0;
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

[[noreturn]] void cannot_create(int error) {
  pm_error("cannot create '%s': %s", pm_shown_text(output_name), std::strerror(error));
}

}  // namespace

void remove_unfinished_output() {
  if (unfinished == 0) return;
  unfinished = 0;
  discard_file(temporary_descriptor, temporary_path);
}

std::FILE* pm_create_output(const char* name) {
  output_name = name;
  if (is_folder(name)) pm_error("cannot create '%s': Is a directory", pm_shown_text(name));
  std::FILE* out = nullptr;
  if (is_special_file(name)) {
    out = std::fopen(name, "wb");
    if (out == nullptr) cannot_create(errno);
  } else {
    const std::size_t folder = folder_length(name);
    const std::size_t pattern = std::strlen(temporary_pattern);
    auto* const path = static_cast<char*>(std::malloc(folder + pattern + 1));
    if (path == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{folder + pattern + 1});
    std::memcpy(path, name, folder);
    std::memcpy(path + folder, temporary_pattern, pattern + 1);
    on_interrupt(interrupted);
    const int descriptor = create_unique_file(path);
    if (descriptor < 0) cannot_create(errno);
    temporary_path = path;
    temporary_descriptor = descriptor;
    unfinished = 1;
    out = SGI2ANYMAP_FDOPEN(descriptor, "wb");
    if (out == nullptr) cannot_create(errno);
  }
  std::setvbuf(out, output_buffer, _IOFBF, sizeof output_buffer);
  return out;
}

void pm_finish_output(std::FILE* out) {
  if (std::fflush(out) != 0) pm_error("write error: %s", std::strerror(write_error()));
  const int closed = std::fclose(out);
  const int close_error = errno;
  temporary_descriptor = -1;
  if (closed != 0) pm_error("write error: %s", std::strerror(close_error));
  if (temporary_path == nullptr) return;
  if (!replace_file(temporary_path, output_name)) cannot_create(errno);
  unfinished = 0;
}

// Output to a named file: written whole under a temporary name in the file's folder, then put
// in its place, so that the file never holds a part of an image.
#include "support/output.hpp"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

constexpr const char* temporary_pattern = ".sgi2anymap-XXXXXX";

const char* output_name = nullptr;
char* temporary_path = nullptr;  // nullptr for a device, written in place
int temporary_descriptor = -1;   // -1 once the stream is closed
// 1 once the temporary file and the two above are there, 0 once it is gone. Stored and loaded
// with the compiler's atomic operations (<atomic> needs a C++ library that the static musl
// build lacks), so that a signal handler, on Windows one on a thread of its own, sees the
// path and the descriptor as they were stored before it.
int unfinished = 0;
static_assert(__atomic_always_lock_free(sizeof unfinished, nullptr));

bool output_unfinished() {
  return __atomic_load_n(&unfinished, __ATOMIC_SEQ_CST) != 0;
}

void mark_unfinished(bool value) {
  __atomic_store_n(&unfinished, value ? 1 : 0, __ATOMIC_SEQ_CST);
}

// An interrupted run leaves no temporary file and ends by its signal.
void interrupted(int signal_number) {
  if (output_unfinished()) discard_file(temporary_descriptor, temporary_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

[[noreturn]] void cannot_create(int error) {
  pm_error("cannot create '%s': %s", pm_shown_text(output_name), std::strerror(error));
}

}  // namespace

void remove_unfinished_output() {
  if (!output_unfinished()) return;
  // Removed before it is marked gone: a signal in between removes it again, to no effect.
  discard_file(temporary_descriptor, temporary_path);
  mark_unfinished(false);
}

std::FILE* pm_create_output(const char* name) {
  output_name = name;
  temporary_path = nullptr;
  if (name[0] == '\0') cannot_create(ENOENT);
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
    // A signal while the file is made waits until it is known, and then removes it.
    hold_interrupts(true);
    const int descriptor = create_unique_file(path);
    const int error = errno;
    if (descriptor >= 0) {
      temporary_path = path;
      temporary_descriptor = descriptor;
      mark_unfinished(true);
    }
    hold_interrupts(false);
    if (descriptor < 0) cannot_create(error);
    out = SGI2ANYMAP_FDOPEN(descriptor, "wb");
    if (out == nullptr) cannot_create(errno);
  }
  // As standard output: the writer's blocks go to the system as they are.
  std::setvbuf(out, nullptr, _IONBF, 0);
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
  mark_unfinished(false);
}

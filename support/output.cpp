// Output to a named file: written whole under a temporary name beside the file that the name
// reaches, then put in its place, so that the file never holds a part of an image.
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

const char* output_name = nullptr;   // as given
std::FILE* output_stream = nullptr;  // the stream of pm_create_output, until it is closed
Folder folder{-1, nullptr};          // the folder of the file written, while it is unfinished
char* target_path = nullptr;         // that file's name, after symbolic links
const char* target_name = nullptr;   // and its name in its folder
bool replaces_file = false;          // whether that file exists, as `replaced`
FileId replaced{};
char* temporary_name = nullptr;  // in `folder`; nullptr for a device, written in place
int temporary_descriptor = -1;   // -1 once the stream is closed
// 1 once the temporary file and the state above are there, 0 once it is gone. Stored and
// loaded with the compiler's atomic operations (<atomic> needs a C++ library that the static
// musl build lacks), so that a signal handler, on Windows one on a thread of its own, sees
// the state as it was stored before it.
int unfinished = 0;
static_assert(__atomic_always_lock_free(sizeof unfinished, nullptr));

bool output_unfinished() {
  return __atomic_load_n(&unfinished, __ATOMIC_SEQ_CST) != 0;
}

void mark_unfinished(bool value) {
  __atomic_store_n(&unfinished, value ? 1 : 0, __ATOMIC_SEQ_CST);
}

// A run ended by a signal leaves no temporary file and ends by that signal.
void interrupted(int signal_number) {
  if (output_unfinished()) discard_file(folder, temporary_descriptor, temporary_name);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

[[noreturn]] void cannot_create(int error) {
  pm_error("cannot create '%s': %s", pm_shown_text(output_name), std::strerror(error));
}

[[noreturn]] void cannot_write(int error) {
  const char* const reason = std::strerror(error);
  pm_error("cannot write '%s': %s", pm_shown_text(output_name), reason);
}

// Makes the temporary file in `folder`, with the permissions and owner of the file it is to
// replace (`kept`) or of a new file.
std::FILE* create_temporary(const FileFacts* kept) {
  const std::size_t bytes = std::strlen(temporary_pattern) + 1;
  auto* const name = static_cast<char*>(std::malloc(bytes));
  if (name == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{bytes});
  std::memcpy(name, temporary_pattern, bytes);
  on_interrupt(interrupted);
  // A signal while the file is made waits until it is known, and then removes it.
  hold_interrupts(true);
  const int descriptor = create_unique_file(folder, name, kept);
  const int error = errno;
  if (descriptor >= 0) {
    temporary_name = name;
    temporary_descriptor = descriptor;
    mark_unfinished(true);
  }
  hold_interrupts(false);
  if (descriptor < 0 && (error == EACCES || error == EPERM || error == EROFS))
    pm_error("cannot create '%s': its folder is not writable (%s); write to standard output instead",
             pm_shown_text(output_name), std::strerror(error));
  if (descriptor < 0) cannot_create(error);
  return SGI2ANYMAP_FDOPEN(descriptor, "wb");
}

// The stream of a temporary file that is to replace the file that `name` reaches, in that
// file's folder, once each check of that file has passed.
std::FILE* create_replacement(const char* name) {
  target_path = link_target(name);
  if (target_path == nullptr) cannot_create(errno);
  const std::size_t length = folder_length(target_path);
  if (!open_folder(target_path, length, folder)) cannot_create(errno);
  target_name = target_path + length;
  FileFacts facts{};
  if (!look_up(folder, target_name, facts)) cannot_create(errno);
  if (facts.kind == FileKind::folder) pm_error("cannot create '%s': Is a directory", pm_shown_text(name));
  if (facts.kind == FileKind::file) {
    // As the shell's ">" refuses it, before anything is made.
    const int refused = writing_refused(folder, target_name);
    if (refused != 0) cannot_create(refused);
    replaces_file = true;
    replaced = facts.id;
  }
  return create_temporary(replaces_file ? &facts : nullptr);
}

// The stream of a temporary file for `name` when its folder holds nothing of that name, not
// even a symbolic link: then it is neither a folder nor a device, and the file is made under
// that name. nullptr, with nothing left open, otherwise and when the folder cannot be opened.
std::FILE* create_where_missing(const char* name) {
  const std::size_t length = folder_length(name);
  if (!open_folder(name, length, folder)) return nullptr;
  FileFacts facts{};
  if (!look_up(folder, name + length, facts) || facts.kind != FileKind::missing) {
    close_folder(folder);
    return nullptr;
  }
  const std::size_t bytes = std::strlen(name) + 1;
  target_path = static_cast<char*>(std::malloc(bytes));
  if (target_path == nullptr) pm_error("out of memory allocating %" PRIu64 " bytes", std::uint64_t{bytes});
  std::memcpy(target_path, name, bytes);
  target_name = target_path + length;
  return create_temporary(nullptr);
}

}  // namespace

void remove_unfinished_output() {
  if (!output_unfinished()) return;
  // Removed before it is marked gone: a signal in between removes it again, to no effect.
  discard_file(folder, temporary_descriptor, temporary_name);
  mark_unfinished(false);
}

void fail_write(std::FILE* out) {
  const int error = write_error();
  if (out != nullptr && out == output_stream) cannot_write(error);
  pm_error("write error: %s", std::strerror(error));
}

std::FILE* pm_create_output(const char* name) {
  output_name = name;
  output_stream = nullptr;
  temporary_name = nullptr;
  replaces_file = false;
  if (name[0] == '\0') cannot_create(ENOENT);
  // A new name is looked up once.
  std::FILE* out = create_where_missing(name);
  if (out == nullptr) {
    if (is_folder(name)) pm_error("cannot create '%s': Is a directory", pm_shown_text(name));
    // A device, a pipe or a socket is written as it is: there is no file to replace.
    out = is_special_file(name) ? open_file(name, "wb") : create_replacement(name);
  }
  if (out == nullptr) cannot_create(errno);
  // As standard output: the writer's blocks go to the system as they are.
  std::setvbuf(out, nullptr, _IONBF, 0);
  output_stream = out;
  return out;
}

void pm_refuse_input_as_output(std::FILE* in) {
  FileId input{};
  if (replaces_file && file_id_of(in, input) && input.device == replaced.device && input.number == replaced.number)
    pm_error("cannot write '%s': it is the input file", pm_shown_text(output_name));
}

void pm_finish_output(std::FILE* out) {
  if (std::fflush(out) != 0) fail_write(out);
  const int closed = std::fclose(out);
  const int close_error = errno;
  temporary_descriptor = -1;
  output_stream = nullptr;
  if (closed != 0) cannot_write(close_error);
  if (temporary_name == nullptr) return;
  // Signals held: one comes before the rename, and removes the temporary file, or after the
  // file is marked put in place.
  hold_interrupts(true);
  const bool moved = replace_file(folder, temporary_name, target_name);
  const int error = errno;
  if (moved) mark_unfinished(false);
  hold_interrupts(false);
  if (!moved) cannot_create(error);
  close_folder(folder);
  std::free(temporary_name);
  std::free(target_path);
  temporary_name = nullptr;
  target_path = nullptr;
}

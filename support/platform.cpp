// The parts of support/platform.hpp that are functions, and pm_is_terminal (support/pm.hpp),
// for Windows and for POSIX systems.
#include "support/platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif
#if !SGI2ANYMAP_WINDOWS
#include <pthread.h>
#include <time.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// The next candidate for the six characters that end a temporary name, from `seed`, which it
// advances.
void next_unique_suffix(char* six, std::uint64_t& seed) {
  // A linear congruential step modulo 2^64, where the unsigned wrap is intended. The caller keeps
  // the seed between attempts, so each retry gets another candidate.
  seed = seed * 6364136223846793005u + 1442695040888963407u;
  // The six characters come from the bits at 16, 24 and so on up to 56. The lowest 16 bits are
  // left out because they repeat with a short period in such a generator: bit 0 merely alternates.
  for (std::size_t i = 0; i < 6; ++i) six[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> (8 * i + 16)) % 36];
}

}  // namespace

#if SGI2ANYMAP_WINDOWS

// Measures first, then converts into memory that the caller frees. nullptr, with ENOMEM, is
// returned only when memory is short; text that cannot be converted gives an empty string instead.
// The length -1 makes both calls count and write the terminator.
wchar_t* wide_text(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  // At least one element, so that a failed measurement still leaves room for the terminator stored
  // below.
  auto* const wide =
      static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(length > 0 ? length : 1)));
  if (wide == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (length <= 0 || MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, length) <= 0) wide[0] = L'\0';
  return wide;
}

namespace {

// `folder`'s path followed by `name`, as UTF-16 (wide_text).
wchar_t* wide_path(const Folder& folder, const char* name) {
  // No separator is put between the two: the path that open_folder keeps is the prefix measured by
  // folder_length, which is empty or ends with its own separator or drive colon.
  const std::size_t first = std::strlen(folder.path);
  const std::size_t second = std::strlen(name);
  auto* const joined = static_cast<char*>(std::malloc(first + second + 1));
  if (joined == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(joined, folder.path, first);
  std::memcpy(joined + first, name, second + 1);
  wchar_t* const wide = wide_text(joined);
  std::free(joined);
  return wide;
}

// errno for the system's code of a failed file call.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    // Every code not listed above is told as a refused access, ERROR_ACCESS_DENIED among them.
    default:
      return EACCES;
  }
}

// What msvcrt's __wgetmainargs fills besides the arguments.
struct StartupInfo {
  int new_mode;
};

}  // namespace

extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand, StartupInfo* info);

// Replaces each argument in place by its UTF-8 form, since the narrow argv of Windows is in the
// ANSI code page. The new strings are never freed, as argv refers to them from then on. An
// argument that cannot be converted keeps its old text.
void use_utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = nullptr;
  wchar_t** environment = nullptr;
  StartupInfo info{0};
  // The same command line, split by the same rules: the counts differ only if that fails.
  if (__wgetmainargs(&count, &wide, &environment, 0, &info) < 0 || wide == nullptr || count != argc) return;
  for (int i = 0; i < argc; ++i) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so an empty argument needs 1 byte and 0 can only mean
    // failure.
    auto* const text = bytes > 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes))) : nullptr;
    if (text == nullptr || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text, bytes, nullptr, nullptr) <= 0) {
      std::free(text);
      continue;
    }
    argv[i] = text;
  }
}

// The name is UTF-8, which the narrow fopen would read in the ANSI code page. errno is carried
// over the two frees so that the caller sees the reason of the failed open.
std::FILE* open_file(const char* name, const char* mode) {
  wchar_t* const wide_name = wide_text(name);
  wchar_t* const wide_mode = wide_text(mode);
  std::FILE* const stream = wide_name != nullptr && wide_mode != nullptr ? _wfopen(wide_name, wide_mode) : nullptr;
  const int error = errno;
  std::free(wide_name);
  std::free(wide_mode);
  errno = error;
  return stream;
}

void set_binary_standard_streams() {
  // In text mode the runtime would write each "\n" byte as "\r\n" and take a 0x1A byte as the end
  // of input, which would spoil binary data.
  for (std::FILE* const stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), O_BINARY);
}

bool is_folder(const char* name) {
  wchar_t* const wide = wide_text(name);
  const DWORD attributes = wide != nullptr ? GetFileAttributesW(wide) : INVALID_FILE_ATTRIBUTES;
  std::free(wide);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The runtime refuses to open a folder with EACCES, the same errno as for a file without access,
// so the name is looked at to tell the two apart. `error` is the errno of that open, taken by the
// caller.
bool opened_a_folder(const char* name, std::FILE* stream, int error) {
  return stream == nullptr && error == EACCES && is_folder(name);
}

int folder_fault(const char* name) {
  wchar_t* const wide = wide_text(name);
  if (wide == nullptr) return ENOMEM;
  const DWORD attributes = GetFileAttributesW(wide);
  // Taken before the free, which may change the system's last error.
  const DWORD error = GetLastError();
  std::free(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) return error == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

// Opened with no access rights at all, which is enough to ask for information and also works on a
// file that may not be read. The volume serial number and the 64-bit file index together name the
// file, whatever path leads to it.
bool file_id_of(const char* name, FileId& id, bool& regular) {
  wchar_t* const wide = wide_text(name);
  if (wide == nullptr) return false;
  // Backup semantics open a folder too.
  const HANDLE file = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::free(wide);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = GetFileInformationByHandle(file, &information) != 0;
  regular =
      known && GetFileType(file) == FILE_TYPE_DISK && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(file);
  id = {information.dwVolumeSerialNumber, std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
  return known;
}

// A console (GetConsoleMode): _isatty also holds for the NUL device and other character
// devices.
bool pm_is_terminal(std::FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  // The mode itself is not used: GetConsoleMode succeeds only on a console, and that success is
  // the answer.
  DWORD mode = 0;
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

// Without backup semantics a folder does not open, so it gives false, as a missing name does. What
// remains is told apart by its type: a pipe, a console or NUL is not a disk file.
bool is_special_file(const char* name) {
  wchar_t* const wide = wide_text(name);
  const HANDLE file = wide != nullptr ? CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                    nullptr, OPEN_EXISTING, 0, nullptr)
                                      : INVALID_HANDLE_VALUE;
  std::free(wide);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool special = GetFileType(file) != FILE_TYPE_DISK;
  CloseHandle(file);
  return special;
}

// Counts the last separator in: "C:\out\a.pgm" gives 7, "C:a.pgm" gives 2 for the drive alone, and
// "a.pgm" gives 0. Scanning bytes is right for UTF-8, where no byte of a longer character equals a
// separator.
std::size_t folder_length(const char* path) {
  std::size_t length = path[0] != '\0' && path[1] == ':' ? 2 : 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i)
    if (path[i] == '/' || path[i] == '\\') length = i + 1;
  return length;
}

// Links are not followed here: the result is a plain copy of the name, which the caller frees as
// it does the resolved path on POSIX.
char* link_target(const char* name) {
  const std::size_t bytes = std::strlen(name) + 1;
  auto* const copy = static_cast<char*>(std::malloc(bytes));
  if (copy == nullptr)
    errno = ENOMEM;
  else
    std::memcpy(copy, name, bytes);
  return copy;
}

// Asks the open handle, not a name, so the answer stays with the file that was opened even if its
// name now leads elsewhere. `id` is left alone on failure.
bool file_id_of(std::FILE* stream, FileId& id) {
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &information) == 0)
    return false;
  id = {information.dwVolumeSerialNumber, std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
  return true;
}

// Opens nothing: the folder is only its path, joined to each name later by wide_path. A folder
// that does not exist is therefore noticed first by look_up. A length of 0 gives "", so names are
// relative to the current folder.
bool open_folder(const char* name, std::size_t length, Folder& folder) {
  auto* const path = static_cast<char*>(std::malloc(length + 1));
  if (path == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::memcpy(path, name, length);
  path[length] = '\0';
  folder = {-1, path};
  return true;
}

// Resetting the fields makes a second call do nothing, as free ignores nullptr.
void close_folder(Folder& folder) {
  std::free(const_cast<char*>(folder.path));
  folder = {-1, nullptr};
}

// A name that is not there is a success with the kind `missing`; false, with errno, means that the
// question could not be answered.
bool look_up(const Folder& folder, const char* name, FileFacts& facts) {
  facts = {FileKind::missing, {}, 0666, 0, 0};
  wchar_t* const path = wide_path(folder, name);
  if (path == nullptr) return false;
  // Backup semantics: a folder opens too.
  const HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  std::free(path);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Only the last part of the path is missing here. A missing folder gives ERROR_PATH_NOT_FOUND
    // instead, which is a failure and becomes ENOENT.
    if (code == ERROR_FILE_NOT_FOUND) return true;
    errno = errno_of(code);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION information;
  facts.kind = FileKind::file;
  if (GetFileInformationByHandle(file, &information) != 0) {
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) facts.kind = FileKind::folder;
    facts.id = {information.dwVolumeSerialNumber,
                std::uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
  }
  CloseHandle(file);
  return true;
}

// Returns 0 or the errno of the refusal. The trial open has no truncating flag, so the file keeps
// its contents.
int writing_refused(const Folder& folder, const char* name) {
  wchar_t* const path = wide_path(folder, name);
  if (path == nullptr) return errno;
  // A read-only file is refused whoever asks, as Windows refuses it even to an administrator.
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    std::free(path);
    return EACCES;
  }
  const int descriptor = _wopen(path, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  const int error = errno;
  std::free(path);
  if (descriptor < 0) return error;
  _close(descriptor);
  return 0;
}

// `name` must end with six characters to overwrite, and on success holds the name of the file
// made. The kept facts are not used on Windows.
int create_unique_file(const Folder& folder, char* name, const FileFacts*) {
  const std::size_t length = std::strlen(name);
  // The process number fills the upper half, so two processes that start in the same tick begin
  // with different seeds.
  std::uint64_t seed = GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 32);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    next_unique_suffix(name + length - 6, seed);
    wchar_t* const path = wide_path(folder, name);
    if (path == nullptr) return -1;
    // _O_EXCL makes the call fail with EEXIST when the name is taken, so a file that is already
    // there is never opened. Only that error leads to another attempt.
    const int descriptor =
        _wopen(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    const int error = errno;
    std::free(path);
    errno = error;
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

// Both names lie in one folder, so this is a rename. MOVEFILE_REPLACE_EXISTING is needed because
// Windows otherwise refuses a target that exists.
bool replace_file(const Folder& folder, const char* from, const char* to) {
  wchar_t* const wide_from = wide_path(folder, from);
  wchar_t* const wide_to = wide_path(folder, to);
  const bool moved =
      wide_from != nullptr && wide_to != nullptr && MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING) != 0;
  // Read before the frees can change the last error. After a successful move the value means
  // nothing and is not stored.
  const int error = wide_from != nullptr && wide_to != nullptr ? errno_of(GetLastError()) : ENOMEM;
  std::free(wide_from);
  std::free(wide_to);
  if (!moved) errno = error;
  return moved;
}

void discard_file(const Folder& folder, int descriptor, const char* name) {
  // Closed first, since Windows does not delete a file that is open without delete sharing.
  // pm_finish_output sets the descriptor to -1 once it has closed the stream.
  if (descriptor >= 0) _close(descriptor);
  wchar_t* const path = wide_path(folder, name);
  if (path != nullptr) _wunlink(path);
  std::free(path);
}

void on_interrupt(void (*handler)(int)) {
  // The old action is known only from the return value of std::signal, so the handler is set first
  // and taken back where the signal was being ignored.
  for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK, SIGABRT})
    if (std::signal(signal_number, handler) == SIG_IGN) std::signal(signal_number, SIG_IGN);
}

void on_stop_signals(void (*handler)(int)) {
  for (const int signal_number : {SIGINT, SIGBREAK, SIGTERM})
    if (std::signal(signal_number, handler) == SIG_IGN) std::signal(signal_number, SIG_IGN);
}

// Windows has no signal mask. A handler there relies on `unfinished` being stored after the names
// and the descriptor that it covers.
void hold_interrupts(bool) {
}

void ignore_file_size_signal() {
}

// Must be called straight after the failed write, before another call changes errno or _doserrno.
// A closed pipe that the runtime reports as EINVAL becomes EPIPE, as on POSIX; another errno, such
// as ENOSPC, passes unchanged.
int write_error() {
  // msvcrt keeps the system's code of the failed call in _doserrno: ERROR_NO_DATA from Windows
  // for a pipe being closed, ERROR_PIPE_NOT_CONNECTED from Wine.
  const auto reason = static_cast<DWORD>(_doserrno);
  const bool closed_pipe = reason == ERROR_NO_DATA || reason == ERROR_PIPE_NOT_CONNECTED || reason == ERROR_BROKEN_PIPE;
  return errno == EINVAL && closed_pipe ? EPIPE : errno;
}

#else

namespace {

// `descriptor`, or when it is a standard stream's number, a duplicate above them with the
// original closed; -1 with errno when that fails.
int above_standard_streams(int descriptor) {
  // A process started with its standard output closed gets 1 from its next open, and whatever is
  // printed would then land in that file. The duplicate gets 3 or higher.
  if (descriptor < 0 || descriptor > STDERR_FILENO) return descriptor;
  const int above = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  // Closed whether or not the duplicate was made, so on failure the caller has no descriptor left
  // to close.
  close(descriptor);
  errno = error;
  return above;
}

// Calls `act` with every signal that a handler can catch and whose default action ends the
// process, SIGXFSZ aside.
template <typename Act>
void for_each_ending_signal(Act act) {
  for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                                  SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS})
    act(signal_number);
#if defined(SIGSTKFLT)
  act(SIGSTKFLT);
#endif
#if defined(SIGPOLL)
  act(SIGPOLL);
#endif
#if defined(SIGPWR)
  act(SIGPWR);
#endif
#if defined(SIGRTMIN)
  // A loop at run time, because these limits need not be constants: the C library may keep some
  // real-time signals for itself.
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) act(signal_number);
#endif
}

// The same set serves as the mask of the handlers and as the signals that hold_interrupts blocks,
// so what can start a handler is also what can be held back.
sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for_each_ending_signal([&](int signal_number) { sigaddset(&set, signal_number); });
  return set;
}

}  // namespace

void use_utf8_arguments(int, char**) {
}

std::FILE* open_file(const char* name, const char* mode) {
  return std::fopen(name, mode);
}

void set_binary_standard_streams() {
}

// POSIX lets a folder be opened for reading and fails only at the read, so here the open stream is
// examined, not the error.
bool opened_a_folder(const char*, std::FILE* stream, int) {
  struct stat status;
  return stream != nullptr && fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode);
}

bool pm_is_terminal(std::FILE* stream) {
  return isatty(fileno(stream)) != 0;
}

bool is_folder(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && S_ISDIR(status.st_mode);
}

// stat follows symbolic links, so a link to a device counts as the device. A missing name gives
// false, which sends pm_create_output on to create_replacement.
bool is_special_file(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && !S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode);
}

int folder_fault(const char* name) {
  struct stat status;
  if (stat(name, &status) != 0) return errno;
  return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

bool file_id_of(const char* name, FileId& id, bool& regular) {
  struct stat status;
  if (stat(name, &status) != 0) return false;
  id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  regular = S_ISREG(status.st_mode);
  return true;
}

// Counts the slash in: "out/a.pgm" gives 4, "/a" gives 1 and "a.pgm" gives 0.
std::size_t folder_length(const char* path) {
  const char* const last = std::strrchr(path, '/');
  return last != nullptr ? static_cast<std::size_t>(last - path) + 1 : 0;
}

// Follows links at the last part of the path only; links among its folders are left to the system.
// The result is the caller's to free. nullptr comes with errno set.
char* link_target(const char* name) {
  const std::size_t length = std::strlen(name);
  auto* path = static_cast<char*>(std::malloc(length + 1));
  if (path == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(path, name, length + 1);
  for (int links = 0;; ++links) {
    struct stat status;
    // A name that cannot be examined ends the walk too, so a link to a file that does not exist
    // yet gives the path where that file is to be made.
    if (lstat(path, &status) != 0 || !S_ISLNK(status.st_mode)) return path;
    // Read into room for one byte more than the link holds: a link that grew meanwhile fills it.
    const std::size_t room = static_cast<std::size_t>(status.st_size) + 2;
    auto* const target = static_cast<char*>(std::malloc(room));
    const ssize_t got = target != nullptr ? readlink(path, target, room) : -1;
    // 40 links may be followed; one more is taken for a loop. For a link of 5 bytes the room is 7:
    // a result of 5 or 6 is whole, while 7 may have been cut off and is refused with EIO.
    if (links == 40 || got <= 0 || static_cast<std::size_t>(got) >= room) {
      const int error = links == 40 ? ELOOP : target == nullptr ? ENOMEM : got < 0 ? errno : EIO;
      std::free(target);
      std::free(path);
      errno = error;
      return nullptr;
    }
    const auto target_length = static_cast<std::size_t>(got);
    // A relative target is relative to the folder of the link.
    const std::size_t folder = target[0] == '/' ? 0 : folder_length(path);
    auto* const next = static_cast<char*>(std::malloc(folder + target_length + 1));
    if (next == nullptr) {
      std::free(target);
      std::free(path);
      errno = ENOMEM;
      return nullptr;
    }
    std::memcpy(next, path, folder);
    std::memcpy(next + folder, target, target_length);
    // readlink writes no terminator, so it is added here.
    next[folder + target_length] = '\0';
    std::free(target);
    std::free(path);
    path = next;
  }
}

bool file_id_of(std::FILE* stream, FileId& id) {
  struct stat status;
  if (fstat(fileno(stream), &status) != 0) return false;
  id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  return true;
}

// Keeps the folder open, and the later calls name files relative to this descriptor. The temporary
// file and its target thus stay in the same folder even if that folder is renamed in between.
bool open_folder(const char* name, std::size_t length, Folder& folder) {
  auto* const path = static_cast<char*>(std::malloc(length + 2));
  if (path == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::memcpy(path, name, length);
  path[length] = '\0';
#if defined(O_PATH)
  // A folder that may be searched but not listed opens too.
  constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  // An empty prefix means the current folder, which open needs as ".". O_DIRECTORY makes the open
  // fail for anything but a folder.
  const int descriptor = above_standard_streams(open(length > 0 ? path : ".", folder_flags));
  if (descriptor < 0) {
    const int error = errno;
    std::free(path);
    errno = error;
    return false;
  }
  folder = {descriptor, path};
  return true;
}

void close_folder(Folder& folder) {
  if (folder.descriptor >= 0) close(folder.descriptor);
  std::free(const_cast<char*>(folder.path));
  folder = {-1, nullptr};
}

bool look_up(const Folder& folder, const char* name, FileFacts& facts) {
  facts = {FileKind::missing, {}, 0666, -1, -1};
  struct stat status;
  // Only ENOENT counts as an answer, with the kind left at `missing`. A symbolic link is not
  // followed but found as itself, so a dangling one is not taken for a free name.
  if (fstatat(folder.descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  facts.kind = S_ISDIR(status.st_mode) ? FileKind::folder : FileKind::file;
  facts.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  // The mask drops the set-user, set-group and sticky bits: a file of mode 04755 is replaced by
  // one of 0755.
  facts.permissions = static_cast<unsigned>(status.st_mode & 0777);
  facts.owner = static_cast<long long>(status.st_uid);
  facts.group = static_cast<long long>(status.st_gid);
  return true;
}

// The rename at the end needs write access to the folder only, so without this trial a
// write-protected file would be replaced all the same. Nothing is created or truncated by it.
int writing_refused(const Folder& folder, const char* name) {
  // Not blocking: a name that became a pipe meanwhile fails rather than waits for a reader.
  const int descriptor = openat(folder.descriptor, name, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  close(descriptor);
  return 0;
}

// `name` must end with six characters to overwrite, and holds the name made when a descriptor is
// returned. On failure after the file was made, it is removed again and errno tells the first
// reason.
int create_unique_file(const Folder& folder, char* name, const FileFacts* kept) {
  const std::size_t length = std::strlen(name);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Shifts bind before the exclusive or. Nanoseconds stay below 2^30 and fill the low bits,
  // seconds start at bit 30, and the process number is mixed in from bit 40.
  std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec) << 30 ^
                       static_cast<std::uint64_t>(getpid()) << 40;
  // Kept permissions are set on a file that none but the owner can open before then.
  const mode_t mode = kept != nullptr ? 0600 : 0666;
  int descriptor = -1;
  for (int attempt = 0; attempt < 1000 && descriptor < 0; ++attempt) {
    next_unique_suffix(name + length - 6, seed);
    // O_EXCL refuses a name that exists, even as a symbolic link. The system takes the umask off
    // the mode: 0666 under a umask of 022 makes a file of 0644.
    descriptor = openat(folder.descriptor, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (descriptor < 0 && errno != EEXIST) return -1;
  }
  // Every name tried is another's: none is removed.
  if (descriptor < 0) return -1;
  const int above = above_standard_streams(descriptor);
  if (above < 0) {
    const int error = errno;
    unlinkat(folder.descriptor, name, 0);
    errno = error;
    return -1;
  }
  if (kept != nullptr) {
    // Owner and group where the process may set them, the group alone where only that; before
    // the permissions, which a change of owner may clear bits of.
    const auto owner = static_cast<uid_t>(kept->owner);
    // An id of -1 tells fchown to leave that one unchanged, which is how the second attempt sets
    // the group alone.
    const auto group = static_cast<gid_t>(kept->group);
    // Where neither may be set, the file stays the process's own, as a new one would be.
    [[maybe_unused]] const bool owned =
        fchown(above, owner, group) == 0 || fchown(above, static_cast<uid_t>(-1), group) == 0;
    // fchmod is not subject to the umask, so the file gets exactly the kept permissions.
    if (fchmod(above, static_cast<mode_t>(kept->permissions)) != 0) {
      const int error = errno;
      close(above);
      unlinkat(folder.descriptor, name, 0);
      errno = error;
      return -1;
    }
  }
  return above;
}

// The rename replaces the target in one step: whoever opens the name gets either the old file or
// the whole new one.
bool replace_file(const Folder& folder, const char* from, const char* to) {
  return renameat(folder.descriptor, from, folder.descriptor, to) == 0;
}

// The descriptor stays open, as POSIX removes the name of an open file. unlinkat may be called
// from a signal handler, where `interrupted` uses this function.
void discard_file(const Folder& folder, int, const char* name) {
  unlinkat(folder.descriptor, name, 0);
}

void on_interrupt(void (*handler)(int)) {
  struct sigaction action {};
  // A signal is blocked while its own handler runs, so the one that `interrupted` raises again
  // arrives once the handler returns, with the default action back in force.
  action.sa_handler = handler;
  // The others wait while one removes the file.
  action.sa_mask = ending_signals();
  for_each_ending_signal([&](int signal_number) {
    struct sigaction before {};
    // Only signals still at their default get the handler: ignored ones stay ignored and other
    // handlers stay in place. sa_handler has a meaning only without SA_SIGINFO, hence the test of
    // the flag first.
    if (sigaction(signal_number, nullptr, &before) == 0 && (before.sa_flags & SA_SIGINFO) == 0 &&
        before.sa_handler == SIG_DFL)
      sigaction(signal_number, &action, nullptr);
  });
}

void on_stop_signals(void (*handler)(int)) {
  constexpr int stopping[] = {SIGHUP, SIGINT, SIGTERM};
  // Which of them the process was started ignoring, taken at the first call, before any is set.
  static int ignored = -1;
  // Asked just once, because at a later call the actions found may be those that an earlier call
  // set.
  if (ignored < 0) {
    ignored = 0;
    for (int i = 0; i < 3; ++i) {
      struct sigaction before {};
      if (sigaction(stopping[i], nullptr, &before) == 0 && (before.sa_flags & SA_SIGINFO) == 0 &&
          before.sa_handler == SIG_IGN)
        ignored |= 1 << i;
    }
  }
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = ending_signals();
  // Bit i stands for stopping[i]. A process started with SIGHUP ignored has `ignored` at 1, so
  // only SIGINT and SIGTERM are set.
  for (int i = 0; i < 3; ++i)
    if ((ignored & 1 << i) == 0) sigaction(stopping[i], &action, nullptr);
}

void hold_interrupts(bool hold) {
  // One saved mask for the whole process, so calls must come in pairs, true then false, without
  // nesting: a second true would save the mask that already blocks, and the signals would stay
  // held after the release.
  static sigset_t before;
  const sigset_t held = ending_signals();
  if (hold)
    pthread_sigmask(SIG_BLOCK, &held, &before);
  else
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// With the signal ignored, a write past the file size limit fails with EFBIG, so the run can
// report it and remove its temporary file.
void ignore_file_size_signal() {
  std::signal(SIGXFSZ, SIG_IGN);
}

int write_error() {
  return errno;
}

#endif

#if defined(__linux__)

namespace {

// The whole pages of `size` bytes at `start`, as [first, end).
bool whole_pages(void* start, std::size_t size, std::uintptr_t& first, std::uintptr_t& end) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  // The start is rounded up and the end down. With pages of 4096, 10000 bytes at 5000 give 8192 to
  // 12288, one page; 100 bytes there give 8192 to 4096, which is none.
  first = (at + page - 1) / page * page;
  end = (at + size) / page * page;
  return page > 0 && first < end;
}

// Whether prefault_pages may still try; set from several threads, hence the atomic access.
bool can_prefault = true;

}  // namespace

// True when the pages are in place or the range holds no whole page, false when the caller's own
// writes must bring them in. Only EINVAL stops later attempts; a shortage of memory may pass.
bool prefault_pages(void* start, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  // Relaxed order is enough, since the flag guards no other data: a thread that sees it late makes
  // one more call that fails.
  if (!__atomic_load_n(&can_prefault, __ATOMIC_RELAXED)) return false;
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
  if (!whole_pages(start, size, first, end)) return true;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
  // EINVAL: a system without it. ENOMEM, EFAULT: memory is short, and the fill finds out.
  if (errno == EINVAL) __atomic_store_n(&can_prefault, false, __ATOMIC_RELAXED);
  return false;
}

// The result is ignored because this is advice only: the memory holds the same without huge pages.
void ask_huge_pages(void* start, std::size_t size) {
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
  if (whole_pages(start, size, first, end)) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

#else

bool prefault_pages(void*, std::size_t) {
  return false;
}

void ask_huge_pages(void*, std::size_t) {}

#endif


// Gives a default stamp when the stream is not a regular file or cannot be examined. Times are in
// nanoseconds on both systems, but on Windows they come from whole seconds, so two changes within
// one second can look alike.
FileStamp file_stamp(std::FILE* stream) {
#if SGI2ANYMAP_WINDOWS
  struct _stat64 status;
  if (_fstat64(_fileno(stream), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) return {};
  return {true, static_cast<std::int64_t>(status.st_size), static_cast<std::int64_t>(status.st_mtime) * 1000000000,
          static_cast<std::int64_t>(status.st_ctime) * 1000000000};
#else
  struct stat status;
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const auto nanoseconds = [](const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
  };
  return {true, static_cast<std::int64_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim)};
#endif
}

// Both parts must match, as a file number is unique only within its device. A stream that cannot
// be identified equals nothing, itself included.
bool same_file(std::FILE* a, std::FILE* b) {
  FileId first{};
  FileId second{};
  return file_id_of(a, first) && file_id_of(b, second) && first.device == second.device &&
         first.number == second.number;
}

std::int64_t stream_position(std::FILE* stream) {
#if SGI2ANYMAP_WINDOWS
  // long has 32 bits on Windows, so plain ftell could not tell positions from 2 GiB on.
  return _ftelli64(stream);
#else
  return static_cast<std::int64_t>(ftello(stream));
#endif
}

// Reads until `count` bytes are in, the file ends or a read fails. A short result with `error` 0
// means the end of the file; after a failure the bytes read before it still count. The stream's
// own buffer is bypassed.
std::size_t read_at(std::FILE* stream, std::int64_t offset, void* into, std::size_t count, int& error) {
  auto* const bytes = static_cast<unsigned char*>(into);
  std::size_t got = 0;
  error = 0;
  while (got < count) {
    // At most 1 GiB a read: what every system takes in one.
    const std::size_t wanted = count - got < (std::size_t{1} << 30) ? count - got : std::size_t{1} << 30;
    const std::int64_t at = offset + static_cast<std::int64_t>(got);
#if SGI2ANYMAP_WINDOWS
    // A read at an offset of its own, which reads from several threads at once may take.
    OVERLAPPED place{};
    // The offset is handed over in two halves: 5 GiB, 0x140000000, becomes 0x40000000 here and 1
    // in OffsetHigh.
    place.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    place.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD read = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), bytes + got, static_cast<DWORD>(wanted),
                 &read, &place) == 0) {
      // A read that starts at or past the end is reported as a failure by Windows, but is the
      // normal end here, so `error` stays 0.
      if (GetLastError() != ERROR_HANDLE_EOF) error = EIO;
      break;
    }
#else
    const ssize_t read = pread(fileno(stream), bytes + got, wanted, static_cast<off_t>(at));
    // Interrupted before anything was read: `got` is unchanged, so the same offset is tried again.
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) error = errno;
#endif
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

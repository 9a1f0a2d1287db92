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
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if SGI2ANYMAP_WINDOWS

void set_binary_standard_streams() {
  for (std::FILE* const stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), O_BINARY);
}

bool is_folder(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool opened_a_folder(const char* name, std::FILE* stream, int error) {
  return stream == nullptr && error == EACCES && is_folder(name);
}

// A console (GetConsoleMode): _isatty also holds for the NUL device and other character
// devices.
bool pm_is_terminal(std::FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  DWORD mode = 0;
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

bool is_special_file(const char* name) {
  const HANDLE file = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool special = GetFileType(file) != FILE_TYPE_DISK;
  CloseHandle(file);
  return special;
}

std::size_t folder_length(const char* path) {
  std::size_t length = path[0] != '\0' && path[1] == ':' ? 2 : 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i)
    if (path[i] == '/' || path[i] == '\\') length = i + 1;
  return length;
}

int create_unique_file(char* path) {
  const std::size_t length = std::strlen(path);
  std::uint64_t seed = GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 32);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    for (std::size_t i = 0; i < 6; ++i)
      path[length - 6 + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> (8 * i + 16)) % 36];
    const int descriptor =
        _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (descriptor >= 0 || errno != EEXIST) return descriptor;
  }
  return -1;
}

bool replace_file(const char* from, const char* to) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return true;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_NOT_SAME_DEVICE: errno = EXDEV; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    default: errno = EACCES; break;
  }
  return false;
}

void discard_file(int descriptor, const char* path) {
  if (descriptor >= 0) _close(descriptor);
  _unlink(path);
}

void on_interrupt(void (*handler)(int)) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGBREAK})
    if (std::signal(signal_number, handler) == SIG_IGN) std::signal(signal_number, SIG_IGN);
}

void hold_interrupts(bool) {}

int write_error() {
  // msvcrt keeps the system's code of the failed call in _doserrno: ERROR_NO_DATA from Windows
  // for a pipe being closed, ERROR_PIPE_NOT_CONNECTED from Wine.
  const auto reason = static_cast<DWORD>(_doserrno);
  const bool closed_pipe =
      reason == ERROR_NO_DATA || reason == ERROR_PIPE_NOT_CONNECTED || reason == ERROR_BROKEN_PIPE;
  return errno == EINVAL && closed_pipe ? EPIPE : errno;
}

#else

void set_binary_standard_streams() {}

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

bool is_special_file(const char* name) {
  struct stat status;
  return stat(name, &status) == 0 && !S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode);
}

std::size_t folder_length(const char* path) {
  const char* const last = std::strrchr(path, '/');
  return last != nullptr ? static_cast<std::size_t>(last - path) + 1 : 0;
}

int create_unique_file(char* path) {
  int descriptor = mkostemp(path, O_CLOEXEC);
  if (descriptor >= 0 && descriptor <= STDERR_FILENO) {
    const int above = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(descriptor);
    if (above < 0) {
      unlink(path);
      errno = error;
      return -1;
    }
    descriptor = above;
  }
  if (descriptor < 0) return -1;
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(descriptor, 0666 & ~mask) != 0) {
    const int error = errno;
    close(descriptor);
    unlink(path);
    errno = error;
    return -1;
  }
  return descriptor;
}

bool replace_file(const char* from, const char* to) {
  return std::rename(from, to) == 0;
}

void discard_file(int, const char* path) {
  unlink(path);
}

constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

void on_interrupt(void (*handler)(int)) {
  for (const int signal_number : interrupts) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
}

void hold_interrupts(bool hold) {
  sigset_t held;
  sigemptyset(&held);
  for (const int signal_number : interrupts) sigaddset(&held, signal_number);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &held, nullptr);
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
  first = (at + page - 1) / page * page;
  end = (at + size) / page * page;
  return page > 0 && first < end;
}

// Whether prefault_pages may still try; set from several threads, hence the atomic access.
bool can_prefault = true;

}  // namespace

bool prefault_pages(void* start, std::size_t size) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  if (!__atomic_load_n(&can_prefault, __ATOMIC_RELAXED)) return false;
  std::uintptr_t first = 0;
  std::uintptr_t end = 0;
  if (!whole_pages(start, size, first, end)) return true;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return true;
  // EINVAL: a system without it. ENOMEM, EFAULT: memory is short, and the fill finds out.
  if (errno == EINVAL) __atomic_store_n(&can_prefault, false, __ATOMIC_RELAXED);
  return false;
}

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

bool same_file(std::FILE* a, std::FILE* b) {
#if SGI2ANYMAP_WINDOWS
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  return GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(a))), &first) != 0 &&
         GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(b))), &second) != 0 &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
#else
  struct stat first;
  struct stat second;
  return fstat(fileno(a), &first) == 0 && fstat(fileno(b), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
#endif
}

std::int64_t stream_position(std::FILE* stream) {
#if SGI2ANYMAP_WINDOWS
  return _ftelli64(stream);
#else
  return static_cast<std::int64_t>(ftello(stream));
#endif
}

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
    place.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(at));
    place.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    DWORD read = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), bytes + got, static_cast<DWORD>(wanted),
                 &read, &place) == 0) {
      if (GetLastError() != ERROR_HANDLE_EOF) error = EIO;
      break;
    }
#else
    const ssize_t read = pread(fileno(stream), bytes + got, wanted, static_cast<off_t>(at));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) error = errno;
#endif
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  return got;
}

// The parts of support/platform.hpp that are functions, and pm_is_terminal (support/pm.hpp),
// for Windows and for POSIX systems.
#include "support/platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#if SGI2ANYMAP_WINDOWS

void set_binary_standard_streams() {
  for (std::FILE* const stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), O_BINARY);
}

bool opened_a_folder(const char* name, std::FILE* stream, int error) {
  if (stream != nullptr || error != EACCES) return false;
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A console (GetConsoleMode): _isatty also holds for the NUL device and other character
// devices.
bool pm_is_terminal(std::FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  DWORD mode = 0;
  return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

bool stream_is_positionable(std::FILE* stream) {
  const intptr_t handle = _get_osfhandle(_fileno(stream));
  return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK &&
         std::fseek(stream, 0, SEEK_CUR) == 0;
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

bool stream_is_positionable(std::FILE* stream) {
  return std::fseek(stream, 0, SEEK_CUR) == 0;
}

#endif

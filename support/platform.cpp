// The parts of support/platform.hpp that are functions, for Windows and for POSIX systems.
#include "support/platform.hpp"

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

bool folder_refused(const char* name, int error) {
  if (error != EACCES) return false;
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool stream_is_terminal(std::FILE* stream) {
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

bool folder_refused(const char*, int) {
  return false;
}

bool stream_is_terminal(std::FILE* stream) {
  return isatty(fileno(stream)) != 0;
}

bool stream_is_positionable(std::FILE* stream) {
  return std::fseek(stream, 0, SEEK_CUR) == 0;
}

#endif

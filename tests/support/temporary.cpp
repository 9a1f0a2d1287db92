// Temporary files named apart for each process.
#include "tests/support/temporary.hpp"

#include "support/platform.hpp"

#if SGI2ANYMAP_WINDOWS
#define WIN32_LEAN_AND_MEAN
#include <process.h>
#include <windows.h>
#endif

std::FILE* temporary_stream() {
#if SGI2ANYMAP_WINDOWS
  wchar_t folder[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  // GetTempFileNameW makes the file, under a name that no other process has taken; "D" has
  // it removed when it is closed.
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"sgi", 0, name) == 0) return nullptr;
  return _wfopen(name, L"w+bD");
#else
  return std::tmpfile();
#endif
}

std::filesystem::path temporary_path(const std::string& stem) {
#if SGI2ANYMAP_WINDOWS
  const int id = _getpid();
#else
  const int id = getpid();
#endif
  return std::filesystem::temp_directory_path() / (stem + std::to_string(id));
}

// What Windows (MinGW-w64 over msvcrt) does differently from the POSIX systems, in one place:
// SGI2ANYMAP_WINDOWS says which, and the rest of the code uses the names below.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define SGI2ANYMAP_WINDOWS 1
// msvcrt has no getc_unlocked; _getc_nolock is its unlocked getc, a macro as glibc's is.
#define SGI2ANYMAP_GETC_UNLOCKED(stream) _getc_nolock(stream)
#else
#include <unistd.h>
#define SGI2ANYMAP_WINDOWS 0
#define SGI2ANYMAP_GETC_UNLOCKED(stream) getc_unlocked(stream)
#endif

// The characters that end a folder name in a path.
constexpr const char* path_separators = SGI2ANYMAP_WINDOWS ? "/\\" : "/";

// What a program file's name ends with and its own name goes without (in any case).
constexpr const char* program_suffix = SGI2ANYMAP_WINDOWS ? ".exe" : "";

// The file that takes every write.
constexpr const char* null_device = SGI2ANYMAP_WINDOWS ? "NUL" : "/dev/null";

// open() flags for reading a file by descriptor: not inherited by programs the process starts,
// and on Windows in binary mode. read() takes a count of ReadCount bytes.
#if SGI2ANYMAP_WINDOWS
constexpr int read_only_flags = O_RDONLY | O_BINARY | O_NOINHERIT;
using ReadCount = unsigned int;
#else
constexpr int read_only_flags = O_RDONLY | O_CLOEXEC;
using ReadCount = std::size_t;
#endif

// Puts standard input, output and error in binary mode where the C library starts them in
// text mode (Windows): no CR put before each LF, none taken out, and no end of input at byte
// 0x1A. Does nothing elsewhere.
void set_binary_standard_streams();

// Whether fopen of `name` met a folder, given what it returned (`stream`) and, when that is
// null, its errno (`error`). A POSIX system opens a folder, whose first read would fail;
// Windows refuses to open one, and msvcrt reports EACCES.
bool opened_a_folder(const char* name, std::FILE* stream, int error);

// Whether `stream` can be positioned: a file, not a pipe, a socket or a terminal. On Windows
// only a disk file, since msvcrt's fseek also succeeds on a pipe, whose bytes it then loses.
bool stream_is_positionable(std::FILE* stream);

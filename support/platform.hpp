// What Windows (MinGW-w64 over msvcrt) does differently from the POSIX systems, in one place:
// SGI2ANYMAP_WINDOWS says which, and the rest of the code uses the names below.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define SGI2ANYMAP_WINDOWS 1
// msvcrt has no getc_unlocked; _getc_nolock is its unlocked getc, a macro as glibc's is.
#define SGI2ANYMAP_GETC_UNLOCKED(stream) _getc_nolock(stream)
#define SGI2ANYMAP_FDOPEN(descriptor, mode) _fdopen(descriptor, mode)
#else
#include <unistd.h>
#define SGI2ANYMAP_WINDOWS 0
#define SGI2ANYMAP_GETC_UNLOCKED(stream) getc_unlocked(stream)
#define SGI2ANYMAP_FDOPEN(descriptor, mode) fdopen(descriptor, mode)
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

// What tells that a regular file changed: its size and the times of its last modification
// and last change of status (fstat; on Windows in whole seconds). All 0, with `regular`
// false, for any other stream (a pipe, a socket, a device, a terminal) and when the system
// cannot tell.
struct FileStamp {
  bool regular = false;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(std::FILE* stream);

// Whether two streams are open on the same file: the same file system and file number (on
// Windows the same volume and file index). False when the system cannot tell.
bool same_file(std::FILE* a, std::FILE* b);

// Where `stream` stands, in bytes from the start of its file (-1 when it cannot tell).
std::int64_t stream_position(std::FILE* stream);

// Reads `count` bytes from byte `offset` of the file that `stream` reads, straight from the
// file, past the stream's buffer, as many reads as it takes; several threads may read at
// once. Returns how many were read: fewer when the file ends there or a read fails, `error`
// then set to the failure's errno, or to 0 when the file ended. The stream must be positioned
// again before it is read itself: on Windows the file's position moves.
std::size_t read_at(std::FILE* stream, std::int64_t offset, void* into, std::size_t count, int& error);

// Whether `name` is an existing folder, after symbolic links.
bool is_folder(const char* name);

// Whether `name` exists, after symbolic links, as neither a folder nor a regular file: a
// device, a pipe or a socket (on Windows, what opens as other than a disk file: NUL, CON, a
// named pipe).
bool is_special_file(const char* name);

// Where the last folder of `path` ends: after its last path separator (or, on Windows, after
// a drive's "X:"), or at its start when it has none.
std::size_t folder_length(const char* path);

// Creates a new file from `path`, whose last six characters, "XXXXXX", are replaced by ones
// that no file of its folder has, and opens it for writing (binary, not inherited) with a
// descriptor above standard error's, so that a closed standard stream never becomes the
// file. It gets the permissions of a new file of the shell's ">", 0666 less the umask, where
// the system has them. Returns the descriptor, or -1 with errno telling why.
int create_unique_file(char* path);

// Renames the file `from` to `to`, replacing a file or a symbolic link named `to` (on
// Windows too, with the call that replaces). False with errno telling why.
bool replace_file(const char* from, const char* to);

// Removes the file `path`, open as `descriptor` (-1 once closed): from a signal handler too.
// Windows removes no open file, so it is closed there first.
void discard_file(int descriptor, const char* path);

// Makes `handler` the handler of the signals that interrupt a run, SIGINT, SIGTERM and, where
// there are these, SIGHUP and SIGBREAK; one that the process was started ignoring stays
// ignored. SIGXFSZ, where there is one, is ignored, so that a file-size limit fails a write
// ("File too large") instead of ending the run.
void on_interrupt(void (*handler)(int));

// Holds back the signals of on_interrupt (true) or lets them through again (false), so that a
// file and the record of it come into being, or go, together. Nothing on Windows, whose
// handlers run on a thread of their own.
void hold_interrupts(bool hold);

// The errno of a write that failed. Windows' C library reports a write to a pipe whose reader
// has gone as EINVAL; there that is EPIPE, as elsewhere.
int write_error();

// Makes the pages of the `size` bytes at `start` (the whole pages among them) present and
// writable, as a first write to each would, without changing a byte: so that a helper
// thread can take the cost of those first writes off the thread that fills the memory.
// False where the system cannot (Linux before 5.14, other systems), which then stays so.
bool prefault_pages(void* start, std::size_t size);

// Asks for the `size` bytes at `start` to be backed by huge pages where the system has them
// on request (Linux's transparent huge pages in "madvise" mode). Nothing elsewhere.
void ask_huge_pages(void* start, std::size_t size);

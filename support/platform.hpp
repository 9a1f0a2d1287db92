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

// Where `stream` stands, in bytes from the start of its file (-1 when it cannot tell).
std::int64_t stream_position(std::FILE* stream);

// Reads `count` bytes from byte `offset` of the file that `stream` reads, straight from the
// file, past the stream's buffer, as many reads as it takes; several threads may read at
// once. Returns how many were read: fewer when the file ends there or a read fails, `error`
// then set to the failure's errno, or to 0 when the file ended. The stream must be positioned
// again before it is read itself: on Windows the file's position moves.
std::size_t read_at(std::FILE* stream, std::int64_t offset, void* into, std::size_t count, int& error);

#if SGI2ANYMAP_WINDOWS
// `text` (UTF-8) as UTF-16, in a block from malloc; nullptr with errno ENOMEM.
wchar_t* wide_text(const char* text);
#endif

// Opens the file `name` as std::fopen does with `mode`. On Windows `name` is UTF-8 and opened
// by the wide-character call, so that every name reaches the file system as typed.
std::FILE* open_file(const char* name, const char* mode);

// Takes the command line in UTF-8 where the C library hands it over in another code page
// (Windows: read as UTF-16 and converted, each argument in a block of its own that is never
// freed); `argv` keeps its `argc` entries. Nothing elsewhere.
void use_utf8_arguments(int argc, char** argv);

// Whether `name` is an existing folder, after symbolic links.
bool is_folder(const char* name);

// 0 when `name` is an existing folder, after symbolic links; otherwise the errno that tells
// why not: the system's when it cannot be looked up, ENOTDIR when it is no folder.
int folder_fault(const char* name);

// Whether two names of files may differ in case alone: not where the file system ignores case.
constexpr bool names_ignore_case = SGI2ANYMAP_WINDOWS;

// Whether `name` exists, after symbolic links, as neither a folder nor a regular file: a
// device, a pipe or a socket (on Windows, what opens as other than a disk file: NUL, CON, a
// named pipe).
bool is_special_file(const char* name);

// Where the last folder of `path` ends: after its last path separator (or, on Windows, after
// a drive's "X:"), or at its start when it has none.
std::size_t folder_length(const char* path);

// The name that writing to `name` reaches: `name` itself, or, when it is a symbolic link, the
// name its chain of links ends at (a name relative to the folder of the link that gives it),
// which need not exist. A block from malloc; nullptr with errno set (ELOOP after 40 links,
// ENOMEM). Windows: a copy of `name`.
char* link_target(const char* name);

// A file system's identity of a file: the file system and file number (on Windows the volume
// and file index).
struct FileId {
  std::uint64_t device;
  std::uint64_t number;
};

// The identity of the file that `stream` reads or writes; false when the system cannot tell.
bool file_id_of(std::FILE* stream, FileId& id);

// Whether two streams are open on the same file (file_id_of). False when the system cannot
// tell.
bool same_file(std::FILE* a, std::FILE* b);

// The identity of the existing file `name`, after symbolic links, into `id`, and whether it is
// a regular file (on Windows a disk file). False when there is no such file or the system
// cannot tell.
bool file_id_of(const char* name, FileId& id, bool& regular);

// The folder that an output's files are made, renamed and removed in, opened once: on POSIX
// systems a descriptor of it (above standard error's), relative to which every later call
// works, so that the folder may be moved or renamed meanwhile; on Windows, whose folder
// holding an open file cannot be moved, its path as given.
struct Folder {
  int descriptor;    // -1 on Windows
  const char* path;  // the first part of the name, up to folder_length; "" for the current folder
};

// Opens the folder that the first `length` bytes of `name` name (the current folder for 0).
// False with errno telling why.
bool open_folder(const char* name, std::size_t length, Folder& folder);

// Closes what open_folder opened.
void close_folder(Folder& folder);

// What is found under a name in a folder, without following a symbolic link.
enum class FileKind { missing, folder, file };
struct FileFacts {
  FileKind kind;
  FileId id;
  unsigned permissions;  // the permission bits (0777), where the system has them
  long long owner;       // user and group, where the system has them
  long long group;
};

// Looks `name` up in `folder`; a name that does not exist is FileKind::missing. False with
// errno when the system cannot tell.
bool look_up(const Folder& folder, const char* name, FileFacts& facts);

// 0 when the existing file `name` in `folder` may be opened for writing, else the
// errno of that opening (EACCES for one that the user may not write, EROFS, ETXTBSY). The
// file is neither changed nor truncated.
int writing_refused(const Folder& folder, const char* name);

// Creates a new file in `folder` from `name`, whose last six characters, "XXXXXX", are
// replaced by ones that no file of the folder has, and opens it for writing (binary, not
// inherited) with a descriptor above standard error's, so that a closed standard stream never
// becomes the file. Without `kept` it gets the permissions of a new file of the shell's ">",
// 0666 less the umask; with `kept`, the facts of the file it is to replace, it gets that
// file's permission bits, and its owner and group where the process may set them, before
// anything is written to it. Returns the descriptor, or -1 with errno telling why.
int create_unique_file(const Folder& folder, char* name, const FileFacts* kept);

// Renames the file `from` in `folder` to `to` there, replacing a file of that name (on
// Windows too, with the call that replaces). False with errno telling why.
bool replace_file(const Folder& folder, const char* from, const char* to);

// Removes the file `name` of `folder`, open as `descriptor` (-1 once closed): from a signal
// handler too. Windows removes no open file, so it is closed there first.
void discard_file(const Folder& folder, int descriptor, const char* name);

// Makes `handler` the handler of every signal that a handler can catch and whose default
// action ends the process (on Windows SIGINT, SIGTERM, SIGBREAK and SIGABRT), SIGXFSZ aside
// (ignore_file_size_signal); one that the process was started ignoring stays ignored, and one
// that already has a handler of another (a sanitizer's) keeps it.
void on_interrupt(void (*handler)(int));

// Makes `handler` the handler of the signals that stop a batch of conversions, whatever
// handles them now: SIGHUP, SIGINT and SIGTERM (on Windows SIGINT, SIGBREAK and SIGTERM); one
// that the process was started ignoring stays ignored. SIG_DFL gives them back to on_interrupt.
void on_stop_signals(void (*handler)(int));

// Holds back the signals of on_interrupt in the calling thread (true) or puts back the mask
// from before the hold (false), so that a file and the record of it come into being, or go,
// together, and a signal blocked when the run started stays blocked. Holds do not nest.
// Nothing on Windows, whose handlers run on a thread of their own.
void hold_interrupts(bool hold);

// Ignores SIGXFSZ, where there is one, so that a write past a file-size limit fails ("File too
// large") instead of ending the run.
void ignore_file_size_signal();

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

// The converter's side of the image support library: start-up, messages, option matching,
// input streams, big-endian reads and the anymap writer (PGM, PPM and PAM).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/platform.hpp"

// A 16-bit value between host order and the big-endian order of the SGI file and of the
// anymap: swapped on a little-endian host, as it is on a big-endian one. The same step goes
// either way.
constexpr std::uint16_t big_endian_16(std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return static_cast<std::uint16_t>(value << 8 | value >> 8);
}

// The size of the blocks the writer hands the output, which has no buffer of its own: a pipe's
// default capacity, since a larger write to a pipe waits for the reader again and again within
// one call.
constexpr std::size_t output_block_bytes = 1 << 16;

// The size of the input streams' buffers (standard input's and pm_openr's). A read of at
// least this many bytes that starts where the buffer's bytes end goes straight from the
// system into the reader's memory, with no copy through the buffer.
constexpr std::size_t input_block_bytes = 1 << 20;

constexpr int pgm_format = 0x5032;  // 'P' '2'
constexpr int ppm_format = 0x5033;  // 'P' '3'

// What -help tells about the program: its usage text and its own options, one per line.
struct ProgramHelp {
  const char* usage;
  const char* options;  // lines of "  -option   what it does\n"
};

// Takes the command line in UTF-8 (on Windows read as UTF-16, whatever the code page), ignores
// SIGXFSZ where there is one (a write past a file-size limit then fails with "File too
// large"), takes the program name from the last path component of argv[0] (without program_suffix;
// path_separators end a component), sets up the standard streams as byte streams (binary on
// Windows), standard input with a large buffer and standard output with none, and takes the library's own options out
// of the vector (lowering the count): -quiet, -plain, -version, -help, in full spelling with one or two hyphens,
// wherever they stand before an argument "--", which ends the options and is left in the vector with every argument
// after it. -version and -help print on standard output and end the process with status 0 ("write error: REASON" when
// standard output cannot take the text). Must come before any other call.
void pnm_init(int* argc, char** argv, const ProgramHelp& help);

// Nonzero when `str` is `keyword` or an abbreviation of it at least `minchars` long, the
// leading hyphen counted. A doubled leading hyphen ("--verbose") is taken as a single one.
int pm_keymatch(const char* str, const char* keyword, int minchars);

// Prints "usage: PROGRAM USAGE" on standard error and ends the run with status 1.
[[noreturn]] void pm_usage(const char* usage);

// For a command line that is wrong at one argument: prints "PROGRAM: TEXT", whatever -quiet
// says, then ends the run as pm_usage does. The fatal handler gets TEXT. An argument in the
// text is passed as pm_shown_text gives it.
[[noreturn, gnu::format(printf, 2, 3)]] void pm_usage_error(const char* usage, const char* format, ...);

// The room printable_text needs for `length` bytes of text: four bytes for each, and the
// zero byte after them.
constexpr std::size_t printable_bytes(std::size_t length) {
  return 4 * length + 1;
}

// Writes text from outside (a file name, the header's image name) to `shown` as people read
// it and as it is safe to show on a terminal, then a zero byte. Printable ASCII (0x20 to
// 0x7E, the backslash included: on Windows it separates folders) and every well-formed UTF-8
// sequence (shortest form, no surrogate, at most U+10FFFF) stay as they are; every other
// byte is shown as \xHH, two lower-case hex digits: the C0 controls and DEL, bytes of
// malformed UTF-8, and the bytes of the characters that control a terminal or reorder or
// break a line: the C1 controls U+0080-U+009F, U+061C, U+200E, U+200F, U+2028-U+202E,
// U+2066-U+2069 and U+FEFF. `shown` holds printable_bytes(text.size()) bytes. Returns `shown`.
char* printable_text(std::string_view text, char* shown);

// `text` as printable_text shows it, in a block of its own that is never freed: for a message
// that ends the run. Ends the run when memory is exhausted.
const char* pm_shown_text(const char* text);

// Whether `stream` is a terminal. The one place that asks, so that a port to another system
// changes only this (support/platform.cpp).
bool pm_is_terminal(std::FILE* stream);

// Opens the named file for reading; "-" is standard input. A name that cannot be opened
// ends the run with "cannot open 'NAME': REASON", NAME as printable_text shows it; so does a
// folder, with the system's text for EISDIR ("Is a directory"), before anything is read.
std::FILE* pm_openr(const char* name);

// Closes an input stream from pm_openr; standard input is left to the process exit.
void pm_close(std::FILE* stream);

// Prints "PROGRAM: TEXT" on standard error, then ends the run through the fatal handler.
// The text is formatted whole, however long (pm_message likewise).
[[noreturn, gnu::format(printf, 1, 2)]] void pm_error(const char* format, ...);

// Prints "PROGRAM: TEXT" on standard error and returns; prints nothing under -quiet.
[[gnu::format(printf, 1, 2)]] void pm_message(const char* format, ...);

// Prints "PROGRAM: TEXT" on standard error and returns, whatever -quiet says: for what the
// user must know of an output that the run still writes.
[[gnu::format(printf, 1, 2)]] void pm_warning(const char* format, ...);

// The stream an image is written to in place of standard output, so that the file `name`
// holds either the whole image of a successful run or whatever it held before. Settled before
// anything is read, each fault ending the run with "cannot create 'NAME': REASON":
// - `name` that is an existing folder: REASON "Is a directory";
// - a symbolic link is written through: the file its chain of links names is replaced (a
//   dangling link's name is created), beside which the temporary file is made;
// - an existing file that may not be opened for writing (as the shell's ">" refuses it):
//   REASON that of opening it for writing, "Permission denied" for a write-protected file;
// - a name that is a device, a pipe or a socket is opened and written as it is, since there
//   is no file to replace;
// - otherwise the stream is a new temporary file in that folder, opened when this starts and
//   named relative to it from then on, of a name of its own starting with ".sgi2anymap-",
//   with the permission bits, owner and group (where the process may set them) of the file it
//   replaces, or those of a new file of the shell's ">". Every later end of the run through
//   pm_error or pm_usage, and every signal whose default action ends the process and that was
//   neither ignored, blocked nor handled at the start, removes it. A folder that cannot take
//   it gives "cannot create 'NAME': its folder is not writable (REASON); write to standard
//   output instead" (REASON "Permission denied" or "Read-only file system"); any other
//   failure to make it, "cannot create 'NAME': REASON".
// A failed write to the stream ends the run with "cannot write 'NAME': REASON". NAME is `name`
// as printable_text shows it. The stream has no buffer, as standard output after pnm_init:
// the writer hands it whole blocks. One at a time: pm_finish_output ends it.
std::FILE* pm_create_output(const char* name);

// Ends the run with "cannot write 'NAME': it is the input file" when `in` reads the file that
// the output of pm_create_output replaces (by any of its names, hard links included, or
// through a symbolic link); nothing otherwise. To be called before anything is read from `in`.
void pm_refuse_input_as_output(std::FILE* in);

// Ends the output that pm_create_output made, once the whole image is in it: the stream is
// flushed and closed ("cannot write 'NAME': REASON" when either fails), then the temporary
// file replaces the file written; failing that, the run ends with "cannot create 'NAME':
// REASON" and the temporary file is removed.
void pm_finish_output(std::FILE* out);

// The last step of a failed run, after an unfinished output (pm_create_output) is removed. It
// gets the message as printed, without the program prefix; by default it does nothing and
// the run ends with std::exit(1) after it. Tests and
// fuzz targets install one that throws, so that a whole run can be driven in-process.
using FatalHandler = void (*)(const char* text);
FatalHandler pm_set_fatal_handler(FatalHandler handler);

// Stores the next two (four) bytes of `stream`, first byte most significant, and returns 0;
// returns -1 at the end of the data or on a read error (the stream's indicators tell which).
// Inline and unlocked, for a caller that reads value after value.
inline int pm_readbigshort(std::FILE* stream, std::uint16_t* value) {
  const int high = SGI2ANYMAP_GETC_UNLOCKED(stream);
  if (high == EOF) return -1;
  const int low = SGI2ANYMAP_GETC_UNLOCKED(stream);
  if (low == EOF) return -1;
  *value = static_cast<std::uint16_t>((static_cast<unsigned>(high) << 8) | static_cast<unsigned>(low));
  return 0;
}

inline int pm_readbiglong(std::FILE* stream, std::int32_t* value) {
  std::uint32_t assembled = 0;
  for (int i = 0; i < 4; ++i) {
    const int byte = SGI2ANYMAP_GETC_UNLOCKED(stream);
    if (byte == EOF) return -1;
    assembled = (assembled << 8) | static_cast<std::uint32_t>(byte);
  }
  *value = static_cast<std::int32_t>(assembled);
  return 0;
}

// Whether -plain asked for plain output whatever the writer's callers pass.
bool pm_plain_requested();

// Whether -quiet asked for no informational messages.
bool pm_quiet_requested();

// One anymap being written to `out`: the image whose header was written last (how its rows
// are written, how many are still to come) and the bytes not handed to the stream yet, which
// go out in blocks of output_block_bytes, the header as the start of the first. The fields
// are the writer's own: a caller makes one for its output and passes it to the functions
// below, which write nothing else to the stream. The stream is flushed after the last row, so
// that a failed write is reported while the run can still fail.
struct PnmWriter {
  explicit PnmWriter(std::FILE* stream) : out(stream) {}
  std::FILE* out;
  bool plain = false;
  int depth = 0;
  std::uint16_t maxval = 0;  // the one given, which values are held to; 65535 for any above
  long rows_left = 0;
  std::size_t block_used = 0;
  unsigned char block[output_block_bytes];
};

// Starts an image in `writer` with the anymap header for `format` (pgm_format or
// ppm_format). The encoding is raw
// (P5/P6) unless `forceplain` is nonzero or -plain was given; samples take one byte when the written maxval is
// below 256, else two, most significant first. A maxval of 0 is written as 1.
void pnm_writepnminit(PnmWriter& writer, int cols, int rows, std::uint32_t maxval, int format, int forceplain);

// Starts an image in `writer` with the header of a PAM image of `depth` samples per pixel (1 to 4), always raw (PAM has
// no plain form, and -plain does not apply): "P7\nWIDTH cols\nHEIGHT rows\nDEPTH depth\nMAXVAL m\n TUPLTYPE
// tupltype\nENDHDR\n", m the maxval as pnm_writepnminit writes it (0 as 1).
void pnm_writepaminit(PnmWriter& writer, int cols, int rows, std::uint32_t maxval, int depth, const char* tupltype);

// Writes one row of `cols` pixels of the image whose header `writer` wrote last. `channels`
// holds as many rows of `cols` samples as the image has components per pixel (1 for PGM, 3
// for PPM, the depth of a PAM), at their stored width: 1 byte, or 2 in host order. Each
// component's value is the sample, widened as a signed 16-bit number, minus `pixmin` in
// 32-bit wrapping arithmetic; its low 16 bits are written, held to maxval (so every value is 0
// with a maxval of 0), pixel after pixel: raw as one byte when the written maxval is below
// 256, else two, most significant first; plain as decimal numbers on lines of at most 70
// characters, each row starting a line. Every write is checked, and the output is flushed
// after the last row: a failed write ends the run with "write error: REASON" (for the stream
// of pm_create_output, "cannot write 'NAME': REASON"). Nothing else may be written to the
// stream while the image is.
void pnm_writerow(PnmWriter& writer, const std::uint8_t* const* channels, int cols, std::uint32_t pixmin);
void pnm_writerow(PnmWriter& writer, const std::uint16_t* const* channels, int cols, std::uint32_t pixmin);

// The bytes of one raw row of `cols` pixels of `depth` components, for `maxval` (given as to
// pnm_writepnminit or pnm_writepaminit).
std::size_t pnm_rawrowbytes(int cols, int depth, std::uint32_t maxval);

// Packs one raw row of `cols` pixels of `depth` components for `maxval` (as given to
// pnm_writepnminit or pnm_writepaminit), as pnm_writerow writes it, into `to`, which holds
// pnm_rawrowbytes, to be written with pnm_writepacked. Writes nothing to the output and
// changes nothing: several threads may pack rows at once, before the header is written too.
void pnm_packrow(unsigned char* to, const std::uint8_t* const* channels, int cols, int depth, std::uint32_t maxval,
                 std::uint32_t pixmin);
void pnm_packrow(unsigned char* to, const std::uint16_t* const* channels, int cols, int depth, std::uint32_t maxval,
                 std::uint32_t pixmin);

// Writes `rows` rows packed by pnm_packrow, `size` bytes of them, as pnm_writerow would have
// written them one at a time.
void pnm_writepacked(PnmWriter& writer, const unsigned char* bytes, std::size_t size, int rows);

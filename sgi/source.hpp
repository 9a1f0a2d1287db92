// The input as a positioned source: bytes read where they lie, for every kind of input.
//
// A regular file (by name, or standard input redirected from one) is read with positioned
// reads, past the stream's buffer, from any thread; a small one, and one that is to be read
// whole, is read whole at once, with one such read, and then read in memory at the offsets of
// the file. Any other input (a pipe, a socket, a device) is read forward once, into memory in
// pieces as it arrives, from its first byte up to the furthest byte asked for and no further;
// where it ends early or a read fails, the source records where and with which errno, so that
// a read reaching past that point comes short with that errno (0 for the end of the data), as
// a file cut there would. While it is read forward, other threads may read the bytes it holds
// so far; from then on it is a positioned source over memory, whose reads any thread may make.
#pragma once

#include <cstdint>
#include <cstdio>

#include "sgi/fault.hpp"
#include "support/platform.hpp"
#include "support/team.hpp"

class Source {
 public:
  // `in` as it stands before its first byte is read; `name` is the input's name as the
  // command line gave it, nullptr (or any name, for `in` stdin) for standard input.
  // With `read_whole` a regular file is read whole, whatever its size (for an output that
  // overwrites it). What it reads into memory is kept until the process ends, as the header
  // and the row table are.
  Source(std::FILE* in, const char* name, bool read_whole);
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Where the image's first byte lies: where a file's stream stood, byte 0 of any other input.
  std::int64_t origin() const { return origin_; }

  // Bytes past this one give "premature EOF" (or, read forward, the recorded read error)
  // however they are read: a file's size when the run began; of a forward input, where it
  // ended, or the largest value while it has not ended.
  std::int64_t known_end() const;
  int error_at_end() const { return error_; }

  // Reads forward up to `end` (nothing for a file): until it returns, other threads may read
  // only the bytes that held() gives. After each read it runs `arrived` where given, on this
  // thread. The pages of a large read are made present by helpers: those of `team` where
  // given, otherwise its own.
  void reach(std::int64_t end, Team* team = nullptr, Task arrived = {});

  // How many bytes a forward read holds, from the image's first byte on.
  std::int64_t held() const { return __atomic_load_n(&held_, __ATOMIC_ACQUIRE); }
  // Whether reach may read more: an input read forward that has not ended.
  bool arriving() const { return !file_ && !__atomic_load_n(&ended_, __ATOMIC_ACQUIRE); }

  // Reads `count` bytes at `offset` into `into`. Returns the fault when fewer are there
  // (short_read, with the errno of the failure or 0 at the end of the data), and sets `got`
  // to how many were read. Reads forward first as far as they need, which only one thread
  // may do: see reach.
  Fault read(std::int64_t offset, void* into, std::int64_t count, std::int64_t& got);

  // The `count` bytes at `offset` where they lie in memory, for an input held in memory (read
  // forward, or a file read whole) that holds them all in one piece; otherwise nullptr, and
  // they are to be read.
  const std::uint8_t* view(std::int64_t offset, std::int64_t count) const;

  // Ends the run with "'NAME' changed while it was read" ("standard input changed while it
  // was read") when the file's size, modification or change time differs from when the run
  // began. Nothing for an input held in memory: a file read whole is checked once it has been
  // read.
  void check_unchanged() const;

 private:
  void end_if_changed() const;
  // Adds a piece of `size` bytes after the others, starting on a huge page's boundary where
  // `on_huge_page` asks, which the run ends for when there is no room for it (as out of
  // memory), and returns its bytes.
  std::uint8_t* add_piece(std::int64_t size, bool on_huge_page);

  struct Piece {
    std::uint8_t* bytes;
    std::int64_t size;
  };
  static constexpr int most_pieces = 1024;

  std::FILE* in_;
  const char* name_;
  FileStamp stamp_;
  bool file_;  // a regular file read where it lies
  std::int64_t origin_ = 0;
  // Read forward: the pieces, each filled before the next, and the bytes they hold. Only the
  // thread that reads forward writes them; `held_` and `ended_` are stored atomically, after
  // the bytes and the error they tell of, so other threads may read meanwhile.
  Piece pieces_[most_pieces] = {};
  int piece_count_ = 0;
  std::int64_t held_ = 0;
  bool ended_ = false;
  int error_ = 0;
};

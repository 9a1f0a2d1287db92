#include "sgi/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/pm.hpp"

namespace {

// Read forward, the input is held in pieces of 1 MiB, each twice the one before, up to 64
// MiB: an input that claims more than it gives costs what it gives, and a large one takes a
// few dozen blocks. Piece k starts at byte piece_start(k). The furthest byte an image can
// ask for lies below 64 GiB (65535 x 65535 x 4 channels of 2-byte samples), within the
// pieces a source has room for.
constexpr std::int64_t mib = std::int64_t{1} << 20;

std::int64_t piece_start(int k) {
  return k <= 6 ? ((std::int64_t{1} << k) - 1) * mib : 63 * mib + (k - 6) * 64 * mib;
}

int piece_of(std::int64_t offset) {
  if (offset >= 63 * mib) return 6 + static_cast<int>((offset - 63 * mib) / (64 * mib));
  int k = 0;
  while (piece_start(k + 1) <= offset) ++k;
  return k;
}

// A file of at most this many bytes is read whole, with one read, and then read in memory. The
// fuzz targets' build reads every file where it lies, so that fuzzing reaches positioned reads
// (reads in memory it reaches through its streams that cannot be positioned).
#ifdef SGI2ANYMAP_FILES_READ_WHERE_THEY_LIE
constexpr std::int64_t small_file = -1;
#else
constexpr std::int64_t small_file = mib;
#endif

}  // namespace

Source::Source(std::FILE* in, const char* name) : in_(in), name_(name), stamp_(file_stamp(in)) {
  origin_ = stamp_.regular ? stream_position(in) : 0;
  regular_ = stamp_.regular && origin_ >= 0;
  file_ = regular_ && stamp_.size > small_file;
  if (!regular_) origin_ = 0;
  if (!regular_ || file_) return;
  // Held at the offsets of the file, as the first piece of an input read forward that has
  // ended where the file did.
  ended_ = true;
  if (stamp_.size == 0) return;
  pieces_[piece_count_++] = {static_cast<std::uint8_t*>(alloc_or_fail(stamp_.size)), stamp_.size};
  held_ = static_cast<std::int64_t>(read_at(in, 0, pieces_[0].bytes, static_cast<std::size_t>(stamp_.size), error_));
}

std::int64_t Source::known_end() const {
  if (file_) return stamp_.size;
  return ended_ ? held_ : std::numeric_limits<std::int64_t>::max();
}

void Source::reach(std::int64_t end) {
  while (!file_ && !ended_ && held_ < end) {
    const int k = piece_of(held_);
    if (k == piece_count_) {
      const std::int64_t size = piece_start(k + 1) - piece_start(k);
      pieces_[piece_count_++] = {static_cast<std::uint8_t*>(alloc_or_fail(size)), size};
      // Fresh memory costs a page fault per page at its first write: huge pages take fewer.
      ask_huge_pages(pieces_[k].bytes, static_cast<std::size_t>(size));
    }
    const std::int64_t wanted = std::min(end, piece_start(k + 1)) - held_;
    const auto got = static_cast<std::int64_t>(
        std::fread(pieces_[k].bytes + (held_ - piece_start(k)), 1, static_cast<std::size_t>(wanted), in_));
    held_ += got;
    if (got < wanted) {
      ended_ = true;
      // A read can fail without a reason the system gave (an error indicator set before).
      error_ = std::ferror(in_) == 0 ? 0 : errno != 0 ? errno : EIO;
    }
  }
}

Fault Source::read(std::int64_t offset, void* into, std::int64_t count, std::int64_t& got) {
  got = 0;
  if (count <= 0) return {};
  if (file_) {
    int error = 0;
    got = static_cast<std::int64_t>(read_at(in_, offset, into, static_cast<std::size_t>(count), error));
    if (got == count) return {};
    return {Fault::short_read, error};
  }
  reach(offset + count);
  auto* const to = static_cast<std::uint8_t*>(into);
  while (got < count && offset + got < held_) {
    const std::int64_t from = offset + got;
    const int k = piece_of(from);
    const std::int64_t end = std::min({piece_start(k + 1), held_, offset + count});
    std::memcpy(to + got, pieces_[k].bytes + (from - piece_start(k)), static_cast<std::size_t>(end - from));
    got = end - offset;
  }
  if (got == count) return {};
  return {Fault::short_read, error_};
}

const std::uint8_t* Source::view(std::int64_t offset, std::int64_t count) const {
  if (file_ || offset < 0 || offset + count > held_) return nullptr;
  const int k = piece_of(offset);
  return offset + count <= piece_start(k + 1) ? pieces_[k].bytes + (offset - piece_start(k)) : nullptr;
}

void Source::check_unchanged() const {
  if (!regular_ || file_stamp(in_) == stamp_) return;
  if (name_ == nullptr || in_ == stdin) pm_error("standard input changed while it was read");
  pm_error("'%s' changed while it was read", pm_shown_text(name_));
}

#include "sgi/source.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/platform.hpp"
#include "support/pm.hpp"
#include "support/team.hpp"

namespace {

// Read forward, the input is held in pieces of 1 MiB, each twice the one before, up to 64
// MiB: an input that claims more than it gives costs what it gives, and a large one takes a
// few dozen blocks. Piece k starts at byte piece_start(k). The pieces a source has room for
// hold about 64 GiB, the samples of 65535 x 65535 x 4 channels of 2 bytes; a raw image read for
// a late one of many channels asks for more, and a file read whole can be larger: memory that
// the run cannot have.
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

// Fresh memory costs a page fault per page at its first write, most of the time of filling
// it. A forward read of this many bytes or more has up to three helpers make the pages present
// ahead of it, a chunk at a time, at most prefault_lead chunks past where it stands (an input
// that ends early costs little more than it gave), while it reads read_step bytes at a time.
// A piece starts on a huge page's boundary, so that huge pages can hold all of it.
constexpr std::int64_t prefault_from = 16 * mib;
constexpr std::int64_t prefault_chunk = 2 * mib;
constexpr int prefault_lead = 4;
constexpr std::int64_t read_step = mib / 4;
constexpr std::int64_t huge_page = 2 * mib;

struct PrefaultSlot {
  std::uint8_t* start = nullptr;
  std::size_t size = 0;
  bool free = true;  // not posted, or done: read and written by two threads
};

void prefault_slot(void* context) {
  PrefaultSlot& slot = *static_cast<PrefaultSlot*>(context);
  prefault_pages(slot.start, slot.size);
  __atomic_store_n(&slot.free, true, __ATOMIC_RELEASE);
}

}  // namespace

Source::Source(std::FILE* in, const char* name, bool read_whole) : in_(in), name_(name), stamp_(file_stamp(in)) {
  origin_ = stamp_.regular ? stream_position(in) : 0;
  const bool regular = stamp_.regular && origin_ >= 0;
  file_ = regular && !read_whole && stamp_.size > small_file;
  if (!regular) origin_ = 0;
  if (!regular || file_) return;
  // Held at the offsets of the file, in the pieces of an input read forward that has ended
  // where the file did: one read for a small file.
  ended_ = true;
  while (held_ < stamp_.size) {
    const std::int64_t size = std::min(piece_start(piece_count_ + 1), stamp_.size) - held_;
    std::uint8_t* const piece = add_piece(size, false);
    const auto got = static_cast<std::int64_t>(read_at(in, held_, piece, static_cast<std::size_t>(size), error_));
    held_ += got;
    if (got < size) break;
  }
  end_if_changed();
}

std::int64_t Source::known_end() const {
  if (file_) return stamp_.size;
  return __atomic_load_n(&ended_, __ATOMIC_ACQUIRE) ? held() : std::numeric_limits<std::int64_t>::max();
}

void Source::reach(std::int64_t end, Team* helpers, Task arrived) {
  if (file_ || __atomic_load_n(&ended_, __ATOMIC_ACQUIRE) || held() >= end) return;
  // Only the header's and the row table's reads are too small to take helpers.
  const bool prefault = end - held_ >= prefault_from;
  Team own;
  Team& team = helpers != nullptr ? *helpers : own;
  if (helpers == nullptr) {
    const std::uint32_t processors = prefault ? usable_processors() : 0;
    own.start(processors > 2 ? std::min(processors - 2, 3u) : 0);
  }
  PrefaultSlot slots[prefault_lead];
  std::int64_t posted = held_;  // the bytes below are made present, or posted to be
  while (!ended_ && held_ < end) {
    const int k = piece_of(held_);
    if (k == piece_count_) {
      const std::int64_t size = piece_start(k + 1) - piece_start(k);
      ask_huge_pages(add_piece(size, true), static_cast<std::size_t>(size));
    }
    const std::int64_t piece_end = std::min(end, piece_start(k + 1));
    posted = std::max(posted, held_);
    for (PrefaultSlot& slot : slots) {
      if (!prefault || team.helpers() == 0 || posted >= std::min(piece_end, held_ + prefault_lead * prefault_chunk) ||
          !__atomic_load_n(&slot.free, __ATOMIC_ACQUIRE))
        continue;
      slot = {pieces_[k].bytes + (posted - piece_start(k)),
              static_cast<std::size_t>(std::min(prefault_chunk, piece_end - posted)), false};
      team.post({prefault_slot, &slot});
      posted += static_cast<std::int64_t>(slot.size);
    }
    const std::int64_t wanted = std::min(piece_end, held_ + read_step) - held_;
    const auto got = static_cast<std::int64_t>(
        std::fread(pieces_[k].bytes + (held_ - piece_start(k)), 1, static_cast<std::size_t>(wanted), in_));
    __atomic_store_n(&held_, held_ + got, __ATOMIC_RELEASE);
    if (got < wanted) {
      // A read can fail without a reason the system gave (an error indicator set before).
      error_ = std::ferror(in_) == 0 ? 0 : errno != 0 ? errno : EIO;
      __atomic_store_n(&ended_, true, __ATOMIC_RELEASE);
    }
    if (arrived.run != nullptr) arrived.run(arrived.context);
  }
  for (const PrefaultSlot& slot : slots) team.wait_for(slot.free);
  own.finish();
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
  const std::int64_t held = this->held();
  auto* const to = static_cast<std::uint8_t*>(into);
  while (got < count && offset + got < held) {
    const std::int64_t from = offset + got;
    const int k = piece_of(from);
    const std::int64_t end = std::min({piece_start(k + 1), held, offset + count});
    std::memcpy(to + got, pieces_[k].bytes + (from - piece_start(k)), static_cast<std::size_t>(end - from));
    got = end - offset;
  }
  if (got == count) return {};
  return {Fault::short_read, error_};
}

const std::uint8_t* Source::view(std::int64_t offset, std::int64_t count) const {
  if (file_ || offset < 0 || offset + count > held()) return nullptr;
  const int k = piece_of(offset);
  return offset + count <= piece_start(k + 1) ? pieces_[k].bytes + (offset - piece_start(k)) : nullptr;
}

std::uint8_t* Source::add_piece(std::int64_t size, bool on_huge_page) {
  if (piece_count_ == most_pieces) pm_error("out of memory allocating %" PRId64 " bytes", size);
  const std::int64_t room = on_huge_page ? huge_page : 0;
  auto* const block = static_cast<std::uint8_t*>(alloc_or_fail(size + room));
  const auto misaligned = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(block) % huge_page);
  std::uint8_t* const bytes = on_huge_page ? block + (huge_page - misaligned) % huge_page : block;
  pieces_[piece_count_++] = {bytes, size};
  return bytes;
}

void Source::check_unchanged() const {
  if (file_) end_if_changed();
}

void Source::end_if_changed() const {
  if (file_stamp(in_) == stamp_) return;
  if (name_ == nullptr || in_ == stdin) pm_error("standard input changed while it was read");
  pm_error("'%s' changed while it was read", pm_shown_text(name_));
}

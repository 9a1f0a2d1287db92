// The anymap writer: PGM and PPM, raw or plain, and PAM.
#include <cstring>

#include "support/clones.hpp"
#include "support/output.hpp"
#include "support/platform.hpp"
#include "support/pm.hpp"

namespace {

constexpr std::size_t plain_line_limit = 70;

// The maxval a header gives: 1 for 0, which no anymap allows.
std::uint32_t written_maxval(std::uint32_t maxval) {
  return maxval == 0 ? 1 : maxval;
}

// The maxval that values are held to: the one given, 65535 for any above.
std::uint16_t held_maxval(std::uint32_t maxval) {
  return static_cast<std::uint16_t>(maxval > 0xFFFF ? 0xFFFF : maxval);
}

void write_or_fail(PnmWriter& writer, const void* bytes, std::size_t count) {
  if (std::fwrite(bytes, 1, count, writer.out) != count) fail_write(writer.out);
}

// Hands the stream what the block holds.
void write_block(PnmWriter& writer) {
  if (writer.block_used > 0) write_or_fail(writer, writer.block, writer.block_used);
  writer.block_used = 0;
}

void flush_or_fail(PnmWriter& writer) {
  write_block(writer);
  if (std::fflush(writer.out) != 0 || std::ferror(writer.out) != 0) fail_write(writer.out);
}

// Adds `count` bytes to the block, writing it out each time it fills.
void put_bytes(PnmWriter& writer, const void* bytes, std::size_t count) {
  const auto* from = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    const std::size_t room = output_block_bytes - writer.block_used;
    const std::size_t taken = count < room ? count : room;
    std::memcpy(writer.block + writer.block_used, from, taken);
    writer.block_used += taken;
    from += taken;
    count -= taken;
    if (writer.block_used == output_block_bytes) write_block(writer);
  }
}

void start_image(PnmWriter& writer, const char* header, int length, bool plain, int depth, std::uint32_t maxval,
                 int rows) {
  writer.plain = plain;
  writer.depth = depth;
  writer.maxval = held_maxval(maxval);
  writer.rows_left = rows;
  writer.block_used = 0;
  put_bytes(writer, header, static_cast<std::size_t>(length));
  if (rows <= 0) flush_or_fail(writer);
}

// A component's value as written: the sample widened as a signed 16-bit number, less pixmin
// in 32-bit wrapping arithmetic, comes to a low 16 bits that are those of the sample less
// pixmin's; they are held to maxval (so every value is 0 for a maxval of 0).
template <typename Sample>
[[gnu::always_inline]] inline std::uint16_t value_of(Sample sample, std::uint16_t low_pixmin, std::uint16_t maxval) {
  const auto low = static_cast<std::uint16_t>(static_cast<std::uint16_t>(sample) - low_pixmin);
  return low > maxval ? maxval : low;
}

// `count` pixels from column `start` on, `Depth` components each, pixel after pixel, as raw
// samples of type Out (big-endian for 2 bytes). `Exact`: every sample is written as it is, of
// the same width (pixmin 0, maxval the largest value of the width), which is a plain
// interleave and, for 2-byte samples, a byte swap. `to` need not be aligned for Out.
template <typename Out, int Depth, bool Exact, typename Sample>
[[gnu::always_inline]] inline void pack(unsigned char* to, const Sample* const* channels, int start, int count,
                                        std::uint16_t low_pixmin, std::uint16_t maxval) {
  const Sample* rows[static_cast<std::size_t>(Depth)];
  for (int c = 0; c < Depth; ++c) rows[c] = channels[c] + start;
  for (int x = 0; x < count; ++x) {
    for (int c = 0; c < Depth; ++c) {
      std::uint16_t value;
      if constexpr (Exact)
        value = static_cast<std::uint16_t>(rows[c][x]);
      else
        value = value_of(rows[c][x], low_pixmin, maxval);
      Out written;
      if constexpr (sizeof(Out) == 2)
        written = big_endian_16(value);
      else
        written = static_cast<Out>(value);
      std::memcpy(to + (std::ptrdiff_t{Depth} * x + c) * std::ptrdiff_t{sizeof(Out)}, &written, sizeof written);
    }
  }
}

template <typename Out, bool Exact, typename Sample>
[[gnu::always_inline]] inline void pack_depth(unsigned char* to, const Sample* const* channels, int depth, int start,
                                              int count, std::uint16_t low_pixmin, std::uint16_t maxval) {
  switch (depth) {
    case 1:
      pack<Out, 1, Exact>(to, channels, start, count, low_pixmin, maxval);
      break;
    case 2:
      pack<Out, 2, Exact>(to, channels, start, count, low_pixmin, maxval);
      break;
    case 3:
      pack<Out, 3, Exact>(to, channels, start, count, low_pixmin, maxval);
      break;
    default:
      pack<Out, 4, Exact>(to, channels, start, count, low_pixmin, maxval);
      break;
  }
}

// Which width of output sample pack_pixels writes.
template <typename Out>
struct Width {};

// The packing for each sample width and output width, cloned for AVX2, where the compiler
// interleaves and swaps a register's worth of samples at a time. A cloned function cannot be
// a template, hence the overloads.
SGI2ANYMAP_CLONES void pack_pixels(unsigned char* to, Width<std::uint8_t>, const std::uint8_t* const* channels,
                                   int depth, int start, int count, std::uint16_t low_pixmin, std::uint16_t maxval,
                                   bool exact) {
  if (exact)
    pack_depth<std::uint8_t, true>(to, channels, depth, start, count, low_pixmin, maxval);
  else
    pack_depth<std::uint8_t, false>(to, channels, depth, start, count, low_pixmin, maxval);
}

SGI2ANYMAP_CLONES void pack_pixels(unsigned char* to, Width<std::uint16_t>, const std::uint8_t* const* channels,
                                   int depth, int start, int count, std::uint16_t low_pixmin, std::uint16_t maxval,
                                   bool) {
  pack_depth<std::uint16_t, false>(to, channels, depth, start, count, low_pixmin, maxval);
}

SGI2ANYMAP_CLONES void pack_pixels(unsigned char* to, Width<std::uint8_t>, const std::uint16_t* const* channels,
                                   int depth, int start, int count, std::uint16_t low_pixmin, std::uint16_t maxval,
                                   bool) {
  pack_depth<std::uint8_t, false>(to, channels, depth, start, count, low_pixmin, maxval);
}

SGI2ANYMAP_CLONES void pack_pixels(unsigned char* to, Width<std::uint16_t>, const std::uint16_t* const* channels,
                                   int depth, int start, int count, std::uint16_t low_pixmin, std::uint16_t maxval,
                                   bool exact) {
  if (exact)
    pack_depth<std::uint16_t, true>(to, channels, depth, start, count, low_pixmin, maxval);
  else
    pack_depth<std::uint16_t, false>(to, channels, depth, start, count, low_pixmin, maxval);
}

// A raw row, packed straight into the block, as many whole pixels at a time as it has room
// for; what is left of a pixel that does not fit goes through a pixel of its own.
template <typename Out, typename Sample>
void write_raw(PnmWriter& writer, const Sample* const* channels, int cols, std::uint16_t low_pixmin) {
  const int depth = writer.depth;
  const std::uint16_t maxval = writer.maxval;
  constexpr auto widest = static_cast<std::uint16_t>(sizeof(Sample) == 1 ? 0xFF : 0xFFFF);
  const bool exact = sizeof(Out) == sizeof(Sample) && low_pixmin == 0 && maxval == widest;
  const auto pixel_bytes = static_cast<std::size_t>(depth) * sizeof(Out);
  for (int x = 0; x < cols;) {
    const std::size_t room = (output_block_bytes - writer.block_used) / pixel_bytes;
    if (room == 0) {
      unsigned char pixel[4 * sizeof(Out)];
      pack_pixels(pixel, Width<Out>{}, channels, depth, x, 1, low_pixmin, maxval, exact);
      put_bytes(writer, pixel, pixel_bytes);
      ++x;
      continue;
    }
    const int count = static_cast<std::size_t>(cols - x) < room ? cols - x : static_cast<int>(room);
    pack_pixels(writer.block + writer.block_used, Width<Out>{}, channels, depth, x, count, low_pixmin, maxval, exact);
    writer.block_used += static_cast<std::size_t>(count) * pixel_bytes;
    if (writer.block_used == output_block_bytes) write_block(writer);
    x += count;
  }
}

template <typename Sample>
void write_plain(PnmWriter& writer, const Sample* const* channels, int cols, std::uint16_t low_pixmin) {
  const std::uint16_t maxval = writer.maxval;
  char line[plain_line_limit + 8];
  std::size_t used = 0;
  for (int x = 0; x < cols; ++x) {
    for (int c = 0; c < writer.depth; ++c) {
      char number[8];
      const int length = std::snprintf(number, sizeof number, "%u", value_of(channels[c][x], low_pixmin, maxval));
      const auto digits = static_cast<std::size_t>(length);
      if (used > 0 && used + 1 + digits > plain_line_limit) {
        line[used++] = '\n';
        put_bytes(writer, line, used);
        used = 0;
      }
      if (used > 0) line[used++] = ' ';
      std::memcpy(line + used, number, digits);
      used += digits;
    }
  }
  line[used++] = '\n';
  put_bytes(writer, line, used);
}

// Whether rows for `maxval` are written as 2-byte samples.
bool wide_output(std::uint32_t maxval) {
  return written_maxval(maxval) >= 256;
}

template <typename Out, typename Sample>
void pack_row(unsigned char* to, const Sample* const* channels, int cols, int depth, std::uint16_t maxval,
              std::uint32_t pixmin) {
  const auto low_pixmin = static_cast<std::uint16_t>(pixmin);
  constexpr auto widest = static_cast<std::uint16_t>(sizeof(Sample) == 1 ? 0xFF : 0xFFFF);
  const bool exact = sizeof(Out) == sizeof(Sample) && low_pixmin == 0 && maxval == widest;
  pack_pixels(to, Width<Out>{}, channels, depth, 0, cols, low_pixmin, maxval, exact);
}

template <typename Sample>
void pack_raw_row(unsigned char* to, const Sample* const* channels, int cols, int depth, std::uint32_t maxval,
                  std::uint32_t pixmin) {
  const std::uint16_t held = held_maxval(maxval);
  if (wide_output(held))
    pack_row<std::uint16_t>(to, channels, cols, depth, held, pixmin);
  else
    pack_row<std::uint8_t>(to, channels, cols, depth, held, pixmin);
}

template <typename Sample>
void write_row(PnmWriter& writer, const Sample* const* channels, int cols, std::uint32_t pixmin) {
  const auto low_pixmin = static_cast<std::uint16_t>(pixmin);
  if (writer.plain)
    write_plain(writer, channels, cols, low_pixmin);
  else if (!wide_output(writer.maxval))
    write_raw<std::uint8_t>(writer, channels, cols, low_pixmin);
  else
    write_raw<std::uint16_t>(writer, channels, cols, low_pixmin);
  if (--writer.rows_left == 0) flush_or_fail(writer);
}

bool is_color(int format) {
  if (format == ppm_format) return true;
  if (format == pgm_format) return false;
  pm_error("unknown anymap format code %d", format);
}

}  // namespace

void pnm_writepnminit(PnmWriter& writer, int cols, int rows, std::uint32_t maxval, int format, int forceplain) {
  const bool color = is_color(format);
  const bool plain = forceplain != 0 || pm_plain_requested();
  const char kind = plain ? (color ? '3' : '2') : (color ? '6' : '5');
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", kind, cols, rows, written_maxval(maxval));
  start_image(writer, header, length, plain, color ? 3 : 1, maxval, rows);
}

void pnm_writepaminit(PnmWriter& writer, int cols, int rows, std::uint32_t maxval, int depth, const char* tupltype) {
  char header[128];
  const int length =
      std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", cols,
                    rows, depth, written_maxval(maxval), tupltype);
  start_image(writer, header, length, false, depth, maxval, rows);
}

void pnm_writerow(PnmWriter& writer, const std::uint8_t* const* channels, int cols, std::uint32_t pixmin) {
  write_row(writer, channels, cols, pixmin);
}

void pnm_writerow(PnmWriter& writer, const std::uint16_t* const* channels, int cols, std::uint32_t pixmin) {
  write_row(writer, channels, cols, pixmin);
}

std::size_t pnm_rawrowbytes(int cols, int depth, std::uint32_t maxval) {
  return static_cast<std::size_t>(cols) * static_cast<std::size_t>(depth) * (wide_output(maxval) ? 2 : 1);
}

void pnm_packrow(unsigned char* to, const std::uint8_t* const* channels, int cols, int depth, std::uint32_t maxval,
                 std::uint32_t pixmin) {
  pack_raw_row(to, channels, cols, depth, maxval, pixmin);
}

void pnm_packrow(unsigned char* to, const std::uint16_t* const* channels, int cols, int depth, std::uint32_t maxval,
                 std::uint32_t pixmin) {
  pack_raw_row(to, channels, cols, depth, maxval, pixmin);
}

void pnm_writepacked(PnmWriter& writer, const unsigned char* bytes, std::size_t size, int rows) {
  // A block's worth or more goes out from where it is, in pieces of a block at most, after
  // what the block holds; less is gathered in the block, so that small rows still go out in
  // whole blocks.
  if (size < output_block_bytes) {
    put_bytes(writer, bytes, size);
  } else {
    write_block(writer);
    for (std::size_t done = 0; done < size; done += output_block_bytes)
      write_or_fail(writer, bytes + done, size - done < output_block_bytes ? size - done : output_block_bytes);
  }
  writer.rows_left -= rows;
  if (writer.rows_left == 0) flush_or_fail(writer);
}

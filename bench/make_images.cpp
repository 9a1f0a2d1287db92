// Writes the benchmark images: deterministic SGI files, raw or run-length coded. The coded rows
// are stored in table order, channel after channel, or row by row across channels (row 0 of
// each channel, then row 1 of each, ...), as ImageMagick and GraphicsMagick store them.
//
// Usage: make_images DIR [NAME...]   (every image when no name is given)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sgi_builder.hpp"

namespace {

enum class Content { photo, noise, flat };

// How the coded rows follow one another in the file. The row table is indexed channel * ysize +
// row in either order.
enum class Order { channel_after_channel, row_across_channels };

struct ImageSpec {
  const char* name;
  std::uint16_t xsize;
  std::uint16_t ysize;
  std::uint16_t zsize;
  std::uint8_t bpc;
  bool rle;
  Content content;
  std::int32_t pixmin;
  std::int32_t pixmax;
  Order order = Order::channel_after_channel;
};

constexpr ImageSpec images[] = {
    {"raw8_8192x3.sgi", 8192, 8192, 3, 1, false, Content::photo, 0, 255},
    {"rle8_photo_8192x3.sgi", 8192, 8192, 3, 1, true, Content::photo, 0, 255},
    {"rle8_noise_8192x3.sgi", 8192, 8192, 3, 1, true, Content::noise, 0, 255},
    {"rle8_flat_8192x3.sgi", 8192, 8192, 3, 1, true, Content::flat, 0, 255},
    {"raw16_4096x3.sgi", 4096, 4096, 3, 2, false, Content::photo, 0, 65535},
    {"rle16_photo_4096x3.sgi", 4096, 4096, 3, 2, true, Content::photo, 0, 65535},
    {"rle8_photo_8192x1.sgi", 8192, 8192, 1, 1, true, Content::photo, 0, 255},
    {"rle8_photo_256x3.sgi", 256, 256, 3, 1, true, Content::photo, 0, 255},
    {"rle8_rows_4096x3.sgi", 4096, 4096, 3, 1, true, Content::photo, 0, 255, Order::row_across_channels},
    {"raw8_2048x3.sgi", 2048, 2048, 3, 1, false, Content::photo, 0, 255},
    {"rle8_photo_2048x3.sgi", 2048, 2048, 3, 1, true, Content::photo, 0, 255},
};

constexpr std::uint8_t max_run = 127;

// xorshift64: the same sequence on every machine.
std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// One sample in pixmin..pixmax. Photo: a gradient per channel, each running another way,
// with a step of noise on a quarter of the samples. Flat: 512 x 512 blocks of one value.
std::uint16_t sample_at(const ImageSpec& image, std::uint32_t x, std::uint32_t y, std::uint32_t c,
                        std::uint64_t& state) {
  const auto low = static_cast<std::uint32_t>(image.pixmin);
  const std::uint32_t range = static_cast<std::uint32_t>(image.pixmax) - low;
  const std::uint64_t r = next_random(state);
  std::uint32_t value = 0;
  switch (image.content) {
    case Content::noise:
      value = static_cast<std::uint32_t>(r % (range + 1));
      break;
    case Content::flat: {
      std::uint64_t block = ((std::uint64_t{x / 512} * 131 + y / 512) * 7 + c) | 0x9E3779B900000000u;
      value = static_cast<std::uint32_t>(next_random(block) % (range + 1));
      break;
    }
    case Content::photo: {
      const std::uint64_t along = c == 0 ? x + y : c == 1 ? x : std::uint64_t{image.ysize} - 1 - y;
      const std::uint64_t span = c == 0 ? std::uint64_t{image.xsize} + image.ysize : c == 1 ? image.xsize : image.ysize;
      value = static_cast<std::uint32_t>(along * range / span);
      const std::uint32_t step = range / 255;
      if ((r & 7) == 0 && value + step <= range) value += step;
      if ((r & 7) == 1 && value >= step) value -= step;
      break;
    }
  }
  return static_cast<std::uint16_t>(low + value);
}

// Replicate runs for three or more equal samples, literal runs between them, a 0 at the end.
void encode_row(const std::vector<std::uint16_t>& row, std::uint8_t bpc, std::vector<std::uint8_t>& out) {
  const std::size_t n = row.size();
  const auto same_run = [&](std::size_t at) {
    std::size_t end = at + 1;
    while (end < n && end - at < max_run && row[end] == row[at]) ++end;
    return end - at;
  };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = same_run(i);
    if (run >= 3) {
      append_element(out, static_cast<std::uint16_t>(run), bpc);
      append_element(out, row[i], bpc);
      i += run;
      continue;
    }
    std::size_t end = i + run;
    while (end < n && end - i < max_run && same_run(end) < 3) ++end;
    append_element(out, static_cast<std::uint16_t>(0x80 | (end - i)), bpc);
    for (std::size_t k = i; k < end; ++k) append_element(out, row[k], bpc);
    i = end;
  }
  append_element(out, 0, bpc);
}

void write_or_die(std::FILE* out, const std::vector<std::uint8_t>& bytes, const std::string& path) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void write_image(const ImageSpec& image, const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "make_images: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  const SgiFields fields{.storage = image.rle,
                         .bpc = image.bpc,
                         .xsize = image.xsize,
                         .ysize = image.ysize,
                         .zsize = image.zsize,
                         .pixmin = image.pixmin,
                         .pixmax = image.pixmax,
                         .name = image.name};
  write_or_die(out, sgi_header(fields), path);
  const std::uint32_t entries = std::uint32_t{image.ysize} * image.zsize;
  // Indexed by table entry, channel * ysize + row, whatever the order the rows are written in.
  std::vector<std::uint32_t> offsets(entries);
  std::vector<std::uint32_t> lengths(entries);
  std::uint32_t position = 512 + 8 * entries;
  if (image.rle) write_or_die(out, std::vector<std::uint8_t>(8 * std::size_t{entries}, 0), path);

  // Raw samples are always stored channel after channel.
  const bool across = image.rle && image.order == Order::row_across_channels;
  std::uint64_t state = 0x2545F4914F6CDD1Du;
  std::vector<std::uint16_t> row(image.xsize);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint32_t c = across ? i % image.zsize : i / image.ysize;
    const std::uint32_t y = across ? i / image.zsize : i % image.ysize;
    for (std::uint32_t x = 0; x < image.xsize; ++x) row[x] = sample_at(image, x, y, c, state);
    bytes.clear();
    if (image.rle) {
      encode_row(row, image.bpc, bytes);
      offsets[c * image.ysize + y] = position;
      lengths[c * image.ysize + y] = static_cast<std::uint32_t>(bytes.size());
      position += static_cast<std::uint32_t>(bytes.size());
    } else {
      for (const std::uint16_t value : row) append_element(bytes, value, image.bpc);
    }
    write_or_die(out, bytes, path);
  }
  if (image.rle) {
    std::vector<std::uint8_t> table;
    for (const std::uint32_t offset : offsets) append_be32(table, offset);
    for (const std::uint32_t length : lengths) append_be32(table, length);
    if (std::fseek(out, 512, SEEK_SET) != 0) {
      std::fprintf(stderr, "make_images: cannot seek in %s\n", path.c_str());
      std::exit(1);
    }
    write_or_die(out, table, path);
  }
  if (std::fclose(out) != 0) {
    std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_images DIR [NAME...]\n");
    return 1;
  }
  const std::string dir = argv[1];
  for (const ImageSpec& image : images) {
    bool wanted = argc == 2;
    for (int i = 2; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], image.name) == 0;
    if (wanted) write_image(image, dir + "/" + image.name);
  }
  return 0;
}

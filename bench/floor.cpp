// The least work a conversion of one SGI file can do in this design, for comparison: read
// the whole file in large blocks, fill one block per loaded row (three channels at most, or
// one) holding its samples at their stored width, xsize * bpc bytes, and write as many bytes
// as the anymap would take.
//
// Usage: floor FILE > /dev/null
#include <cstdlib>
#include <cstring>

#include "bench/floor.hpp"

int main(int argc, char** argv) {
  using namespace floor_run;
  const Image image = read_whole_file("floor", argc, argv);
  const std::uint32_t channels = image.zsize >= 3 ? 3 : 1;
  const std::size_t row_count = std::size_t{channels} * image.ysize;
  const std::size_t row_bytes = std::size_t{image.xsize} * image.bpc;
  auto** const rows = static_cast<unsigned char**>(std::malloc(row_count * sizeof(unsigned char*) + 1));
  if (rows == nullptr) die("floor", "out of memory for", argv[1]);
  unsigned char mark = 0;
  for (std::size_t i = 0; i < row_count; ++i) {
    rows[i] = static_cast<unsigned char*>(std::malloc(row_bytes + 1));
    if (rows[i] == nullptr) die("floor", "out of memory for", argv[1]);
    std::memset(rows[i], static_cast<int>(i & 0xFF), row_bytes);
    mark = static_cast<unsigned char>(mark ^ rows[i][row_bytes / 2]);
  }
  write_anymap_bytes("floor", image, mark, argv[1]);
  return 0;
}

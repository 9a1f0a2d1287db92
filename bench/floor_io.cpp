// The I/O alone of a conversion of one SGI file, for comparison: read the whole file in large
// blocks and write as many bytes as the anymap would take, as bench/floor.cpp does, but hold
// no rows in memory at all. What a conversion takes beyond this is the work on the samples
// and the memory that holds them.
//
// Usage: floor_io FILE > /dev/null
#include "bench/floor.hpp"

int main(int argc, char** argv) {
  using namespace floor_run;
  write_anymap_bytes("floor_io", read_whole_file("floor_io", argc, argv), 0, argv[1]);
  return 0;
}

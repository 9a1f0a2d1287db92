// Recording malloc and free for the length of one run (see run_heap.hpp).
#include "fuzz/run_heap.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "support/platform.hpp"

#if SGI2ANYMAP_WINDOWS
// Not linked with --wrap there (fuzz/CMakeLists.txt): the replay runs a few thousand inputs
// and keeps the blocks they abandon.
void start_run_blocks() {}
void release_run_blocks() {}
#else

extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* block);
void* __wrap_malloc(std::size_t size);
void __wrap_free(void* block);
}

namespace {

// Only the fuzzing thread records; a sanitizer's or libFuzzer's own thread never does.
thread_local bool recording = false;
// The vector's own storage comes from operator new, which --wrap does not reach; the flag
// keeps it out of the record all the same, should an allocator route it through malloc.
thread_local bool inside_record = false;
thread_local std::vector<void*> blocks;

}  // namespace

void* __wrap_malloc(std::size_t size) {
  void* const block = __real_malloc(size);
  if (recording && !inside_record && block != nullptr) {
    inside_record = true;
    blocks.push_back(block);
    inside_record = false;
  }
  return block;
}

void __wrap_free(void* block) {
  if (recording && !inside_record && block != nullptr) {
    // A run frees only its scratch blocks and its pixel row, among the last it took: from the
    // end they are found at once.
    const auto found = std::find(blocks.rbegin(), blocks.rend(), block);
    if (found != blocks.rend()) blocks.erase(std::next(found).base());
  }
  __real_free(block);
}

void start_run_blocks() {
  blocks.clear();
  recording = true;
}

void release_run_blocks() {
  recording = false;
  for (void* const block : blocks) __real_free(block);
  blocks.clear();
}

#endif

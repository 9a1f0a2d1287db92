// The blocks one conversion run obtains from malloc, so that a fuzz target can give them back.
//
// The converter keeps its header, row table and planes until the process ends, and a run that
// ends through a thrown FatalError abandons whatever it held. Over millions of runs in one
// process that would grow without bound, so the fuzz targets link with
// -Wl,--wrap=malloc,--wrap=free: every malloc and free of the statically linked converter
// passes through run_heap.cpp, which records the blocks obtained between
// start_run_blocks and release_run_blocks on the calling thread.
#pragma once

// Starts recording the blocks that this thread obtains with malloc.
void start_run_blocks();

// Stops recording and frees every recorded block that the run did not free itself.
void release_run_blocks();

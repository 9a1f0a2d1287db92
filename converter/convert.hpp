// One conversion, from the SGI header on `in` to the anymap on standard output.
#pragma once

#include <cstdint>
#include <cstdio>

// Header, sample range and channel checks, row table, planes, anymap. `selected_channel` is
// -1 for none; keep_alpha and full_range (sgi/header.hpp) are read, keep_alpha never set
// together with a selected channel. Every fault ends the run through pm_error; the caller
// closes `in`.
void convert(std::FILE* in, std::int32_t selected_channel);

// One conversion, from the SGI header on `in` to the anymap on `out`.
#pragma once

#include <cstdio>

#include "sgi/header.hpp"

// Header, sample range and channel checks, row table, then the image by bands, as `options`
// ask (options.alpha is never set together with a selected channel). Every fault
// ends the run through pm_error; the caller closes `in` and finishes `out`. Returns the exit
// status the run ends with: 0, or under options.partial 2 for an image that its file could
// not supply whole.
int convert(std::FILE* in, std::FILE* out, const ConversionOptions& options);

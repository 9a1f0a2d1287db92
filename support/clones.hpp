// Functions worth a second, AVX2 copy: SGI2ANYMAP_CLONES gives them one where the loader can
// pick the copy that the processor runs (x86-64 ELF with ifunc, as glibc has, under GCC or
// clang). Elsewhere it is empty, and the same loops compile as plain code.
#pragma once

#include <cstddef>  // defines __GLIBC__ on glibc

#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__))
#define SGI2ANYMAP_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define SGI2ANYMAP_CLONES
#endif

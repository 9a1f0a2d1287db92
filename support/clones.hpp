// Functions worth a second, AVX2 copy: SGI2ANYMAP_CLONES gives them one where the loader can
// pick the copy that the processor runs (x86-64 ELF with ifunc, as glibc has, under GCC or
// clang). Elsewhere it is empty, and the same loops compile as plain code; so under
// ThreadSanitizer too, whose checks in the loader's choosing run before it is set up.
#pragma once

#include <cstddef>  // defines __GLIBC__ on glibc

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SGI2ANYMAP_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SGI2ANYMAP_THREAD_SANITIZER 1
#endif

#if defined(__x86_64__) && defined(__ELF__) && defined(__GLIBC__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(SGI2ANYMAP_THREAD_SANITIZER)
#define SGI2ANYMAP_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define SGI2ANYMAP_CLONES
#endif

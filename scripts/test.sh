#!/usr/bin/env bash
# Builds and runs every test: the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# the unit, CLI and replay tests under ThreadSanitizer (the helper threads of large images, and of
# every image in the fuzz targets' build), again in the plain optimised build (with the valgrind,
# conformance and package tests), then each fuzz target for a bounded time while the cross, clang
# and emulated builds are tested.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/deps.sh

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSGI2ANYMAP_SANITIZE=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure --label-exclude 'valgrind|package'

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSGI2ANYMAP_TSAN=ON
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:exitcode=66:allocator_may_return_null=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --label-regex 'unit|cli|replay'

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

# The fuzz targets run one process each: the cross builds (aarch64, big-endian s390x) under
# qemu-user, the clang build and the optimised build on a processor without AVX2 take the cores
# left free (scripts/cross_test.sh).
scripts/cross_test.sh build &
cross=$!
fuzz=0
scripts/fuzz_ci.sh || fuzz=$?
wait "$cross"
exit "$fuzz"

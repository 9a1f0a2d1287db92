#!/bin/sh
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs each for a bounded time. Any crash, sanitizer report, timeout or out-of-memory fails.
#
#   FUZZ_SECONDS   seconds per target (120)
#   FUZZ_BUILD     build folder (build-asan-fuzz in the repository)
#   FUZZ_JOBS      parallel fuzzing processes per target (1)
#   FUZZ_TSAN      1: ThreadSanitizer in place of the other two (build folder build-tsan-fuzz)
#
# Needs clang++ and the clang runtime libraries; installs nothing.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
sanitizer=-DSGI2ANYMAP_SANITIZE=ON
build=${FUZZ_BUILD:-$root/build-asan-fuzz}
if [ "${FUZZ_TSAN:-0}" = 1 ]; then
  sanitizer=-DSGI2ANYMAP_TSAN=ON
  build=${FUZZ_BUILD:-$root/build-tsan-fuzz}
fi
seconds=${FUZZ_SECONDS:-120}
jobs=${FUZZ_JOBS:-1}

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz_ci: clang++ not found" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSGI2ANYMAP_FUZZ=ON "$sanitizer" -DSGI2ANYMAP_TESTS=OFF >/dev/null
cmake --build "$build" --target convert_fuzzer rle_fuzzer -j "$(nproc)"

export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1

work=$build/fuzz-run
rm -rf "$work"
mkdir -p "$work/artifacts" "$work/convert" "$work/rle" "$work/convert-seeds"

# The convert target takes an input's last byte as options: each sample file is offered
# whole with options 0 (no channel) and 1 (channel 0).
for file in "$root"/tests/cases/real/* "$root"/tests/cases/bad/*; do
  [ -f "$file" ] || continue
  name=$(basename "$file")
  { cat "$file"; printf '\000'; } >"$work/convert-seeds/$name.0"
  { cat "$file"; printf '\001'; } >"$work/convert-seeds/$name.1"
done

status=0
# run TARGET OPTION...: $jobs fuzzing processes of their own on one corpus, rather than
# libFuzzer's -jobs, whose driver threads ThreadSanitizer reports against each other.
run() {
  target=$1
  shift
  echo "fuzz_ci: $target for ${seconds}s, $jobs processes" >&2
  pids=
  job=1
  while [ "$job" -le "$jobs" ]; do
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" >"$work/$target.$job.log" 2>&1 &
    pids="$pids $!"
    job=$((job + 1))
  done
  for pid in $pids; do
    wait "$pid" || status=1
  done
  # The runs of all the processes, from their final figures.
  cat "$work/$target".*.log | grep -E '^stat::number_of_executed_units' |
    awk -v target="$target" '{ runs += $2 } END { print "fuzz_ci: " target ": " runs " runs" }' >&2 || true
}

cd "$work"
run convert_fuzzer -max_len=65536 "$work/convert" "$work/convert-seeds" "$root/fuzz/corpus/convert"
run rle_fuzzer -max_len=8192 "$work/rle" "$root/fuzz/corpus/rle"

if ls "$work/artifacts"/* >/dev/null 2>&1; then
  echo "fuzz_ci: findings:" >&2
  ls -l "$work/artifacts" >&2
  status=1
fi
[ "$status" -eq 0 ] || { echo "fuzz_ci: FAILED (logs in $work)" >&2; exit 1; }
echo "fuzz_ci: no findings" >&2

#!/usr/bin/env bash
# Sets sgi2anymap against an earlier build of it, paired run by run: for every benchmark image,
# by name, with the input through a pipe (cat FILE | sgi2anymap) and with the output through one
# (sgi2anymap FILE | cat), in four machine states: CPUS (default 5-8), one processor (the first
# of CPUS), transparent huge pages off for both builds (bench/no_thp), and after 3 s idle before
# each run (pipes only, on four of the images, IDLE_RUNS pairs). Each pair runs the two builds
# one after the other, in an order turned every pair, after a warm-up run of each; a figure is
# the median over the pairs of ours over the earlier build's, t for the wall time and c for the
# CPU (user + system of the whole pipeline, cat's included in both).
#
# Usage: bench/against.sh EARLIER_BUILD_DIR [BUILD_DIR]
#   BUILD_DIR (default build-bench) as for bench/run.sh, which makes the images in it.
# Environment: RUNS pairs per figure (default 11), IDLE_RUNS (default 5), CPUS, IMAGE_DIR.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
earlier=$(cd "$1" && pwd)/sgi2anymap
build=$(cd "${2:-$here/../build-bench}" && pwd)
ours=$build/sgi2anymap
images=${IMAGE_DIR:-$build/bench-images}
runs=${RUNS:-11}
cpus=${CPUS:-5-8}
names="raw8_8192x3 rle8_photo_8192x3 rle8_noise_8192x3 rle8_flat_8192x3 raw16_4096x3 rle16_photo_4096x3 \
rle8_rows_4096x3 rle8_photo_8192x1 rle8_photo_256x3"

# pairs PAIRS CPUS IDLE_SECONDS COMMAND_OURS COMMAND_EARLIER: prints "t RATIO c RATIO". Each
# run is timed as bench/interleave.py times it.
pairs() {
  taskset -c "$2" python3 - "$here" "$1" "$3" "$4" "$5" <<'EOF'
import statistics, sys
sys.path.insert(0, sys.argv[1])
from interleave import timed
pairs, idle, commands = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:6]
for command in commands:
    timed(command)
taken = [[], []]
for i in range(pairs):
    for k in ((0, 1) if i % 2 == 0 else (1, 0)):
        wall, user, system = timed(commands[k], idle)
        taken[k].append((wall, user + system))
ratio = lambda j: statistics.median(a[j] / b[j] if b[j] > 0 else 1.0 for a, b in zip(*taken))
print(f"t {ratio(0):.2f} c {ratio(1):.2f}")
EOF
}

for tool in "$ours" "$earlier" "$build/bench/no_thp"; do
  [[ -x $tool ]] || { echo "against.sh: $tool missing: build $build with -DSGI2ANYMAP_BENCH=ON" >&2; exit 1; }
done
printf '%-7s %-20s %-13s %-13s %s\n' state image "by name" "input piped" "output piped"
for state in normal one no_thp; do
  on=$cpus wrap=
  [[ $state == one ]] && on=${cpus%%[-,]*}
  [[ $state == no_thp ]] && wrap="$build/bench/no_thp "
  for name in $names; do
    file=$images/$name.sgi
    printf '%-7s %-20s %-13s %-13s %s\n' "$state" "$name" \
      "$(pairs "$runs" "$on" 0 "$wrap$ours -quiet $file" "$wrap$earlier -quiet $file")" \
      "$(pairs "$runs" "$on" 0 "cat $file | $wrap$ours -quiet" "cat $file | $wrap$earlier -quiet")" \
      "$(pairs "$runs" "$on" 0 "$wrap$ours -quiet $file | cat" "$wrap$earlier -quiet $file | cat")"
  done
done
for name in raw8_8192x3 rle8_photo_8192x3 raw16_4096x3 rle8_rows_4096x3; do
  file=$images/$name.sgi
  printf '%-7s %-20s %-13s %-13s %s\n' idle "$name" - \
    "$(pairs "${IDLE_RUNS:-5}" "$cpus" 3 "cat $file | $ours -quiet" "cat $file | $earlier -quiet")" \
    "$(pairs "${IDLE_RUNS:-5}" "$cpus" 3 "$ours -quiet $file | cat" "$earlier -quiet $file | cat")"
done

#!/usr/bin/env bash
# Times many files in one run: sgi2anymap -outdir (at its default job count and at the counts
# of JOBS) against GraphicsMagick's and ImageMagick's mogrify, a Pillow loop in one Python
# process and the README's find | xargs -P recipe (one sgi2anymap per file, output beside the
# input), on two folders: 2,000 RGB RLE images of 64 x 64 (small) and 20 RGB RLE images of
# 8192 x 8192 (large). Every command writes into a folder of its own, emptied before each run
# (hyperfine's --prepare, outside the time).
#
# Paired and interleaved: each round is one hyperfine run over every command of the folder, in
# an order turned by one from the round before, RUNS timed runs each after the warm-up runs; a
# tool's time is the mean of all its runs, and ours against gm mogrify (and against the
# recipe) is the median over the rounds of the ratio of the two means within a round. The
# peak is the largest resident size of any one process of a command (GNU time's %M), in MiB.
#
# Usage: bench/batch.sh [BUILD_DIR]
#   BUILD_DIR (default build-bench) is configured with -DSGI2ANYMAP_BENCH=ON and built; the
#   large image is made with its bench/make_images.
# Environment: ROUNDS (default 5) and RUNS (default 3) for the small folder, LARGE_ROUNDS
#   (default 3) and LARGE_RUNS (default 1) for the large one, each after WARMUP warm-up runs
#   (default 1; a peer takes about a minute a run on the large folder); JOBS the job counts
#   timed beside the default (default "1 4 8"); SETS the folders (default "small large");
#   PEERS=0 times ours and the recipe alone; CPUS a taskset list to run everything on (default: all);
#   WORK the folder for the images and outputs (default BUILD_DIR/batch-bench; the large
#   folder takes 2.7 GB and one tool's outputs 3.8 GB more, which a tmpfs holds in memory);
#   DATA the data file (default docs/batch.dat: tool, files, mean
#   seconds, peak MiB, tab-separated; DATA= writes none).
# Needs hyperfine, GNU time, python3 with Pillow, graphicsmagick, imagemagick (Debian packages
# hyperfine time python3-pil graphicsmagick imagemagick).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
program=$build/sgi2anymap
work=${WORK:-$build/batch-bench}
rounds=${ROUNDS:-5} runs=${RUNS:-3}
large_rounds=${LARGE_ROUNDS:-3} large_runs=${LARGE_RUNS:-1} warmup=${WARMUP:-1}
jobs_list=${JOBS:-1 4 8}
sets=${SETS:-small large}
peers=${PEERS:-1}
data=${DATA-$here/../docs/batch.dat}
python=/usr/bin/python3
run=()
[[ -n ${CPUS:-} ]] && run=(taskset -c "$CPUS")

for tool in hyperfine /usr/bin/time $python gm mogrify; do
  command -v "$tool" >/dev/null ||
    { echo "batch.sh: $tool missing (apt-get install hyperfine time python3-pil graphicsmagick imagemagick)" >&2; exit 1; }
done
[[ -x $program && -x $build/bench/make_images ]] ||
  { echo "batch.sh: build $build with -DSGI2ANYMAP_BENCH=ON first" >&2; exit 1; }
# The recipe finds the program by name.
PATH=$build:$PATH
export PATH
. "$here/../tests/package/expect.sh"
recipe=$(readme_recipe "$here/..")

mkdir -p "$work"
# The small folder: 20 pictures of ImageMagick's plasma, RLE, 8 bits, each copied 100 times.
if [[ ! -f $work/small/img1999.sgi ]]; then
  rm -rf "$work/small" && mkdir -p "$work/small"
  for i in $(seq 0 19); do
    convert -size 64x64 -seed "$i" plasma:fractal -depth 8 -type TrueColor -compress RLE "$work/small/seed$i.sgi"
  done
  for i in $(seq 0 1999); do cp "$work/small/seed$((i % 20)).sgi" "$work/small/img$i.sgi"; done
  rm "$work/small"/seed*.sgi
fi
if [[ ! -f $work/large/photo20.sgi ]]; then
  rm -rf "$work/large" && mkdir -p "$work/large"
  "$build/bench/make_images" "$work/large" rle8_photo_8192x3.sgi
  for i in $(seq -w 1 20); do cp "$work/large/rle8_photo_8192x3.sgi" "$work/large/photo$i.sgi"; done
  rm "$work/large/rle8_photo_8192x3.sgi"
fi
report=$("$program" -verbose "$work/small/img0.sgi" 2>&1 >/dev/null)
[[ $report == *"compression: 1 = RLE"* ]] || { echo "batch.sh: the small images are not RLE" >&2; exit 1; }

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
out=$work/out
[[ -z $data ]] || : >"$results/data"

# bench_set SET ROUNDS RUNS: times every command on the folder SET.
bench_set() {
  local set=$1 set_rounds=$2 set_runs=$3 inputs=$work/$1 count
  count=$(find "$inputs" -name '*.sgi' | wc -l)
  local labels=() commands=() prepares=()
  add() {
    labels+=("$1")
    commands+=("$2")
    # Every output of the folder goes before each run, so that only one tool's take room.
    prepares+=("rm -rf '$out' && find '$inputs' -name '*.pnm' -delete && mkdir -p '$out/$1'")
  }
  # Each runs in the folder, on the names of its files.
  local here_in="cd '$inputs' &&"
  add ours "$here_in sgi2anymap -quiet -outdir '$out/ours' *.sgi"
  for jobs in $jobs_list; do
    add "ours-j$jobs" "$here_in sgi2anymap -quiet -jobs $jobs -outdir '$out/ours-j$jobs' *.sgi"
  done
  add recipe "$here_in $recipe"
  if [[ $peers != 0 ]]; then
    add gm "$here_in gm mogrify -output-directory '$out/gm' -format ppm *.sgi"
    add mogrify "$here_in mogrify -path '$out/mogrify' -format ppm *.sgi"
    add pillow "$here_in $python -c 'import sys, os
from PIL import Image
for name in sys.argv[2:]:
    Image.open(name).save(os.path.join(sys.argv[1], name[:-4] + \".ppm\"))' '$out/pillow' *.sgi"
  fi
  local n=${#labels[@]} round i k
  for ((round = 0; round < set_rounds; ++round)); do
    local arguments=()
    for ((k = 0; k < n; ++k)); do
      i=$(((k + round) % n))
      arguments+=(--prepare "${prepares[$i]}" -n "${labels[$i]}" "${commands[$i]}")
    done
    "${run[@]}" hyperfine --style none --output=null --shell=sh --warmup "$warmup" --runs "$set_runs" \
      --export-json "$results/$set.$round.json" "${arguments[@]}" >/dev/null
  done
  # Peaks, once each, outside the times.
  for ((i = 0; i < n; ++i)); do
    sh -c "${prepares[$i]}"
    "${run[@]}" /usr/bin/time -f %M -o "$results/$set.${labels[$i]}.rss" sh -c "${commands[$i]}" >/dev/null 2>&1
  done
  rm -rf "$out"
  find "$inputs" -name '*.pnm' -delete
  $python - "$results" "$set" "$count" "$set_rounds" "$jobs_list" "${data:+$results/data}" <<'EOF'
import json, statistics, sys
results, name, count, rounds, jobs, data = sys.argv[1:7]
names = {"ours": "sgi2anymap -outdir", "recipe": "README find | xargs -P recipe", "gm": "gm mogrify",
         "mogrify": "mogrify (ImageMagick)", "pillow": "Pillow loop"}
for j in jobs.split():
    names[f"ours-j{j}"] = f"sgi2anymap -outdir -jobs {j}"
times, means = {}, []
for r in range(int(rounds)):
    round_means = {}
    for result in json.load(open(f"{results}/{name}.{r}.json"))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
        round_means[result["command"]] = result["mean"]
    means.append(round_means)
def peak(label):
    try:
        return int(open(f"{results}/{name}.{label}.rss").read().split()[-1]) / 1024
    except (OSError, ValueError, IndexError):
        return float("nan")
print(f"{name}: {count} files, {rounds} rounds")
print(f"  {'tool':34} {'mean s':>8} {'min s':>8} {'peak MiB':>9}")
for label, taken in times.items():
    print(f"  {names[label]:34} {statistics.mean(taken):8.3f} {min(taken):8.3f} {peak(label):9.1f}")
    if data:
        with open(data, "a") as f:
            f.write(f"{names[label]}\t{count}\t{statistics.mean(taken):.4f}\t{peak(label):.1f}\n")
for other in ("gm", "recipe"):
    ratios = [m["ours"] / m[other] for m in means if other in m]
    if ratios:
        print(f"  ours / {names[other]}, paired by round: median {statistics.median(ratios):.3f}"
              f" (rounds {min(ratios):.3f} to {max(ratios):.3f})")
EOF
}

echo "machine: $(nproc) processors${CPUS:+, taskset -c $CPUS}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for set in $sets; do
  case $set in
    small) bench_set small "$rounds" "$runs" ;;
    large) bench_set large "$large_rounds" "$large_runs" ;;
    *) echo "batch.sh: no folder $set" >&2; exit 1 ;;
  esac
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ -n $data ]]; then
  { printf 'tool\tfiles\tmean_seconds\tpeak_mib\n'; cat "$results/data"; } >"$data"
  echo "data: $data"
fi

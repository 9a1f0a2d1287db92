#!/usr/bin/env bash
# Times sgi2anymap on the benchmark images against the floor (bench/floor.cpp), a plain copy
# of the file and, where installed, Pillow, ImageMagick and GraphicsMagick; then counts its
# instructions per output byte under callgrind.
#
# Usage: bench/run.sh [BUILD_DIR]
#   BUILD_DIR (default build-bench) is configured with -DSGI2ANYMAP_BENCH=ON and built; the
#   images are made there, in bench-images/ (or IMAGE_DIR), on first use.
# Environment: RUNS timed runs per command (default 7, after 2 warm-up runs), PEER_RUNS for
#   the other tools (default 5, after 1), CPUS the cores to run on (taskset list, default
#   0-3), IMAGES the image names (default all but the 2048x2048 ones), PEERS=0 skips the
#   other tools, CALLGRIND=0 skips the instruction counts.
# Needs hyperfine, GNU time, python3 (for the table) and valgrind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
ours=$build/sgi2anymap
floor=$build/bench/floor
images=${IMAGE_DIR:-$build/bench-images}
runs=${RUNS:-7}
peer_runs=${PEER_RUNS:-5}
cpus=${CPUS:-0-3}
names=${IMAGES:-raw8_8192x3.sgi rle8_photo_8192x3.sgi rle8_noise_8192x3.sgi rle8_flat_8192x3.sgi \
raw16_4096x3.sgi rle16_photo_4096x3.sgi rle8_photo_8192x1.sgi rle8_photo_256x3.sgi}
python=/usr/bin/python3

for tool in "$ours" "$floor" "$build/bench/make_images"; do
  [[ -x $tool ]] || { echo "run.sh: $tool missing: build $build with -DSGI2ANYMAP_BENCH=ON" >&2; exit 1; }
done
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
mkdir -p "$images"
for name in $names raw8_2048x3.sgi rle8_photo_2048x3.sgi; do
  [[ -e $images/$name ]] || "$build/bench/make_images" "$images" "$name"
done

# Which peers are there. /usr/local/bin/convert may be a stand-in, so the Debian path is used.
peers=()
if [[ ${PEERS:-1} != 0 ]]; then
  if [[ -x $python ]] && $python -c 'import PIL' 2>/dev/null; then peers+=(pillow); fi
  if [[ -x /usr/bin/convert ]] && /usr/bin/convert -version 2>/dev/null | grep -q ImageMagick; then
    peers+=(imagemagick)
  fi
  if command -v gm >/dev/null && gm version 2>/dev/null | grep -q GraphicsMagick; then peers+=(graphicsmagick); fi
fi

peer_command() {
  case $1 in
    pillow) echo "$python -c 'import sys; from PIL import Image; sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())' $2" ;;
    imagemagick) echo "/usr/bin/convert $2 ppm:-" ;;
    graphicsmagick) echo "gm convert $2 ppm:-" ;;
  esac
}

# time_it LABEL RUNS WARMUP SHELL COMMAND: hyperfine's JSON in $results/LABEL.json. SHELL is
# "none" for a command run directly, else the shell that runs a pipeline. Fails when the
# command does.
time_it() {
  local shell_option=(--shell=none)
  [[ $4 == none ]] || shell_option=(--shell="$4")
  taskset -c "$cpus" hyperfine --style none --output=null --warmup "$3" --runs "$2" "${shell_option[@]}" \
    --export-json "$results/$1.json" "$5" >/dev/null 2>"$results/$1.log"
}

for name in $names; do
  file=$images/$name
  echo "timing $name" >&2
  time_it "$name.ours" "$runs" 2 none "$ours $file" &&
    time_it "$name.ours_pipe" "$runs" 2 sh "$ours $file | cat > /dev/null" &&
    time_it "$name.floor" "$runs" 2 none "$floor $file" &&
    time_it "$name.floor_pipe" "$runs" 2 sh "$floor $file | cat > /dev/null" &&
    time_it "$name.copy" "$runs" 2 none "cat $file" || {
    echo "run.sh: a command failed on $name:" >&2
    cat "$results/$name".*.log >&2
    exit 1
  }
  # A tool that cannot read the file gets "-" in the table.
  for peer in "${peers[@]}"; do
    time_it "$name.$peer" "$peer_runs" 1 sh "$(peer_command "$peer" "$file") > /dev/null" || rm -f "$results/$name.$peer.json"
  done
  taskset -c "$cpus" /usr/bin/time -f %M -o "$results/$name.rss" "$ours" "$file" >/dev/null 2>/dev/null
  "$ours" "$file" 2>/dev/null | wc -c >"$results/$name.bytes"
done

$python - "$results" "$images" "${peers[*]}" $names <<'EOF'
import json, os, struct, sys

results, images, peers, names = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4:]
short = {"pillow": "Pil", "imagemagick": "IM", "graphicsmagick": "GM"}

def timing(label):
    with open(os.path.join(results, label + ".json")) as f:
        r = json.load(f)["results"][0]
    return r["median"], r["user"] + r["system"]

head = ["file", "MB out", "ours ms", "cpu ms", "|cat ms", "floor", "fl|cat", "copy",
        "/floor", "|/fl|", "/copy"] + ["/" + short[p] for p in peers] + ["peak MiB", "limit"]
rows = []
for name in names:
    ours, cpu = timing(name + ".ours")
    pipe, _ = timing(name + ".ours_pipe")
    floor, _ = timing(name + ".floor")
    floor_pipe, _ = timing(name + ".floor_pipe")
    copy, _ = timing(name + ".copy")
    out = int(open(os.path.join(results, name + ".bytes")).read())
    rss = int(open(os.path.join(results, name + ".rss")).read().split()[-1]) / 1024
    with open(os.path.join(images, name), "rb") as f:
        xsize, ysize, zsize = struct.unpack(">HHH", f.read(12)[6:12])
    limit = 2 * xsize * ysize * (3 if zsize >= 3 else 1) / 2**20 + 8
    row = [name, f"{out / 1e6:.1f}", f"{ours * 1e3:.1f}", f"{cpu * 1e3:.1f}", f"{pipe * 1e3:.1f}",
           f"{floor * 1e3:.1f}", f"{floor_pipe * 1e3:.1f}", f"{copy * 1e3:.1f}",
           f"{ours / floor:.2f}", f"{pipe / floor_pipe:.2f}", f"{ours / copy:.2f}"]
    row += [f"{ours / timing(name + '.' + p)[0]:.3f}" if os.path.exists(os.path.join(results, f"{name}.{p}.json"))
            else "-" for p in peers]
    row += [f"{rss:.1f}", f"{limit:.1f}"]
    rows.append(row)
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
print("times: median wall of the runs; cpu: mean user+system; /X: our median over X's median")
print("(-: X cannot read the file);")
print("|cat: output read through a pipe; limit: 2 bytes per loaded sample + 8 MiB")
EOF

if [[ ${CALLGRIND:-1} != 0 ]]; then
  for name in raw8_2048x3.sgi rle8_photo_2048x3.sgi; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$ours" "$images/$name" >/dev/null 2>"$results/cg.log"
    instructions=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$results/cg.log")
    bytes=$("$ours" "$images/$name" 2>/dev/null | wc -c)
    $python -c "import sys; print(f'callgrind {sys.argv[1]}: {int(sys.argv[2]):,} instructions, {int(sys.argv[2]) / int(sys.argv[3]):.2f} per output byte')" \
      "$name" "$instructions" "$bytes"
  done
fi

#!/usr/bin/env bash
# Times sgi2anymap on the benchmark images against the floor (bench/floor.cpp), the I/O floor
# (bench/floor_io.cpp), a plain copy of the file and an earlier build of sgi2anymap when one is
# given (reading its input by name and through a pipe, as ours does), all taking turns run by run, and against Pillow, ImageMagick, GraphicsMagick and ffmpeg
# where installed (hyperfine); measures the peak memory of each; draws the chart of times and
# peaks (docs/performance.svg), with a panel for a folder of files from docs/batch.dat when the
# batch benchmark has written it; then counts our instructions per output byte under callgrind.
#
# Usage: bench/run.sh [BUILD_DIR [EARLIER_BUILD_DIR]]
#   BUILD_DIR (default build-bench) is configured with -DSGI2ANYMAP_BENCH=ON and built; the
#   images are made there, in bench-images/ (or IMAGE_DIR), on first use. EARLIER_BUILD_DIR
#   holds another build's sgi2anymap (of the commit before a change, say), timed beside ours.
# Environment: RUNS timed runs per command (default 7, after 2 warm-up runs), PEER_RUNS for
#   the other tools (default 5, after 1), CPUS the cores to run on (taskset list, default
#   0-3), IMAGES the image names (default all but the 2048x2048 ones), PEERS=0 skips the
#   other tools (for quick runs: the chart is then drawn only where CHART names it),
#   CALLGRIND=0 skips the instruction counts, CHART the chart's path (default
#   docs/performance.svg, its data beside it in performance.dat; CHART= draws none), BATCH the
#   batch benchmark's figures drawn in it (default docs/batch.dat, where that file exists).
# Machine state, printed at the top of the table:
#   CPUS=0 runs everything on one processor (any taskset list works, CPUS=2 or CPUS=0,2 say).
#   NO_THP=1 runs every timed command of ours and of the earlier build, and their peak
#     measurements, under bench/no_thp.cpp, which disables transparent huge pages for that
#     process (prctl PR_SET_THP_DISABLE) whatever /sys/kernel/mm/transparent_hugepage says; the
#     floors, the copy and the peers run as they are.
#   IDLE=1 sleeps 3 seconds before each timed run (IDLE_SECONDS for bench/interleave.py,
#     hyperfine's --prepare for the peers), outside the times, so that each run starts on a
#     machine that has settled after the one before. It makes a run about 3 s per timed
#     command and round longer.
# Needs hyperfine, GNU time, python3 (for the table), gnuplot and valgrind (Debian packages
# hyperfine time python3 gnuplot-nox valgrind); the peers are Debian's python3-pil, imagemagick,
# graphicsmagick and ffmpeg (installed without recommends).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-bench}" && pwd)
earlier=
[[ -n ${2:-} ]] && earlier=$(cd "$2" && pwd)/sgi2anymap
# The chart that the documents show has the peers in it: without them it is drawn only on request.
if [[ ${PEERS:-1} == 0 ]]; then
  chart=${CHART-}
  [[ -n $chart ]] || echo "run.sh: PEERS=0: no chart drawn (name one with CHART=FILE)" >&2
else
  chart=${CHART-$here/../docs/performance.svg}
fi
batch=${BATCH-$here/../docs/batch.dat}
[[ -f $batch ]] || batch=
ours=$build/sgi2anymap
floor=$build/bench/floor
floor_io=$build/bench/floor_io
images=${IMAGE_DIR:-$build/bench-images}
runs=${RUNS:-7}
peer_runs=${PEER_RUNS:-5}
cpus=${CPUS:-0-3}
names=${IMAGES:-raw8_8192x3.sgi rle8_photo_8192x3.sgi rle8_noise_8192x3.sgi rle8_flat_8192x3.sgi \
raw16_4096x3.sgi rle16_photo_4096x3.sgi rle8_rows_4096x3.sgi rle8_photo_8192x1.sgi rle8_photo_256x3.sgi}
python=/usr/bin/python3

# The machine state. $wrap goes before every timed command of ours and of the earlier build.
wrap=
idle=0
mode="cpus $cpus"
thp=$(sed -n 's/.*\[\(.*\)\].*/\1/p' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)
if [[ ${NO_THP:-0} != 0 ]]; then
  wrap="$build/bench/no_thp "
  mode+=", transparent huge pages off for ours and the earlier build (NO_THP=1; system: ${thp:-none})"
else
  mode+=", transparent huge pages as the system sets them (${thp:-none})"
fi
if [[ ${IDLE:-0} != 0 ]]; then
  idle=3
  mode+=", 3 s idle before each timed run (IDLE=1)"
fi
run_ours="$wrap$ours"
run_earlier=
[[ -z $earlier ]] || run_earlier="$wrap$earlier"

for tool in "$ours" "$floor" "$floor_io" "$build/bench/make_images" $earlier ${wrap:+"$build/bench/no_thp"}; do
  [[ -x $tool ]] || { echo "run.sh: $tool missing: build $build with -DSGI2ANYMAP_BENCH=ON" >&2; exit 1; }
done
for tool in hyperfine /usr/bin/time valgrind ${chart:+gnuplot}; do
  command -v "$tool" >/dev/null ||
    { echo "run.sh: $tool missing (apt-get install hyperfine time gnuplot-nox valgrind)" >&2; exit 1; }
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
  if command -v ffmpeg >/dev/null; then peers+=(ffmpeg); fi
fi

peer_command() {
  case $1 in
    pillow) echo "$python -c 'import sys; from PIL import Image; sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())' $2" ;;
    imagemagick) echo "/usr/bin/convert $2 ppm:-" ;;
    graphicsmagick) echo "gm convert $2 ppm:-" ;;
    ffmpeg) echo "ffmpeg -v error -i $2 -f image2pipe -c:v ppm -" ;;
  esac
}

# time_peer LABEL COMMAND: hyperfine's JSON for a peer's command line in $results/LABEL.json.
# Fails when the command does.
time_peer() {
  local prepare=()
  [[ $idle == 0 ]] || prepare=(--prepare "sleep $idle")
  taskset -c "$cpus" hyperfine --style none --output=null --warmup 1 --runs "$peer_runs" --shell=sh "${prepare[@]}" \
    --export-json "$results/$1.json" "$2" >/dev/null 2>"$results/$1.log"
}

# peak LABEL COMMAND: the command's peak resident memory in KiB, in $results/LABEL.rss.
peak() {
  taskset -c "$cpus" /usr/bin/time -f %M -o "$results/$1.rss" sh -c "$2 > /dev/null 2>&1" || rm -f "$results/$1.rss"
}

for name in $names; do
  file=$images/$name
  echo "timing $name" >&2
  # Ours, the floors, the copy and the earlier build take turns, run by run (bench/interleave.py),
  # so that their ratios hold on a machine whose speed drifts.
  side_by_side=("$name.ours=$run_ours $file" "$name.ours_pipe=$run_ours $file | cat > /dev/null"
    "$name.ours_in=cat $file | $run_ours"
    "$name.floor=$floor $file" "$name.floor_pipe=$floor $file | cat > /dev/null"
    "$name.io=$floor_io $file" "$name.io_pipe=$floor_io $file | cat > /dev/null" "$name.copy=cat $file")
  [[ -z $earlier ]] ||
    side_by_side+=("$name.earlier_pipe=$run_earlier $file | cat > /dev/null" "$name.earlier_in=cat $file | $run_earlier")
  IDLE_SECONDS=$idle taskset -c "$cpus" $python "$here/interleave.py" "$runs" 2 "$results" "${side_by_side[@]}"
  # A tool that cannot read the file gets "-" in the table.
  for peer in "${peers[@]}"; do
    if time_peer "$name.$peer" "$(peer_command "$peer" "$file") > /dev/null"; then
      peak "$name.$peer" "$(peer_command "$peer" "$file")"
    else
      rm -f "$results/$name.$peer.json"
    fi
  done
  peak "$name.ours" "$run_ours $file"
  peak "$name.floor" "$floor $file"
  peak "$name.io" "$floor_io $file"
  [[ -z $earlier ]] || peak "$name.earlier" "$run_earlier $file"
  "$ours" "$file" 2>/dev/null | wc -c >"$results/$name.bytes"
done

$python - "$results" "$images" "${peers[*]}" "$earlier" "$mode" $names <<'EOF'
import json, os, struct, sys

results, images, peers, earlier, mode = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4], sys.argv[5]
names = sys.argv[6:]
short = {"pillow": "Pil", "imagemagick": "IM", "graphicsmagick": "GM", "ffmpeg": "ff"}

def have(label):
    return os.path.exists(os.path.join(results, label + ".json"))

def timing(label):
    with open(os.path.join(results, label + ".json")) as f:
        r = json.load(f)["results"][0]
    return r["median"], r["user"] + r["system"]

def ratio(top, bottom, digits=2):
    # A time at or below the cost of starting sh is 0 once that is taken off: no ratio.
    return f"{top / bottom:.{digits}f}" if bottom > 0 else "-"

def peak(label):
    path = os.path.join(results, label + ".rss")
    return int(open(path).read().split()[-1]) / 1024 if os.path.exists(path) else None

head = ["file", "MB out", "ours ms", "cpu ms", "|cat ms", "cat| ms", "floor", "fl|cat", "io|cat", "copy", "/floor",
        "|/fl|", "|/io|", "cat|/", "/copy"]
head += ["|/earlier|", "cpu/earlier", "cat|/earlier", "cat|cpu/earlier"] if earlier else []
head += ["/" + short[p] for p in peers] + ["peak MiB", "limit"]
rows = []
# The chart's data: per image, the time in ms and the peak in MiB of each tool, "-" for none.
tools = ["ours", "floor", "io"] + (["earlier"] if earlier else []) + peers
titles = {"ours": "sgi2anymap", "floor": "floor", "io": "I/O floor", "earlier": "earlier build", "pillow": "Pillow",
          "imagemagick": "ImageMagick", "graphicsmagick": "GraphicsMagick", "ffmpeg": "ffmpeg"}
chart = [["image"] + [f'"{titles[t]}"' for t in tools] * 2]
for name in names:
    ours, cpu = timing(name + ".ours")
    pipe, pipe_cpu = timing(name + ".ours_pipe")
    piped_in, piped_in_cpu = timing(name + ".ours_in")
    floor, _ = timing(name + ".floor")
    floor_pipe, _ = timing(name + ".floor_pipe")
    io_pipe, _ = timing(name + ".io_pipe")
    copy, _ = timing(name + ".copy")
    out = int(open(os.path.join(results, name + ".bytes")).read())
    with open(os.path.join(images, name), "rb") as f:
        header = f.read(12)
    bpc = header[3]
    xsize, ysize, zsize = struct.unpack(">HHH", header[6:12])
    limit = bpc * xsize * ysize * (3 if zsize >= 3 else 1) / 2**20 + 8
    row = [name, f"{out / 1e6:.1f}", f"{ours * 1e3:.1f}", f"{cpu * 1e3:.1f}", f"{pipe * 1e3:.1f}",
           f"{piped_in * 1e3:.1f}", f"{floor * 1e3:.1f}", f"{floor_pipe * 1e3:.1f}", f"{io_pipe * 1e3:.1f}",
           f"{copy * 1e3:.1f}", ratio(ours, floor), ratio(pipe, floor_pipe), ratio(pipe, io_pipe),
           ratio(piped_in, ours), ratio(ours, copy)]
    if earlier:
        earlier_pipe, earlier_cpu = timing(name + ".earlier_pipe")
        earlier_in, earlier_in_cpu = timing(name + ".earlier_in")
        row += [ratio(pipe, earlier_pipe), ratio(pipe_cpu, earlier_cpu), ratio(piped_in, earlier_in),
                ratio(piped_in_cpu, earlier_in_cpu)]
    row += [ratio(ours, timing(name + '.' + p)[0], 3) if have(f"{name}.{p}") else "-" for p in peers]
    row += [f"{peak(name + '.ours'):.1f}", f"{limit:.1f}"]
    rows.append(row)
    times = {"ours": pipe, "floor": floor_pipe, "io": io_pipe}
    if earlier:
        times["earlier"] = timing(name + ".earlier_pipe")[0]
    times.update({p: timing(f"{name}.{p}")[0] for p in peers if have(f"{name}.{p}")})
    peaks = {t: peak(f"{name}.{t}") for t in tools}
    chart.append([name.removesuffix(".sgi")] + [f"{times[t] * 1e3:.1f}" if t in times else "-" for t in tools]
                 + [f"{peaks[t]:.1f}" if peaks[t] is not None else "-" for t in tools])
widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
print(f"machine: {mode}")
for r in [head] + rows:
    print("  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
print("times: median wall of the runs; cpu: mean user+system; /X: our median over X's median")
print("(-: X cannot read the file, or its time is within the cost of starting sh); |cat: output read")
print("through a pipe; cat|: input given through a pipe (cat FILE | sgi2anymap), and cat|/ its median")
print("over ours by name; io: the I/O floor, which reads and writes as the floor does but holds no rows;")
if earlier:
    print("|/earlier|: our median over the earlier build's, both read through a pipe; cpu/earlier: our mean")
    print("user+system over the earlier build's in the same runs (cat's included in both); cat|/earlier and")
    print("cat|cpu/earlier: the same with the input given through a pipe to both;")
print("limit: 1 byte per loaded 8-bit sample, 2 per 16-bit one, + 8 MiB")
with open(os.path.join(results, "chart.dat"), "w") as f:
    f.write("\n".join(" ".join(r) for r in chart) + "\n")
EOF

# The chart's data is kept beside it, so that it can be drawn again without timing anything.
if [[ -n $chart ]]; then
  mkdir -p "$(dirname "$chart")"
  cp "$results/chart.dat" "${chart%.*}.dat"
  gnuplot -e "data='${chart%.*}.dat'; out='$chart'; batch='$batch'" "$here/chart.gp"
  echo "chart: $chart (data: ${chart%.*}.dat${batch:+, batch: $batch})"
fi

if [[ ${CALLGRIND:-1} != 0 ]]; then
  for name in raw8_2048x3.sgi rle8_photo_2048x3.sgi; do
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$ours" "$images/$name" >/dev/null 2>"$results/cg.log"
    instructions=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$results/cg.log")
    bytes=$("$ours" "$images/$name" 2>/dev/null | wc -c)
    $python -c "import sys; print(f'callgrind {sys.argv[1]}: {int(sys.argv[2]):,} instructions, {int(sys.argv[2]) / int(sys.argv[3]):.2f} per output byte')" \
      "$name" "$instructions" "$bytes"
  done
fi

#!/bin/sh
# Files that claim far more than they hold: headers whose data ends at once, and RLE files
# whose every row is one short coded row, claiming more memory than the process can have.
# Each run must end at once with its one message, exit status 1 and nothing on standard
# output, within a small address space, in under a second and 32 MiB resident. An RLE image
# that fits converts under an address space just above its need, and a whole uncompressed
# file by name in far less than its planes.
#
#   hostile_headers.sh PATH-OF-sgi2anymap
set -u

program=$1
[ -x /usr/bin/time ] || { echo "FAIL: /usr/bin/time not found (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The files are written with tests/support/sgi_file.py.
support=$(cd "$(dirname "$0")/../tests/support" && pwd)

# header STORAGE BPC ZSIZE: dimension 3, xsize and ysize 65535, pixmax 255, then zero bytes
# up to 600 in all.
header() {
  PYTHONPATH=$support python3 -c '
import sys, sgi_file
storage, bpc, zsize = map(int, sys.argv[1:])
header = sgi_file.header(storage=storage, bpc=bpc, xsize=65535, ysize=65535, zsize=zsize)
sys.stdout.buffer.write(header.ljust(600, b"\0"))
' "$@"
}

# rle_file XSIZE YSIZE ZSIZE BPC ELEMENT...: an RLE image, dimension 3 and pixmax 255, whose
# row table points every row at the one coded row of the given elements.
rle_file() {
  PYTHONPATH=$support python3 -c '
import sys, sgi_file
xsize, ysize, zsize, bpc, *elements = map(int, sys.argv[1:])
entries = ysize * zsize
table = sgi_file.row_table([512 + 8 * entries] * entries, [len(elements) * bpc] * entries)
header = sgi_file.header(storage=1, bpc=bpc, xsize=xsize, ysize=ysize, zsize=zsize)
sys.stdout.buffer.write(header + table + sgi_file.elements(elements, bpc))
' "$@"
}

# measure MEMORY-KB ARGUMENT...: runs the program on the arguments under an address-space
# limit, standard output to $work/out and standard error to $work/err; sets status, seconds
# (wall time, to 10 ms) and peak (most KiB resident), the last two as GNU time measures them.
measure() {
  memory=$1
  shift
  (ulimit -v "$memory" && exec /usr/bin/time -o "$work/usage" -f '%e %M' timeout 10 "$program" "$@") \
    >"$work/out" 2>"$work/err"
  status=$?
  # After a failed run GNU time writes a line of its own before the numbers.
  # shellcheck disable=SC2046  # two numbers
  set -- $(tail -n 1 "$work/usage")
  # Numbers that fail every check when GNU time gave none.
  seconds=${1:-99} peak=${2:-999999}
}

# check NAME MEMORY-KB "OPTIONS" EXPECTED-STDERR: the file is $work/NAME.sgi
check() {
  name=$1 memory=$2 options=$3 expected=$4
  # shellcheck disable=SC2086  # $options is zero or more words
  measure "$memory" $options "$work/$name.sgi"
  if [ "$status" != 1 ] || [ -s "$work/out" ] || [ "$(cat "$work/err")" != "$expected" ] ||
     [ "${seconds%%.*}" -ge 1 ] || [ "$peak" -ge 32768 ]; then
    echo "FAIL $name: status $status, $seconds s, $peak KiB resident," \
         "$(wc -c <"$work/out") bytes on stdout, stderr:" >&2
    cat "$work/err" >&2
    echo "expected:" >&2
    echo "$expected" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name ($seconds s, $peak KiB resident)"
  fi
}

header 0 1 3 >"$work/raw_65535x65535x3.sgi"
header 0 2 3 >"$work/raw16_65535x65535x3.sgi"
header 1 1 3 >"$work/rle_65535x65535x3.sgi"
header 1 1 65535 >"$work/rle_65535x65535x65535.sgi"
rle_file 65535 65535 3 1 0 >"$work/rle_bomb_65535x65535x3.sgi"
rle_file 65535 65535 3 2 0 >"$work/rle16_bomb_65535x65535x3.sgi"

# 64 MiB of address space: the first row is all the data a raw image obtains before its end,
# and an RLE image's row table, 1.5 MiB here, is read before any row is obtained.
check raw_65535x65535x3 65536 "" "sgi2anymap: premature EOF"
check raw16_65535x65535x3 65536 "-channel 2" "sgi2anymap: premature EOF"
check rle_65535x65535x3 65536 "" "sgi2anymap: premature EOF"
# The table of 65535 * 65535 entries of 8 bytes cannot be had in 1 GiB; its size is printed in full.
check rle_65535x65535x65535 1048576 "" "sgi2anymap: 65535-channel image, using only first 3 channels
sgi2anymap: out of memory allocating 34358689800 bytes"
check rle_65535x65535x65535 1048576 "-channel 0" "sgi2anymap: out of memory allocating 34358689800 bytes"
# A 1.5 MiB file whose 196605 rows are each one empty coded row, under 4 GiB of address space:
# the planes, 3 * 65535 rows of 65535 samples and their row pointers, are refused before a
# row is expanded.
check rle_bomb_65535x65535x3 4194304 "" "sgi2anymap: out of memory allocating 12886081515 bytes"
check rle16_bomb_65535x65535x3 4194304 "" "sgi2anymap: out of memory allocating 25770590190 bytes"

# The address space the program takes for itself, to 256 KiB: the least under which it
# converts a 1 x 1 image.
rle_file 1 1 1 1 0 >"$work/one.sgi"
low=0 high=65536
while [ $((high - low)) -gt 256 ]; do
  middle=$(((low + high) / 2))
  if (ulimit -v "$middle" && exec "$program" -quiet "$work/one.sgi") >/dev/null 2>&1; then
    high=$middle
  else
    low=$middle
  fi
done
own=$high

# 4096 x 4096 x 3, every row a replicate run of 127 samples of 200: 48 MiB of planes and
# 96 KiB of row pointers, with 4 MiB to spare beside what the program takes for itself.
rle_file 4096 4096 3 1 127 200 0 >"$work/rle_4096x4096x3.sgi"
need=$(((3 * 4096 * 4096 + 3 * 4096 * 8) / 1024))
# converted NAME MEMORY-KB: what measure left shows the whole image.
converted() {
  size=$(wc -c <"$work/out")
  if [ "$status" != 0 ] || [ "$size" -ne $((17 + 3 * 4096 * 4096)) ] ||
     [ "$(cat "$work/err")" != "sgi2anymap: writing PPM image" ]; then
    echo "FAIL $1 under $2 KiB: status $status, $size bytes on stdout, stderr:" >&2
    cat "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1 ($own KiB for the program, $need KiB of planes, $seconds s, $peak KiB resident)"
  fi
}
measure $((own + need + 4096)) "$work/rle_4096x4096x3.sgi"
converted rle_4096x4096x3 $((own + need + 4096))

# The same size uncompressed, whole: by name it is written a band at a time, in 16 MiB beside
# what the program takes; through a pipe it needs its planes.
PYTHONPATH=$support python3 -c '
import sys, sgi_file
sys.stdout.buffer.write(sgi_file.header(storage=0, bpc=1, xsize=4096, ysize=4096, zsize=3) + bytes(3 * 4096 * 4096))
' >"$work/raw_4096x4096x3.sgi"
measure $((own + 16384)) "$work/raw_4096x4096x3.sgi"
converted "raw_4096x4096x3 by name" $((own + 16384))
mkfifo "$work/pipe"
cat "$work/raw_4096x4096x3.sgi" >"$work/pipe" &
measure $((own + 16384)) "$work/pipe"
wait
if [ "$status" != 1 ] || [ -s "$work/out" ] || ! grep -q "^sgi2anymap: out of memory allocating" "$work/err"; then
  echo "FAIL raw_4096x4096x3 through a pipe under $((own + 16384)) KiB: status $status, stderr:" >&2
  cat "$work/err" >&2
  failures=$((failures + 1))
else
  echo "ok   raw_4096x4096x3 through a pipe needs its planes"
fi

[ "$failures" -eq 0 ]

#!/bin/sh
# Headers that claim far more than their file holds: each run must end at once with its one
# message, exit status 1 and nothing on standard output, within a small address space.
#
#   hostile_headers.sh PATH-OF-sgi2anymap
set -u

program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# header STORAGE BPC ZSIZE-HIGH ZSIZE-LOW: dimension 3, xsize and ysize 65535, pixmax 255,
# then zero bytes up to 600 in all.
header() {
  printf "\001\332\\$1\\$2\000\003\377\377\377\377\\$3\\$4\000\000\000\000\000\000\000\377"
  head -c 580 /dev/zero
}

# check NAME MEMORY-KB "OPTIONS" EXPECTED-STDERR: the file is $work/NAME.sgi
check() {
  name=$1 memory=$2 options=$3 expected=$4
  # shellcheck disable=SC2086  # $options is zero or more words
  (ulimit -v "$memory" && exec timeout 10 "$program" $options "$work/$name.sgi") \
    >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 1 ] || [ -s "$work/out" ] || [ "$(cat "$work/err")" != "$expected" ]; then
    echo "FAIL $name: status $status, $(wc -c <"$work/out") bytes on stdout, stderr:" >&2
    cat "$work/err" >&2
    echo "expected:" >&2
    echo "$expected" >&2
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

header 000 001 000 003 >"$work/raw_65535x65535x3.sgi"
header 000 002 000 003 >"$work/raw16_65535x65535x3.sgi"
header 001 001 000 003 >"$work/rle_65535x65535x3.sgi"
header 001 001 377 377 >"$work/rle_65535x65535x65535.sgi"

# 64 MiB of address space: the first row is all the data a raw image obtains before its end,
# and an RLE image's row table, 1.5 MiB here, is read before any row is obtained.
check raw_65535x65535x3 65536 "" "sgi2anymap: premature EOF"
check raw16_65535x65535x3 65536 "-channel 2" "sgi2anymap: premature EOF"
check rle_65535x65535x3 65536 "" "sgi2anymap: premature EOF"
# The table of 65535 * 65535 entries of 8 bytes cannot be had in 1 GiB; its size is printed in full.
check rle_65535x65535x65535 1048576 "" "sgi2anymap: 65535-channel image, using only first 3 channels
sgi2anymap: out of memory allocating 34358689800 bytes"
check rle_65535x65535x65535 1048576 "-channel 0" "sgi2anymap: out of memory allocating 34358689800 bytes"

[ "$failures" -eq 0 ]

#!/bin/sh
# lintian, with its default profile, finds no error and no warning in the Debian package.
# Arguments: cpack, the build folder, the source folder.
set -u
cpack=$1 build_dir=$2 source_dir=$3
. "$source_dir/tests/package/expect.sh"

command -v lintian > /dev/null || { echo "FAIL: lintian not found (Debian package lintian)" >&2; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
deb=$(make_deb "$cpack" "$build_dir" "$tmp") || exit 1

# Standard error carries lintian's own notes (such as running as root), not findings.
lintian "$deb" > "$tmp/lintian.out" 2> "$tmp/lintian.err"
lintian_status=$?
if [ $lintian_status -ne 0 ] || grep -q '^[EW]: ' "$tmp/lintian.out"; then
  echo "FAIL: lintian exited with $lintian_status:" >&2
  cat "$tmp/lintian.out" "$tmp/lintian.err" >&2
  exit 1
fi

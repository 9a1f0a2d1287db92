#!/bin/sh
# The build on a machine with only a compiler and CMake, simulated by hiding GoogleTest from a
# fresh folder: configuring turns the tests off with one line naming the package that brings
# them, the program builds alone and converts a sample exactly as REFERENCE (the full build's
# program) does; asking for the tests there fails while configuring.
#
#   without_gtest.sh CMAKE CXX_COMPILER SOURCE_DIR REFERENCE
set -eu
cmake=$1 compiler=$2 source=$3 reference=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# configure FOLDER [ARGUMENTS]: output in FOLDER.log
configure() {
  folder=$1
  shift
  "$cmake" -S "$source" -B "$work/$folder" -DCMAKE_CXX_COMPILER="$compiler" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$work/$folder.log" 2>&1
}

configure auto || { cat "$work/auto.log" >&2; fail "configuring without GoogleTest failed"; }
found=$(grep -c GoogleTest "$work/auto.log" || true)
[ "$found" -eq 1 ] || { cat "$work/auto.log" >&2; fail "$found lines name GoogleTest, not 1"; }
grep -qx -- '-- Tests off: GoogleTest not found (Debian package libgtest-dev)' "$work/auto.log" ||
  fail "no line says that the tests are off and names libgtest-dev"

if configure on -DSGI2ANYMAP_TESTS=ON; then
  fail "-DSGI2ANYMAP_TESTS=ON configured without GoogleTest"
fi
# CMake wraps the error text: spaces and line ends are compared as one space.
tr -s ' \n' '  ' <"$work/on.log" | grep -q 'SGI2ANYMAP_TESTS is ON but GoogleTest was not found (Debian package libgtest-dev)' ||
  { cat "$work/on.log" >&2; fail "-DSGI2ANYMAP_TESTS=ON failed for another reason"; }

"$cmake" --build "$work/auto" --parallel 4 >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "build failed"; }
for folder in tests fuzz; do
  [ ! -e "$work/auto/$folder" ] || fail "$folder/ configured with the tests off"
done

sample=$source/tests/cases/real/pillow-hopper.sgi
"$work/auto/sgi2anymap" "$sample" >"$work/ours.ppm" 2>"$work/err" || { cat "$work/err" >&2; fail "conversion failed"; }
"$reference" "$sample" >"$work/reference.ppm" 2>/dev/null
[ "$(head -c 15 "$work/ours.ppm")" = "$(printf 'P6\n128 128\n255')" ] || fail "not a 128 x 128 pixmap"
cmp "$work/ours.ppm" "$work/reference.ppm" || fail "the conversion differs from the full build's"
echo "configured without GoogleTest, built and converted $(basename "$sample")"

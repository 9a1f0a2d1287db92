# Shared by the install and package tests.

# readme_recipe SOURCE_DIR: the README's recipe for converting many files at once (the first sh
# block of its section), as written.
readme_recipe() {
  awk '/^## Converting many files at once/ { section = 1 }
    section && /^```$/ && inside { exit }
    inside { print }
    section && /^```sh$/ { inside = 1 }' "$1/README.md"
}

# expect_sample PROGRAM SAMPLE TMPDIR LABEL: run an installed program on the bundled 8-bit
# sample with no library path set, and compare with the known graymap and message.
expect_sample() {
  printf 'P5\n3 1\n200\n\000\144\310' > "$3/expected.pgm"
  printf 'sgi2anymap: writing PGM image\n' > "$3/expected.err"
  env -u LD_LIBRARY_PATH "$1" "$2" > "$3/out.pgm" 2> "$3/out.err"
  run_status=$?
  [ $run_status -eq 0 ] || fail "$4: exit status $run_status"
  cmp -s "$3/expected.pgm" "$3/out.pgm" || fail "$4: wrong image on standard output"
  cmp -s "$3/expected.err" "$3/out.err" || { fail "$4: wrong standard error:"; cat "$3/out.err" >&2; }
}

# make_deb CPACK BUILD_DIR TMPDIR: `cpack -G DEB` with the build folder's configuration, run
# from TMPDIR so that nothing of the packaging lands elsewhere; prints the one .deb's path.
make_deb() {
  (cd "$3" && "$1" -G DEB --config "$2/CPackConfig.cmake" -B "$3/out") > "$3/cpack.log" 2>&1
  cpack_status=$?
  [ $cpack_status -eq 0 ] || { cat "$3/cpack.log" >&2; echo "FAIL: cpack exited with $cpack_status" >&2; return 1; }
  set -- "$3"/out/*.deb
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: expected one .deb, got: $*" >&2; return 1; }
  echo "$1"
}

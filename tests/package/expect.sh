# Shared by the install and package tests: run an installed program on the bundled 8-bit
# sample with no library path set, and compare with the known graymap and message.
# expect_sample PROGRAM SAMPLE TMPDIR LABEL
expect_sample() {
  printf 'P5\n3 1\n200\n\000\144\310' > "$3/expected.pgm"
  printf 'sgi2anymap: writing PGM image\n' > "$3/expected.err"
  env -u LD_LIBRARY_PATH "$1" "$2" > "$3/out.pgm" 2> "$3/out.err"
  run_status=$?
  [ $run_status -eq 0 ] || fail "$4: exit status $run_status"
  cmp -s "$3/expected.pgm" "$3/out.pgm" || fail "$4: wrong image on standard output"
  cmp -s "$3/expected.err" "$3/out.err" || { fail "$4: wrong standard error:"; cat "$3/out.err" >&2; }
}

#!/bin/sh
# The README's recipe for converting many files at once, run as written on a folder of sample
# files (gray and colour, 1 and 2 bytes, raw and RLE, named .sgi, .rgb and .bw, some in a
# subfolder whose name has a space): every output equals a conversion of that file alone; with
# one broken file added, the recipe exits with status 123, makes no output for it, and its
# standard error is the program's message for it and then its name.
# Arguments: the built program, the source folder.
set -u
program=$1 source_dir=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# The recipe finds the program by name, as an installed one would be.
PATH=$(dirname "$program"):$PATH
export PATH

# The recipe as the README gives it (the first sh block of its section), run in the current folder.
recipe_text=$(awk '/^## Converting many files at once/ { section = 1 }
  section && /^```$/ && inside { exit }
  inside { print }
  section && /^```sh$/ { inside = 1 }' "$source_dir/README.md")
[ -n "$recipe_text" ] || { echo "FAIL: no recipe found in README.md" >&2; exit 1; }
recipe() { sh -c "$recipe_text"; }

real=$source_dir/tests/cases/real
mkdir -p "$tmp/images/sub folder"
for name in pillow-hopper.bw kimageformats-rgb-gimp-2.8.10-rle.rgb twelvemonkeys-normalize_16bit.sgi \
    gen-gm-rgba-rle.sgi pillow-tv16.sgi; do
  cp "$real/$name" "$tmp/images/" || fail "cannot copy $name"
done
cp "$real/pillow-hopper.sgi" "$tmp/images/sub folder/hopper rle.sgi" || fail "cannot copy pillow-hopper.sgi"

# One file at a time, for comparison: the image each must become.
(cd "$tmp/images" && find . -type f | sort) > "$tmp/inputs"
while IFS= read -r input; do
  mkdir -p "$tmp/expected/$(dirname "$input")"
  "$program" -quiet "$tmp/images/$input" > "$tmp/expected/${input%.*}.pnm" ||
    fail "$input does not convert on its own"
done < "$tmp/inputs"

check_outputs() {
  (cd "$tmp/images" && find . -name '*.pnm' | sort) > "$tmp/outputs"
  sed 's/\.[a-z]*$/.pnm/' "$tmp/inputs" | cmp -s - "$tmp/outputs" ||
    { fail "$1: outputs are not one per good input:"; sed 's/\.[a-z]*$/.pnm/' "$tmp/inputs" | diff - "$tmp/outputs" >&2; }
  while IFS= read -r output; do
    cmp -s "$tmp/expected/$output" "$tmp/images/$output" || fail "$1: $output differs from a conversion of its own"
  done < "$tmp/outputs"
}

(cd "$tmp/images" && recipe) 2> "$tmp/stderr"
recipe_status=$?
[ $recipe_status -eq 0 ] || fail "good files only: exit status $recipe_status"
[ -s "$tmp/stderr" ] && { fail "good files only: standard error not empty:"; cat "$tmp/stderr" >&2; }
check_outputs "good files only"

# A broken file among them: the others still convert, and its name ends up in standard error.
broken="./sub folder/pillow-crash-754d9c7e.sgi"
cp "$source_dir/tests/cases/bad/pillow-crash-754d9c7e.sgi" "$tmp/images/$broken" || fail "cannot copy the broken file"
"$program" -quiet "$tmp/images/$broken" > /dev/null 2> "$tmp/expected.stderr" && fail "the broken file converts"
echo "$broken: not converted" >> "$tmp/expected.stderr"
find "$tmp/images" -name '*.pnm' -exec rm {} +
(cd "$tmp/images" && recipe) 2> "$tmp/stderr"
recipe_status=$?
[ $recipe_status -eq 123 ] || fail "with a broken file: exit status $recipe_status, expected 123 (some command failed)"
cmp -s "$tmp/expected.stderr" "$tmp/stderr" ||
  { fail "with a broken file: standard error differs:"; diff "$tmp/expected.stderr" "$tmp/stderr" >&2; }
check_outputs "with a broken file"

exit $status

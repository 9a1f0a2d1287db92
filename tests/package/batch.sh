#!/bin/sh
# The README's recipe for converting many files at once, run as written on a folder that holds
# every case it must handle: each SGI extension in use (.sgi, .rgb, .rgba, .bw, .int, .inta)
# in lower, upper and mixed case; a.sgi beside a.rgb, which must not share an output; a folder
# named like an image and a file that is not one, both left alone; gray and colour, 1 and 2
# bytes, raw and RLE, some in a subfolder whose name has a space. Every output must equal a
# conversion of its input alone, and nothing else may appear. With one broken file added, the
# recipe exits with status 123, makes no output for it (an output of an earlier run keeps what
# it held), and its standard error is one line: the file's name and the program's message.
# The recipe's -alpha form names every output .pam.
# Arguments: the built program, the source folder.
set -u
program=$1 source_dir=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
. "$source_dir/tests/package/expect.sh"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# The recipe finds the program by name, as an installed one would be.
PATH=$(dirname "$program"):$PATH
export PATH

recipe_text=$(readme_recipe "$source_dir")
[ -n "$recipe_text" ] || { echo "FAIL: no recipe found in README.md" >&2; exit 1; }
recipe() { sh -c "$recipe_text"; }
# The form the README gives for keeping alpha.
alpha_text=$(printf '%s\n' "$recipe_text" | sed 's/-output "\$1\.pnm"/-alpha -output "$1.pam"/')
[ "$alpha_text" != "$recipe_text" ] || { echo "FAIL: the recipe has no -output \"\$1.pnm\"" >&2; exit 1; }

# put SAMPLE NAME: a sample file as NAME in the folder, listed as an input the recipe must convert.
real=$source_dir/tests/cases/real
: > "$tmp/inputs"
put() {
  mkdir -p "$tmp/images/$(dirname "$2")"
  cp "$real/$1" "$tmp/images/$2" || fail "cannot copy $1"
  echo "$2" >> "$tmp/inputs"
}
put pillow-hopper.bw ./pillow-hopper.bw
put kimageformats-rgb-gimp-2.8.10-rle.rgb ./gimp-rle.rgb
put twelvemonkeys-normalize_16bit.sgi ./normalize_16bit.sgi
put gen-gm-rgba-rle.sgi ./gm.rgba
put gen-im6-gray16.sgi ./depth.int
put gen-im6-rgba16.sgi ./depth.inta
put pillow-tv16.sgi ./PHOTO.SGI
put kimageformats-testcard_rgba.rgb ./Card.RgbA
put pillow-hopper.sgi "./sub folder/hopper rle.sgi"
put kimageformats-bw.rgb "./sub folder/SCAN.BW"
put pillow-hopper.sgi ./a.sgi
put kimageformats-format_grayscale8.rgb ./a.rgb
# Left alone: not an image by name, or not a file.
echo "not an image" > "$tmp/images/notes.txt"
mkdir "$tmp/images/old.sgi"
sort -o "$tmp/inputs" "$tmp/inputs"

# One file at a time, for comparison: the image each must become, without and with -alpha.
while IFS= read -r input; do
  mkdir -p "$tmp/expected/$(dirname "$input")"
  "$program" -quiet "$tmp/images/$input" > "$tmp/expected/$input.pnm" || fail "$input does not convert on its own"
  "$program" -quiet -alpha "$tmp/images/$input" > "$tmp/expected/$input.pam" || fail "$input does not convert with -alpha"
done < "$tmp/inputs"

# check_files LABEL EXTENSION [NAME...]: the folder holds the inputs, the files left alone, the
# NAMEs and one output per input named with EXTENSION, each equal to the conversion of that
# input alone; nothing more.
check_files() {
  label=$1 extension=$2
  shift 2
  { sed "s/\$/.$extension/" "$tmp/inputs"; cat "$tmp/inputs"; echo ./notes.txt; for name in "$@"; do echo "$name"; done; } |
    sort > "$tmp/want"
  (cd "$tmp/images" && find . -type f | sort) > "$tmp/have"
  cmp -s "$tmp/want" "$tmp/have" || { fail "$label: the folder's files differ (< expected, > found):"; diff "$tmp/want" "$tmp/have" >&2; }
  while IFS= read -r input; do
    cmp -s "$tmp/expected/$input.$extension" "$tmp/images/$input.$extension" ||
      fail "$label: $input.$extension differs from a conversion of $input alone"
  done < "$tmp/inputs"
}

(cd "$tmp/images" && recipe) 2> "$tmp/stderr"
recipe_status=$?
[ $recipe_status -eq 0 ] || fail "good files only: exit status $recipe_status"
[ -s "$tmp/stderr" ] && { fail "good files only: standard error not empty:"; cat "$tmp/stderr" >&2; }
check_files "good files only" pnm

(cd "$tmp/images" && sh -c "$alpha_text") 2> "$tmp/stderr"
recipe_status=$?
[ $recipe_status -eq 0 ] || fail "with -alpha: exit status $recipe_status"
[ -s "$tmp/stderr" ] && { fail "with -alpha: standard error not empty:"; cat "$tmp/stderr" >&2; }
find "$tmp/images" -name '*.pnm' -exec rm {} +
check_files "with -alpha" pam
find "$tmp/images" -name '*.pam' -exec rm {} +

# A broken file among them: the others still convert, and its name ends up in standard error.
broken="./sub folder/pillow-crash-754d9c7e.sgi"
cp "$source_dir/tests/cases/bad/pillow-crash-754d9c7e.sgi" "$tmp/images/$broken" || fail "cannot copy the broken file"
"$program" -quiet "$tmp/images/$broken" > /dev/null 2> "$tmp/message" && fail "the broken file converts"
printf '%s: %s\n' "$broken" "$(sed 's/^sgi2anymap: //' "$tmp/message")" > "$tmp/expected.stderr"
# An output of an earlier run of the broken file keeps what it held.
echo "an earlier output" > "$tmp/images/$broken.pnm"
(cd "$tmp/images" && recipe) 2> "$tmp/stderr"
recipe_status=$?
[ $recipe_status -eq 123 ] || fail "with a broken file: exit status $recipe_status, expected 123 (some command failed)"
cmp -s "$tmp/expected.stderr" "$tmp/stderr" ||
  { fail "with a broken file: standard error differs:"; diff "$tmp/expected.stderr" "$tmp/stderr" >&2; }
[ "$(cat "$tmp/images/$broken.pnm")" = "an earlier output" ] || fail "with a broken file: its earlier output changed"
rm "$tmp/images/$broken.pnm"
check_files "with a broken file" pnm "$broken"

exit $status

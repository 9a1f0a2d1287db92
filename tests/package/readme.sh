#!/bin/sh
# The README keeps its word. Every command of its usage section (the ```sh blocks between
# "## Usage" and the next section), as the README writes it, runs with the built program found
# by name in a folder of bundled samples under the names the README uses: a photo, its gzip,
# an RGBA logo, a cut file for -partial and a folder of scans for -outdir. Each must end with
# the status its comment gives ("status N"; 0 when none), leave every output it names, each
# an anymap of the kind its extension says (or a PNG), an -outdir folder one output for each
# input and nothing else, and no temporary file anywhere. The section must show one file, a
# pipe, -output, -outdir, alpha and -partial. Each line of its Windows blocks (```bat,
# ```powershell) must be a line of the manual page, whose Windows lines the cross tests run.
# Every relative link of the README and of docs/*.md must name a file that exists, and a link
# to a heading (#anchor) a heading of that file.
# Arguments: the built program, the source folder.
set -u
program=$1 source_dir=$2
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
PATH=$(cd "$(dirname "$program")" && pwd):$PATH
export PATH

# usage_blocks LANGUAGES: the lines of the usage section's fenced blocks of those languages (a
# regular expression), continuation lines joined, one command a line.
usage_blocks() {
  awk -v languages="$1" '
    /^## / { section = ($0 == "## Usage") }
    section && inside && /^```$/ { inside = 0; next }
    section && inside {
      line = held $0
      if (sub(/\\$/, "", line)) { held = line; next }
      held = ""
      print line
      next
    }
    section && $0 ~ ("^```(" languages ")$") { inside = 1 }' "$source_dir/README.md"
}
usage_blocks sh > "$tmp/commands"
usage_blocks 'bat|powershell' > "$tmp/windows"

# The examples a user looks for.
for shown in 'sgi2anymap [^|]*\.sgi' '| *sgi2anymap|sgi2anymap.*|' ' -output ' ' -outdir ' ' -alpha ' ' -partial '; do
  grep -E -q -- "$shown" "$tmp/commands" || fail "the usage section has no command matching '$shown'"
done

# The bundled samples under the README's names.
real=$source_dir/tests/cases/real
work=$tmp/work
mkdir -p "$work/scans"
cp "$real/pillow-hopper.sgi" "$work/photo.sgi"
gzip -c "$real/pillow-hopper.sgi" > "$work/photo.sgi.gz"
cp "$real/pillow-transparent.sgi" "$work/logo.rgba"
head -c 30000 "$real/pillow-hopper.sgi" > "$work/old.sgi"
cp "$real/pillow-hopper.sgi" "$work/scans/hopper.sgi"
cp "$real/pillow-hopper.bw" "$work/scans/gray.sgi"
cp "$real/kimageformats-testcard_rgba.rgb" "$work/scans/card.sgi"
cp "$real/pillow-tv16.sgi" "$work/scans/tv16.sgi"
sgi2anymap -quiet "$work/old.sgi" > /dev/null 2>&1 && fail "the cut sample converts whole"

# check_kind FILE: the first bytes of FILE, in the work folder, are of the kind its extension names.
check_kind() {
  magic=$(head -c 4 "$work/$1" | od -An -tx1 | tr -d ' \n')
  case $1:$magic in
    *.pgm:50350a* | *.pgm:50320a* | *.ppm:50360a* | *.ppm:50330a* | *.pam:50370a* | *.png:89504e47) ;;
    *.pgm:* | *.ppm:* | *.pam:* | *.png:*) fail "$label: $1 is not what its name says (starts with bytes $magic)" ;;
  esac
}

count=0
while IFS= read -r line; do
  [ -n "$line" ] || continue
  count=$((count + 1))
  # The command is what stands before a comment of two spaces and a hash.
  command=$(printf '%s\n' "$line" | sed 's/  *# .*//')
  expected=$(printf '%s\n' "$line" | sed -n 's/.*  # .*status \([0-9]*\).*/\1/p')
  label="README: $command"
  touch "$tmp/before"
  sleep 0.01
  (cd "$work" && sh -c "$command") > "$tmp/stdout" 2> "$tmp/stderr" < /dev/null
  run_status=$?
  [ $run_status -eq "${expected:-0}" ] ||
    { fail "$label: exit status $run_status, expected ${expected:-0}"; cat "$tmp/stderr" >&2; }
  (cd "$work" && find . -type f -newer "$tmp/before") > "$tmp/new"
  while IFS= read -r file; do
    [ -s "$work/$file" ] || fail "$label: $file is empty"
    check_kind "$file"
  done < "$tmp/new"
  # Every output the command names is there, new.
  for word in $command; do
    case $word in
      *.pgm | *.ppm | *.pam | *.png)
        grep -F -x -q "./$word" "$tmp/new" || fail "$label: no $word written" ;;
    esac
  done
  # An -outdir folder holds one output for each input, named after it, and nothing else.
  folder=$(printf '%s\n' "$command" | sed -n 's/.*-outdir \([^ ]*\).*/\1/p')
  if [ -n "$folder" ]; then
    (cd "$work/scans" && for input in *.sgi; do echo "${input%.sgi}"; done) | sort > "$tmp/want"
    (cd "$work/$folder" 2> /dev/null && ls -A) | sed 's/\.p[gpa]m$//' | sort > "$tmp/have"
    cmp -s "$tmp/want" "$tmp/have" ||
      { fail "$label: $folder does not hold one output per input (< wanted, > found):"; diff "$tmp/want" "$tmp/have" >&2; }
  fi
  leftover=$(cd "$work" && find . -name '.sgi2anymap-*')
  [ -z "$leftover" ] || fail "$label: temporary files left: $leftover"
done < "$tmp/commands"
[ $count -ge 6 ] || fail "only $count commands in the README's usage section"

# The Windows lines, against the manual page as man shows it.
if [ -s "$tmp/windows" ]; then
  command -v groff > /dev/null || fail "groff not found (Debian package groff-base)"
  groff -man -Tutf8 -P-c -P-b -P-o -P-u -rLL=1000n "$source_dir/sgi2anymap.1" 2> /dev/null |
    sed 's/^ *//; s/ *$//' > "$tmp/page"
  sed 's/^ *//; s/ *$//' "$tmp/windows" | while IFS= read -r line; do
    [ -z "$line" ] || grep -F -x -q -- "$line" "$tmp/page" || echo "$line"
  done > "$tmp/not_in_page"
  [ ! -s "$tmp/not_in_page" ] ||
    { fail "README Windows lines that the manual page does not give:"; cat "$tmp/not_in_page" >&2; }
else
  fail "the usage section has no Windows block"
fi

# anchors FILE: the link names of FILE's headings, as the rendered page makes them: lower
# case, punctuation but hyphens and underscores taken out, spaces as hyphens.
anchors() {
  sed -n 's/^#\{1,6\} \(.*\)/\1/p' "$1" | tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

links=0
for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  name=${page#"$source_dir"/}
  grep -o '\](\([^)]*\))' "$page" | sed 's/^](//; s/)$//' > "$tmp/links"
  while IFS= read -r target; do
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    file=${target%%#*}
    anchor=
    case $target in *'#'*) anchor=${target#*#} ;; esac
    if [ -n "$file" ]; then
      path=$(dirname "$page")/$file
      [ -e "$path" ] || { fail "$name: link to $target: no such file"; continue; }
    else
      path=$page
    fi
    if [ -n "$anchor" ]; then
      anchors "$path" | grep -F -x -q -- "$anchor" || fail "$name: link to $target: no such heading"
    fi
  done < "$tmp/links"
  links=$((links + $(wc -l < "$tmp/links")))
done
[ $links -ge 10 ] || fail "only $links links found in the README and docs/"

exit $status

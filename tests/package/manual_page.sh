#!/bin/sh
# The manual page renders without a warning and documents what the program prints:
# every message in the sources, the usage line, each -help option and the version; its
# example of converting many files is the README's recipe, which tests/package/batch.sh runs.
# Arguments: the built program, the source folder.
set -u
program=$1
source_dir=$2
page=$source_dir/sgi2anymap.1
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
. "$source_dir/tests/package/expect.sh"

command -v groff > /dev/null || { echo "FAIL: groff not found (Debian package groff-base)" >&2; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# -ww enables every warning; groff reports them on standard error.
groff -man -Tutf8 -ww -z "$page" 2> "$tmp/warnings" || fail "groff exited with $?"
if [ -s "$tmp/warnings" ]; then
  fail "groff warnings:"
  cat "$tmp/warnings" >&2
fi

# Plain ASCII with lines long enough that no message tag is broken or adjusted.
groff -man -Tascii -P-c -P-b -P-o -P-u -rLL=1000n "$page" > "$tmp/page.txt" 2> /dev/null ||
  fail "plain rendering failed"

# Each message format from the sources becomes a pattern in which a printf conversion stands
# for the placeholder the page writes (N, NAME, a number). "%" PRId64 is taken as %d.
grep -h 'pm_\(error\|message\|warning\|usage_error\)(' "$source_dir"/converter/*.cpp "$source_dir"/sgi/*.cpp \
    "$source_dir"/anymap/*.cpp "$source_dir"/support/*.cpp |
  sed 's/" *PRI[a-zA-Z0-9]* *"/d/g' |
  grep -o '"\([^"\\]\|\\.\)*"' |
  sed 's/^"//; s/"$//; s/\\"/"/g' > "$tmp/messages"
[ "$(wc -l < "$tmp/messages")" -ge 25 ] || fail "found only $(wc -l < "$tmp/messages") messages in the sources"
while IFS= read -r message; do
  pattern=$(printf '%s\n' "$message" |
    sed 's/[][\.*^$+?(){}|/]/\\&/g; s/%l\{0,1\}[ds]/[A-Za-z0-9]+/g')
  grep -E -q -- "$pattern" "$tmp/page.txt" || fail "message not in the page: $message"
  # A message that a sentence runs into is a tag that lost its .TP (a bare "%s" aside).
  [ "$message" != "%s" ] && grep -E -q -- "\.  $pattern" "$tmp/page.txt" &&
    fail "message run into the text before it: $message"
done < "$tmp/messages"

"$program" -help > "$tmp/help" 2> "$tmp/help.err" || fail "-help exited with $?"
[ -s "$tmp/help.err" ] && fail "-help wrote to standard error: $(cat "$tmp/help.err")"
usage=$(head -n 1 "$tmp/help")
grep -F -q -- "$usage" "$tmp/page.txt" || fail "usage line not in the page: $usage"
for option in $(sed -n 's/^  \(-[a-z]*\).*/\1/p' "$tmp/help"); do
  grep -E -q -- "^ +$option( |,|\$)" "$tmp/page.txt" || fail "option not described: $option"
done
[ "$(sed -n 's/^  \(-[a-z]*\).*/\1/p' "$tmp/help" | wc -l)" -ge 7 ] || fail "-help lists too few options"

version=$("$program" -version) || fail "-version exited with $?"
grep '^\.TH ' "$page" | grep -F -q -- "\"$version\"" || fail "the page's title line does not name $version"

# The example as `man` shows it, line for line with the README's recipe (indentation aside).
groff -man -Tutf8 -P-c -P-b -P-o -P-u -rLL=1000n "$page" 2> /dev/null | sed 's/^ *//' > "$tmp/page.utf8"
readme_recipe "$source_dir" | sed 's/^ *//' > "$tmp/recipe"
[ -s "$tmp/recipe" ] || fail "no recipe found in README.md"
awk 'NR == FNR { want[++n] = $0; next }
  $0 == want[matched + 1] { if (++matched == n) found = 1; next }
  { matched = ($0 == want[1]) }
  END { exit !found }' "$tmp/recipe" "$tmp/page.utf8" ||
  fail "the page's example of converting many files is not the README's recipe"

exit $status

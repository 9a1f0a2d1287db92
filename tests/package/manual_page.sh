#!/bin/sh
# The manual page renders without a warning and documents what the program prints:
# every message in the sources, the usage line, each -help option and the version.
# Arguments: the built program, the source folder.
set -u
program=$1
source_dir=$2
page=$source_dir/sgi2anymap.1
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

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
grep -h 'pm_\(error\|message\)(' "$source_dir"/converter/*.cpp "$source_dir"/sgi/*.cpp \
    "$source_dir"/anymap/*.cpp "$source_dir"/support/*.cpp |
  sed 's/" *PRI[a-zA-Z0-9]* *"/d/g' |
  grep -o '"\([^"\\]\|\\.\)*"' |
  sed 's/^"//; s/"$//; s/\\"/"/g' > "$tmp/messages"
[ "$(wc -l < "$tmp/messages")" -ge 25 ] || fail "found only $(wc -l < "$tmp/messages") messages in the sources"
while IFS= read -r message; do
  pattern=$(printf '%s\n' "$message" |
    sed 's/[][\.*^$+?(){}|/]/\\&/g; s/%l\{0,1\}[ds]/[A-Za-z0-9]+/g')
  grep -E -q -- "$pattern" "$tmp/page.txt" || fail "message not in the page: $message"
done < "$tmp/messages"

"$program" -help 2> "$tmp/help" > /dev/null || fail "-help exited with $?"
usage=$(head -n 1 "$tmp/help")
grep -F -q -- "$usage" "$tmp/page.txt" || fail "usage line not in the page: $usage"
for option in $(sed -n 's/^  \(-[a-z]*\).*/\1/p' "$tmp/help"); do
  grep -E -q -- "^ +$option( |,|\$)" "$tmp/page.txt" || fail "option not described: $option"
done
[ "$(sed -n 's/^  \(-[a-z]*\).*/\1/p' "$tmp/help" | wc -l)" -ge 7 ] || fail "-help lists too few options"

version=$("$program" -version 2>&1 > /dev/null) || fail "-version exited with $?"
grep '^\.TH ' "$page" | grep -F -q -- "\"$version\"" || fail "the page's title line does not name $version"

exit $status

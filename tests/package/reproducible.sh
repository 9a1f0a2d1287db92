#!/bin/sh
# Two copies of the source tree, in folders of different names and lengths (one built inside
# its source folder, one beside it), each configured, built and packed afresh with
# SOURCE_DATE_EPOCH from the last commit, give the same .deb byte for byte; every entry of its
# archives carries that time, and no folder of either build appears in it. On a difference,
# the files that differ are listed, with the binaries' build IDs.
# The builds are RelWithDebInfo: the debug data that the package's strip takes out still feeds
# the build IDs it keeps, so this build type has every way for a folder's name to get in that
# a Release build has, and more.
# Arguments: cmake, cpack, the source folder, the C++ compiler.
set -u
cmake=$1 cpack=$2 source_dir=$3 cxx=$4
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

epoch=$(git -C "$source_dir" log -1 --format=%ct 2> /dev/null) ||
  { echo "SKIP: $source_dir has no git history to take SOURCE_DATE_EPOCH from" >&2; exit 77; }
export SOURCE_DATE_EPOCH="$epoch"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# The tree as it stands, committed or not: tracked files that still exist and new ones that
# are not ignored.
copy_tree() {
  mkdir -p "$1" &&
    git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    tar -C "$source_dir" --null -T - --ignore-failed-read -cf - 2> /dev/null | tar -C "$1" -xf -
}

# build_package SOURCE BUILD: configure, build and pack; the .deb is left in BUILD.
build_package() {
  copy_tree "$1" || { fail "cannot copy the tree to $1"; return 1; }
  { "$cmake" -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSGI2ANYMAP_TESTS=OFF -DCMAKE_CXX_COMPILER="$cxx" &&
    "$cmake" --build "$2" -j 4 && (cd "$2" && "$cpack" -G DEB); } > "$2.log" 2>&1 ||
    { cat "$2.log" >&2; fail "building in $2 failed"; return 1; }
}

mkdir -p "$tmp/first" "$tmp/second-folder-of-a-longer-name"
build_package "$tmp/first/src" "$tmp/first/src/build" &
first=$!
build_package "$tmp/second-folder-of-a-longer-name/sgi2anymap" "$tmp/second-folder-of-a-longer-name/out" &
second=$!
wait $first || status=1
wait $second || status=1
[ $status -eq 0 ] || exit 1
deb1=$(ls "$tmp"/first/src/build/*.deb) && deb2=$(ls "$tmp"/second-folder-of-a-longer-name/out/*.deb) ||
  { fail "a build made no .deb"; exit 1; }

for deb in "$deb1" "$deb2"; do
  dir=${deb%.deb}
  mkdir -p "$dir/data" "$dir/control"
  dpkg-deb -x "$deb" "$dir/data" && dpkg-deb -e "$deb" "$dir/control" || fail "cannot unpack $deb"
done
if ! cmp -s "$deb1" "$deb2"; then
  fail "the two packages differ"
  diff -r "${deb1%.deb}" "${deb2%.deb}" >&2
  for elf in usr/bin/sgi2anymap usr/lib/sgi2anymap/libtarvik.so.1.0.0; do
    for deb in "$deb1" "$deb2"; do
      readelf -n "${deb%.deb}/data/$elf" | sed -n "s|.*Build ID: |$elf build ID: |p" >&2
    done
  done
fi

# The builds run at the same time, so a clock time could match in both: times are checked
# one by one. ar members, both archives' entries, and every gzip header (where the time must
# be 0 and no file name be stored).
expected_time=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
deb_size=$(wc -c < "$deb1")
offset=8
while [ "$offset" -lt "$deb_size" ]; do
  header=$(dd if="$deb1" bs=1 skip="$offset" count=60 2> /dev/null)
  name=$(printf '%s' "$header" | cut -c1-16 | sed 's/ *$//')
  mtime=$(printf '%s' "$header" | cut -c17-28 | sed 's/ *$//')
  size=$(printf '%s' "$header" | cut -c49-58 | sed 's/ *$//')
  [ "$mtime" = "$epoch" ] || fail "ar member $name dated $mtime, not $epoch"
  offset=$((offset + 60 + size + size % 2))
done
for member in --fsys-tarfile --ctrl-tarfile; do
  dpkg-deb "$member" "$deb1" | TZ=UTC tar -tv --full-time -f - |
    awk -v t="$expected_time" '$4 " " $5 != t { print }' > "$tmp/other_times"
  [ -s "$tmp/other_times" ] && { fail "entries not dated $expected_time:"; cat "$tmp/other_times" >&2; }
done
mkdir "$tmp/ar" && (cd "$tmp/ar" && ar x "$deb1") || fail "ar x failed"
for gz in "$tmp"/ar/*.gz $(find "${deb1%.deb}/data" -name '*.gz'); do
  # Bytes 4 to 8: flags, then the time (little-endian).
  fields=$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' \n')
  [ "$fields" = 0000000000 ] || fail "gzip header of ${gz#"$tmp"/} has flags and time $fields"
done

grep -r -a -l -e "$tmp" "${deb1%.deb}" "${deb2%.deb}" > "$tmp/with_paths" &&
  { fail "build folders named in:"; cat "$tmp/with_paths" >&2; }

exit $status

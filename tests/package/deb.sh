#!/bin/sh
# `cpack -G DEB` makes a Debian package with the program, its private support library, the
# compressed manual page, the copyright file and the changelog under /usr, owned by root, with
# its control fields and no maintainer scripts; the copyright file is machine-readable and
# holds the licence of LICENSE, the changelog's latest entry is this version; the program
# unpacked from it converts the bundled sample with LD_LIBRARY_PATH unset.
# Arguments: cpack, the build folder, the source folder, bin, private library, man and doc
# folders relative to the prefix, the library's file name and its run-time name (soname), the
# project's version.
set -u
cpack=$1 build_dir=$2 source_dir=$3 bindir=$4 libdir=$5 mandir=$6 docdir=$7 lib_file=$8 lib_soname=$9
version=${10}
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
. "$source_dir/tests/package/expect.sh"

for tool in dpkg-deb dpkg-parsechangelog; do
  command -v $tool > /dev/null || { echo "FAIL: $tool not found (Debian packages dpkg, dpkg-dev)" >&2; exit 1; }
done
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
deb=$(make_deb "$cpack" "$build_dir" "$tmp") || exit 1
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "sgi2anymap_${version}_$arch.deb" ] || fail "package file named $(basename "$deb")"

dpkg-deb -c "$deb" > "$tmp/contents" || fail "dpkg-deb -c exited with $?"
awk '$2 != "root/root" { print }' "$tmp/contents" > "$tmp/not_root"
[ -s "$tmp/not_root" ] && { fail "entries not owned by root:"; cat "$tmp/not_root" >&2; }
awk '$1 !~ /^d/ { print $1, $6, $7, $8 }' "$tmp/contents" | sed 's/ *$//' | sort > "$tmp/files"
sort > "$tmp/expected" <<LIST
-rwxr-xr-x ./usr/$bindir/sgi2anymap
-rw-r--r-- ./usr/$libdir/$lib_file
lrwxrwxrwx ./usr/$libdir/$lib_soname -> $lib_file
-rw-r--r-- ./usr/$mandir/man1/sgi2anymap.1.gz
-rw-r--r-- ./usr/$docdir/copyright
-rw-r--r-- ./usr/$docdir/changelog.gz
LIST
cmp -s "$tmp/expected" "$tmp/files" || { fail "package files differ:"; diff "$tmp/expected" "$tmp/files" >&2; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sgi2anymap ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
field Maintainer | grep -q '^[^<>]*[^ <>] <[^<>@ ]*@[^<>@ ]*>$' || fail "Maintainer: $(field Maintainer)"
field Depends | grep -E -q '(^|, )libc6( |,|$)' || fail "Depends lacks libc6: $(field Depends)"
field Depends | grep -q tarvik && fail "Depends names the package's own library: $(field Depends)"
field Description | head -n 1 | grep -q 'SGI.*PGM.*PPM' || fail "Description summary: $(field Description | head -n 1)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text"
# The library is the program's own, outside the linker's folders: nothing for ldconfig, no
# shlibs for other packages, and so no maintainer scripts at all.
mkdir "$tmp/control" && dpkg-deb -e "$deb" "$tmp/control" || fail "dpkg-deb -e exited with $?"
[ "$(ls "$tmp/control" | tr '\n' ' ')" = "control md5sums " ] ||
  fail "control archive holds: $(ls "$tmp/control" | tr '\n' ' ')"

dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x exited with $?"
gzip -dc "$tmp/root/usr/$mandir/man1/sgi2anymap.1.gz" 2> /dev/null | cmp -s - "$source_dir/sgi2anymap.1" ||
  fail "the packaged manual page is not the source page"

# The copyright file: the machine-readable format, one paragraph for every file, and the
# licence text of LICENSE (indented by one space, blank lines written " .").
copyright=$tmp/root/usr/$docdir/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright: first line is $(head -n 1 "$copyright")"
grep -q '^Upstream-Name: sgi2anymap$' "$copyright" || fail "copyright: no Upstream-Name"
awk 'BEGIN { RS = "" } /^Files: \*\n/' "$copyright" > "$tmp/files_paragraph"
grep -q '^Copyright: 2026 the sgi2anymap developers$' "$tmp/files_paragraph" ||
  fail "copyright: no 'Files: *' paragraph with the project's copyright"
grep -q '^License: Expat$' "$tmp/files_paragraph" || fail "copyright: the 'Files: *' paragraph is not License: Expat"
sed -n '/^License: Expat$/,/^[^ ]/{ /^ /p; }' "$tmp/files_paragraph" | sed 's/^ \.$//; s/^ //' > "$tmp/licence"
sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | cmp -s - "$tmp/licence" ||
  { fail "copyright: the licence text is not that of LICENSE:";
    sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | diff - "$tmp/licence" >&2; }
grep -q 'Copyright (c) 2026 the sgi2anymap developers' "$source_dir/LICENSE" || fail "LICENSE names no copyright holder"

# The changelog: compressed, parsed without a warning, its latest entry for this package and
# version, signed with a full address and a date.
gzip -dc "$tmp/root/usr/$docdir/changelog.gz" > "$tmp/changelog" 2> /dev/null || fail "changelog.gz is not gzip"
(cd "$tmp" && dpkg-parsechangelog -l changelog > parsed 2> parse_warnings) || fail "dpkg-parsechangelog failed"
[ -s "$tmp/parse_warnings" ] && { fail "changelog warnings:"; cat "$tmp/parse_warnings" >&2; }
changelog_field() { sed -n "s/^$1: //p" "$tmp/parsed"; }
[ "$(changelog_field Source)" = sgi2anymap ] || fail "changelog names package $(changelog_field Source)"
[ "$(changelog_field Version)" = "$version" ] || fail "changelog's latest version $(changelog_field Version), not $version"
changelog_field Maintainer | grep -q '^[^<>]*[^ <>] <[^<>@ ]*@[^<>@ ]*>$' ||
  fail "changelog signed by $(changelog_field Maintainer)"
date -d "$(changelog_field Date)" > /dev/null 2>&1 || fail "changelog date: $(changelog_field Date)"

expect_sample "$tmp/root/usr/$bindir/sgi2anymap" "$source_dir/tests/cases/real/twelvemonkeys-normalize_8bit.sgi" \
  "$tmp" "packaged program"

exit $status

#!/bin/sh
# `cpack -G DEB` makes a Debian package with the program, its support library and the
# compressed manual page under /usr, owned by root, with its control fields; the program
# unpacked from it converts the bundled sample with LD_LIBRARY_PATH unset.
# Arguments: cpack, the build folder, the source folder, bin, lib and man folders relative to
# the prefix, the library's file name and its run-time name (soname), the project's version.
set -u
cpack=$1 build_dir=$2 source_dir=$3 bindir=$4 libdir=$5 mandir=$6 lib_file=$7 lib_soname=$8 version=$9
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
. "$source_dir/tests/package/expect.sh"

command -v dpkg-deb > /dev/null || { echo "FAIL: dpkg-deb not found (Debian package dpkg)" >&2; exit 1; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# Run from the temporary folder, so that nothing of the packaging lands elsewhere.
(cd "$tmp" && "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$tmp/out") > "$tmp/cpack.log" 2>&1
cpack_status=$?
[ $cpack_status -eq 0 ] || { cat "$tmp/cpack.log" >&2; fail "cpack exited with $cpack_status"; exit 1; }
set -- "$tmp"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { fail "expected one .deb, got: $*"; exit 1; }
deb=$1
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
LIST
cmp -s "$tmp/expected" "$tmp/files" || { fail "package files differ:"; diff "$tmp/expected" "$tmp/files" >&2; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = sgi2anymap ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
field Maintainer | grep -q '^[^<>]*[^ <>] <[^<>@ ]*@[^<>@ ]*>$' || fail "Maintainer: $(field Maintainer)"
field Depends | grep -E -q '(^|, )libc6( |,|$)' || fail "Depends lacks libc6: $(field Depends)"
field Description | head -n 1 | grep -q 'SGI.*PGM.*PPM' || fail "Description summary: $(field Description | head -n 1)"
[ "$(field Description | wc -l)" -ge 2 ] || fail "Description has no long text"
# The library is registered for other packages' dependencies and ldconfig.
dpkg-deb -I "$deb" shlibs 2> /dev/null | grep -q "^${lib_soname%%.so.*} ${lib_soname##*.so.} sgi2anymap " ||
  fail "no shlibs entry for $lib_soname"

dpkg-deb -x "$deb" "$tmp/root" || fail "dpkg-deb -x exited with $?"
gzip -dc "$tmp/root/usr/$mandir/man1/sgi2anymap.1.gz" 2> /dev/null | cmp -s - "$source_dir/sgi2anymap.1" ||
  fail "the packaged manual page is not the source page"
expect_sample "$tmp/root/usr/$bindir/sgi2anymap" "$source_dir/tests/cases/real/twelvemonkeys-normalize_8bit.sgi" \
  "$tmp" "packaged program"

exit $status

#!/bin/sh
# `cmake --install` into a fresh prefix gives exactly the program, its support library in the
# program's own library folder, the compressed manual page, the copyright file and the
# changelog; the tree still works after it is moved, with LD_LIBRARY_PATH unset, and the
# program then loads the library from inside the tree.
# Arguments: cmake, the build folder, the source folder, bin, private library, man and doc
# folders relative to the prefix, the library's file name and its run-time name (soname).
set -u
cmake=$1 build_dir=$2 source_dir=$3 bindir=$4 libdir=$5 mandir=$6 docdir=$7 lib_file=$8 lib_soname=$9
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
. "$source_dir/tests/package/expect.sh"

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build_dir" --prefix "$tmp/prefix" > "$tmp/install.log" 2>&1
install_status=$?
[ $install_status -eq 0 ] || { cat "$tmp/install.log" >&2; fail "cmake --install exited with $install_status"; exit 1; }

printf '%s\n' "./$bindir/sgi2anymap" "./$libdir/$lib_soname" "./$libdir/$lib_file" \
  "./$mandir/man1/sgi2anymap.1.gz" "./$docdir/copyright" "./$docdir/changelog.gz" | sort > "$tmp/expected.list"
(cd "$tmp/prefix" && find . ! -type d | sort) > "$tmp/installed.list"
cmp -s "$tmp/expected.list" "$tmp/installed.list" ||
  { fail "installed files differ from the expected list:"; diff "$tmp/expected.list" "$tmp/installed.list" >&2; }

[ -x "$tmp/prefix/$bindir/sgi2anymap" ] || fail "the program is not executable"
[ "$(readlink "$tmp/prefix/$libdir/$lib_soname")" = "$lib_file" ] || fail "$lib_soname does not link to $lib_file"
gzip -dc "$tmp/prefix/$mandir/man1/sgi2anymap.1.gz" 2> /dev/null | cmp -s - "$source_dir/sgi2anymap.1" ||
  fail "the installed manual page is not the source page"

# Moved, so that only a path relative to the program can find the library.
mv "$tmp/prefix" "$tmp/moved"
expect_sample "$tmp/moved/$bindir/sgi2anymap" "$source_dir/tests/cases/real/twelvemonkeys-normalize_8bit.sgi" \
  "$tmp" "installed program"
env -u LD_LIBRARY_PATH ldd "$tmp/moved/$bindir/sgi2anymap" > "$tmp/ldd" 2>&1
loaded=$(sed -n "s/^[[:space:]]*$lib_soname => \(.*\) (0x[0-9a-f]*)\$/\1/p" "$tmp/ldd")
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$tmp/moved/$libdir/$lib_soname")" ] ||
  { fail "the library is not loaded from the installed tree:"; cat "$tmp/ldd" >&2; }

# Neither the program nor its library needs the C++ run-time library, whose loading would cost
# every run more than converting a small image.
grep -q 'libstdc++' "$tmp/ldd" && { fail "the installed program loads libstdc++:"; cat "$tmp/ldd" >&2; }

# Run from a folder of decoys named as the libraries the program loads: neither the built nor
# the installed program may look for a library in the current folder.
mkdir "$tmp/decoys"
for library in libstdc++.so.6 libm.so.6 libgcc_s.so.1 libc.so.6 "$lib_soname"; do
  printf 'not a library\n' > "$tmp/decoys/$library"
done
cd "$tmp/decoys" || exit 1
for program in "$build_dir/sgi2anymap" "$tmp/moved/$bindir/sgi2anymap"; do
  expect_sample "$program" "$source_dir/tests/cases/real/twelvemonkeys-normalize_8bit.sgi" "$tmp" \
    "$program run among decoy libraries"
done

exit $status

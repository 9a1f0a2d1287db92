#!/usr/bin/env bash
# Builds and tests what this machine does not run natively, four steps side by side:
#   aarch64, s390x  cross builds with Debian's cross compilers (cmake/aarch64.cmake, s390x.cmake)
#                   and GoogleTest built from Debian's sources by the same compiler; the unit and
#                   CLI tests and the fuzz replays run under qemu-user. s390x is big-endian, as
#                   the file format is.
#   clang           the same suites built by clang++ (warnings as errors), run natively.
#   westmere        the x86-64 Release build's unit and CLI tests on an emulated processor
#                   without AVX2, where the loader picks the default copy of every cloned loop.
#   windows         the MinGW-w64 build (cmake/mingw-w64.cmake) with GoogleTest built the same
#                   way: the unit tests and fuzz replays under Wine, the Release build's CLI
#                   tests run on the Windows program under Wine, the Windows program's output
#                   compared with the Release build's on every sample and in an -outdir
#                   batch, its DLL imports, and its ZIP package.
#   static          the static musl build (SGI2ANYMAP_STATIC): no GoogleTest can be built for
#                   it, so its output is compared with the Release build's on every sample.
# Each step writes its output to build-STEP/cross_test.log, shown when the step fails.
#
#   scripts/cross_test.sh [RELEASE_BUILD]   (default: build in the repository, as scripts/test.sh
#                                            leaves it)
#
# Needs what scripts/deps.sh installs; installs nothing.
set -euo pipefail
release=$(realpath -m "${1:-$(dirname "$0")/../build}")
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# Three builds compile side by side (and two small ones beside them).
build_jobs=$(((jobs + 2) / 3))

missing=()
for tool in aarch64-linux-gnu-g++ s390x-linux-gnu-g++ clang++ qemu-aarch64 qemu-s390x qemu-x86_64 \
  x86_64-w64-mingw32-g++-posix /usr/lib/wine/wine64 /usr/lib/wine/wineserver64 musl-gcc; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("/usr/src/googletest (package googletest)")
[ -x "$release/tests/cli_tests" ] || missing+=("$release/tests/cli_tests (the Release build)")
if ((${#missing[@]} > 0)); then
  echo "cross_test: missing ${missing[*]}; scripts/deps.sh installs the tools" >&2
  exit 1
fi

# The suites that run wherever the program runs: a test that starts the program through a script
# (valgrind, conformance, package) needs a native build and is run by scripts/test.sh. The
# replay of the fuzz corpus makes a few thousand conversions, each row of a file a positioned
# read, which under Wine is a call to its server: about 5 minutes there on a quiet machine.
run_suites() {
  ctest --test-dir "$1" -j"$jobs" --timeout 900 --output-on-failure -L '^(unit|cli|replay)$'
}

# cross_build STEP [TOOLCHAIN]: the build in build-STEP with cmake/TOOLCHAIN.cmake (default STEP).
cross_build() {
  local toolchain=$root/cmake/${2:-$1}.cmake build=build-$1
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$root/$build/googletest/install" -DCMAKE_INSTALL_LIBDIR=lib
  cmake --build "$build/googletest" -j"$build_jobs"
  cmake --install "$build/googletest"
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DSGI2ANYMAP_TESTS=ON \
    -DGTest_DIR="$root/$build/googletest/install/lib/cmake/GTest"
  cmake --build "$build" -j"$build_jobs"
  run_suites "$build"
}

clang_build() {
  cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DSGI2ANYMAP_TESTS=ON
  cmake --build build-clang -j"$build_jobs"
  run_suites build-clang
}

westmere_run() {
  local qemu=(qemu-x86_64 -cpu Westmere)
  # The model must lead the loader to the default clones: the blocks translated while converting
  # a sample include some of a .default clone and none of an .avx2 one (symbol names).
  "${qemu[@]}" -d in_asm -D build-westmere/in_asm.log "$release/sgi2anymap" -quiet \
    tests/cases/real/pillow-hopper.sgi >/dev/null
  if grep '^IN: .*\.avx2$' build-westmere/in_asm.log; then
    echo "an AVX2 clone ran on the Westmere model" >&2
    return 1
  fi
  grep -q '^IN: .*\.default$' build-westmere/in_asm.log || {
    echo "no default clone ran on the Westmere model (stripped symbols?)" >&2
    return 1
  }
  rm build-westmere/in_asm.log
  timeout 300 "${qemu[@]}" "$release/tests/unit_tests" --gtest_brief=1
  SGI2ANYMAP_LAUNCHER="${qemu[*]}" timeout 300 "${qemu[@]}" "$release/tests/cli_tests" --gtest_brief=1
}

# The samples, each by name, with -channel 0 to 2, -verbose and -plain, and on standard input.
compare_samples() {
  python3 scripts/compare_builds.py "$release/sgi2anymap" "$1" tests/cases/real tests/cases/bad
}

windows_run() {
  local wine=/usr/lib/wine/wine64 retries=$root/build-windows/wine_retries.log
  export WINEPREFIX=$root/build-windows/wine WINEDEBUG=-all SGI2ANYMAP_WINE_RETRIES=$retries
  : >"$retries"
  # A server that stays for the whole step, and the prefix made before the build, since
  # listing the tests would otherwise wait a minute for Wine's services. The server is ended
  # when the step ends, however it ends.
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver64 -p
  trap '/usr/lib/wine/wineserver64 -k || true' EXIT
  "$wine" wineboot --init
  cross_build windows mingw-w64
  SGI2ANYMAP_PROGRAM=$root/build-windows/sgi2anymap.exe SGI2ANYMAP_LAUNCHER=$wine \
    timeout 300 "$release/tests/cli_tests" --gtest_brief=1
  compare_samples "$wine $root/build-windows/sgi2anymap.exe"
  # The manual's batch file for cmd, as the page gives it, over a folder of names with spaces,
  # a leading "-" and UTF-8, and a broken file: each output as the native build writes it, and
  # for the broken file no output, one line that names it, and status 1.
  local batch=build-windows/batch name status
  rm -rf "$batch" && mkdir -p "$batch"
  sed -n '/^@echo off$/,/^exit \/b/{s/\\-/-/g; p}' sgi2anymap.1 >"$batch/convert-folder.cmd"
  grep -q '^exit /b' "$batch/convert-folder.cmd" || { echo "no cmd batch file in sgi2anymap.1" >&2; return 1; }
  cp build-windows/sgi2anymap.exe "$batch/"
  cp tests/cases/real/pillow-hopper.sgi "$batch/photo 1 with space.sgi"
  cp tests/cases/real/gen-ffmpeg-hopper-rle.sgi "$batch/-dash.sgi"
  cp tests/cases/real/pillow-hopper.bw "$batch/café_写真.sgi"
  head -c 1000 tests/cases/real/pillow-hopper.sgi >"$batch/broken file.sgi"
  status=0
  (cd "$batch" && "$wine" cmd /c convert-folder.cmd) >"$batch.out" 2>"$batch.err" || status=$?
  for name in "photo 1 with space.sgi" "-dash.sgi" "café_写真.sgi"; do
    "$release/sgi2anymap" -quiet -- "$batch/$name" | cmp -- - "$batch/$name.pnm" ||
      { echo "the manual's cmd batch file did not convert $name" >&2; return 1; }
  done
  printf 'broken file.sgi: premature EOF\r\n' | cmp -- - "$batch.err" && [ ! -s "$batch.out" ] && [ "$status" = 1 ] &&
    [ ! -e "$batch/broken file.sgi.pnm" ] && ! ls -A "$batch" | grep -q '^\.sgi2anymap-' || {
    echo "the manual's cmd batch file: status $status, out $(od -c "$batch.out"), err $(od -c "$batch.err")" >&2
    return 1
  }
  echo "the manual's cmd batch file: 3 files converted, 1 failed as told"
  # -outdir on a folder of samples with a damaged one and a UTF-8 name: the Windows program's
  # outputs and messages are the native build's.
  local folder=build-windows/outdir
  rm -rf "$folder" && mkdir -p "$folder/in" "$folder/windows" "$folder/native"
  cp tests/cases/real/*.sgi tests/cases/bad/pillow-crash-754d9c7e.sgi "$folder/in/"
  cp tests/cases/real/pillow-hopper.rgb "$folder/in/café ü.rgb"
  local windows_status=0 native_status=0
  (cd "$folder/in" && "$wine" "$root/build-windows/sgi2anymap.exe" -outdir ../windows -- *) >"$folder/windows.err" 2>&1 ||
    windows_status=$?
  (cd "$folder/in" && "$release/sgi2anymap" -outdir ../native -- *) >"$folder/native.err" 2>&1 || native_status=$?
  [ "$windows_status" -eq 1 ] && [ "$native_status" -eq 1 ] ||
    { echo "-outdir with a damaged file: status $windows_status under Wine, $native_status natively" >&2; return 1; }
  diff -r "$folder/native" "$folder/windows" &&
    diff "$folder/native.err" "$folder/windows.err" ||
    { echo "the Windows program's -outdir differs from the native one's" >&2; return 1; }
  echo "-outdir under Wine: $(ls "$folder/windows" | wc -l) outputs as the native build's, one damaged file told of"
  # Windows' own DLLs only: the C++ and GCC run-time libraries and winpthread are linked in.
  local imports
  imports=$(x86_64-w64-mingw32-objdump -p build-windows/sgi2anymap.exe | awk '/DLL Name:/ { print $3 }' | sort)
  echo "imports:" $imports
  if echo "$imports" | grep -qivxE 'kernel32\.dll|msvcrt\.dll|advapi32\.dll|user32\.dll|ntdll\.dll'; then
    echo "sgi2anymap.exe imports a DLL that Windows does not have" >&2
    return 1
  fi
  (cd build-windows && cpack -G ZIP)
  local folder=sgi2anymap-$(sed -n 's/^project(sgi2anymap VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)-win64
  local zip=build-windows/$folder.zip
  python3 -c 'import sys, zipfile; print(" ".join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))' "$zip" |
    grep -qx "$folder/LICENSE $folder/sgi2anymap.exe $folder/sgi2anymap.txt" || {
    echo "$zip does not hold LICENSE, sgi2anymap.exe and sgi2anymap.txt alone, in $folder/" >&2
    return 1
  }
  echo "$zip: $(wc -c <"$zip") bytes; sgi2anymap.exe $(wc -c <build-windows/sgi2anymap.exe) bytes" \
    "($(python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2]).file_size)' \
      "$zip" "$folder/sgi2anymap.exe") stripped, in the ZIP);" \
    "Wine runs retried: $(wc -l <"$retries")"
}

static_run() {
  cmake -S . -B build-static -DSGI2ANYMAP_STATIC=ON
  cmake --build build-static -j"$build_jobs"
  file build-static/sgi2anymap | grep -q 'statically linked' || {
    echo "build-static/sgi2anymap is not statically linked" >&2
    return 1
  }
  compare_samples build-static/sgi2anymap
}

steps=(aarch64 s390x clang westmere windows static)
pids=()
for step in "${steps[@]}"; do
  mkdir -p "build-$step"
  case $step in
    aarch64 | s390x) command=(cross_build "$step") ;;
    clang) command=(clang_build) ;;
    westmere) command=(westmere_run) ;;
    windows) command=(windows_run) ;;
    static) command=(static_run) ;;
  esac
  (
    start=$(date +%s%N)
    "${command[@]}"
    awk -v step="$step" -v start="$start" -v end="$(date +%s%N)" \
      'BEGIN { printf "%s: passed in %.1f s\n", step, (end - start) / 1e9 }'
  ) >"build-$step/cross_test.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!steps[@]}"; do
  step=${steps[$i]}
  if wait "${pids[$i]}"; then
    tail -n 1 "build-$step/cross_test.log"
  else
    cat "build-$step/cross_test.log"
    echo "$step: FAILED (build-$step/cross_test.log)"
    failed+=("$step")
  fi
done
((${#failed[@]} == 0))

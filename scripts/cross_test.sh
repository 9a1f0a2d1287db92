#!/usr/bin/env bash
# Builds and tests what this machine does not run natively, four steps side by side:
#   aarch64, s390x  cross builds with Debian's cross compilers (cmake/aarch64.cmake, s390x.cmake)
#                   and GoogleTest built from Debian's sources by the same compiler; the unit and
#                   CLI tests and the fuzz replays run under qemu-user. s390x is big-endian, as
#                   the file format is.
#   clang           the same suites built by clang++ (warnings as errors), run natively.
#   westmere        the x86-64 Release build's unit and CLI tests on an emulated processor
#                   without AVX2, where the loader picks the default copy of every cloned loop.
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
# Three builds compile side by side.
build_jobs=$(((jobs + 2) / 3))

missing=()
for tool in aarch64-linux-gnu-g++ s390x-linux-gnu-g++ clang++ qemu-aarch64 qemu-s390x qemu-x86_64; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("/usr/src/googletest (package googletest)")
[ -x "$release/tests/cli_tests" ] || missing+=("$release/tests/cli_tests (the Release build)")
if ((${#missing[@]} > 0)); then
  echo "cross_test: missing ${missing[*]}; scripts/deps.sh installs the tools" >&2
  exit 1
fi

# The suites that run wherever the program runs: a test that starts the program through a script
# (valgrind, conformance, package) needs a native build and is run by scripts/test.sh.
run_suites() {
  ctest --test-dir "$1" -j"$jobs" --timeout 300 --output-on-failure -L '^(unit|cli|replay)$'
}

cross_build() {
  local toolchain=$root/cmake/$1.cmake build=build-$1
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

steps=(aarch64 s390x clang westmere)
pids=()
for step in "${steps[@]}"; do
  mkdir -p "build-$step"
  case $step in
    aarch64 | s390x) command=(cross_build "$step") ;;
    clang) command=(clang_build) ;;
    westmere) command=(westmere_run) ;;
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

#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and this machine lacks.
set -euo pipefail

packages=(
  cmake g++ libgtest-dev            # build and unit tests
  clang libclang-rt-14-dev          # fuzz targets
  valgrind                          # memcheck over the sample files
  strace                            # read, seek and write faults injected into runs
  time                              # GNU time: wall time and peak memory of the hostile-file runs
  python3 python3-pil python3-numpy imagemagick graphicsmagick  # conformance with independent decoders (without
                                                  # recommends: those would bring other converters)
  groff-base man-db dpkg-dev file   # manual page and Debian package checks
  lintian git                       # the package's lint, and the commit time its reproducible
                                    # build is dated with
  g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user googletest  # cross builds run under
                                    # emulation, with GoogleTest built from its sources
  g++-mingw-w64-x86-64-posix wine64 # the Windows build, its tests run under Wine
  musl-tools                        # the static Linux program (SGI2ANYMAP_STATIC)
  openssh-server openssh-client parallel rsync  # the many-machines recipe, run against a real ssh
                                    # server on this machine
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

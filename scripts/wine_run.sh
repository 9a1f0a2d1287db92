#!/bin/sh
# Runs a Windows program under Wine, for ctest and gtest_discover_tests (the emulator of
# cmake/mingw-w64.cmake): wine64 PROGRAM ARGUMENT..., its status its own. Wine's client now
# and then loses its server connection ("wine client error:0: recvmsg: Connection reset by
# peer", a few runs in thousands); a run that printed that exact line is run again, at most
# twice more, and each retry is noted on standard error and, when SGI2ANYMAP_WINE_RETRIES
# names a file, as a line appended to it. The program's standard output and
# error are held until it ends, so that a failed try leaves nothing behind; standard input is
# not read again, and no test program reads it.
#
#   wine_run.sh PROGRAM.exe ARGUMENT...
set -u
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
: "${WINEDEBUG:=-all}"
export WINEDEBUG
held=$(mktemp -d)
trap 'rm -rf "$held"' EXIT
flake="wine client error:0: recvmsg: Connection reset by peer"
tries=0
while :; do
  "$wine" "$@" >"$held/out" 2>"$held/err"
  status=$?
  tries=$((tries + 1))
  grep -qxF "$flake" "$held/err" && [ "$tries" -lt 3 ] || break
  echo "wine_run: retried after \"$flake\" ($*)" >&2
  [ -z "${SGI2ANYMAP_WINE_RETRIES:-}" ] || echo "$*" >>"$SGI2ANYMAP_WINE_RETRIES"
done
cat "$held/out"
cat "$held/err" >&2
exit "$status"

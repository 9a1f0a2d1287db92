#!/bin/sh
# Runs the program under valgrind's memcheck over every sample file, with no options and
# with -channel 0. The program itself may succeed (0) or refuse the file (1); valgrind's own
# status 99 means an invalid read or write or a use of uninitialised memory. Leaks are not
# errors: the run's records live until the process ends by design.
#
#   valgrind_table.sh VALGRIND PROGRAM DIRECTORY...
set -u

valgrind=$1
program=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT

runs=0
failures=0
for directory in "$@"; do
  for file in "$directory"/*; do
    [ -f "$file" ] || continue
    for options in "" "-channel 0"; do
      # shellcheck disable=SC2086  # $options is zero or two words
      "$valgrind" -q --error-exitcode=99 --errors-for-leak-kinds=none --log-file="$log" \
        "$program" $options "$file" >/dev/null 2>&1
      status=$?
      runs=$((runs + 1))
      if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
        echo "FAIL (status $status): $program $options $file" >&2
        cat "$log" >&2
        failures=$((failures + 1))
      fi
    done
  done
done

echo "valgrind: $runs runs, $failures failed"
[ "$runs" -gt 0 ] && [ "$failures" -eq 0 ]

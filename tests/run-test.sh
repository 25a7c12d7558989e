#!/usr/bin/env bash
# Runs one test program under Wine for CTest: run-test.sh LOADER PROGRAM ARGS...
#
# Wine 8 now and then ends a test program with a fault of its own on the way
# out, after the program reported every test passed. That case, and only
# that one, is run a second time; the rerun is printed with its reason and
# noted in $CTREVT_RERUN_LOG, and the second run's result counts. Any other
# failure fails.
set -u
loader=$1
shift
case " $* " in
  *" --gtest_list_tests "*) exec "$loader" "$@" ;;
esac
out=$(mktemp "${TMPDIR:-/tmp}/ctrevt-test.XXXXXX")
trap 'rm -f "$out"' EXIT

# Wine's output goes to a file, never through a pipe.
run() {
  "$loader" "$@" >"$out" 2>&1
  status=$?
  cat "$out"
}

# Every test passed, none failed, and yet the program did not exit with 0.
passed_then_died() {
  [ "$status" -ne 0 ] && grep -q '^\[  PASSED  \] [1-9][0-9]* test' "$out" &&
    ! grep -q '^\[  FAILED  \]' "$out"
}

run "$@"
if passed_then_died; then
  reason="$(basename "$1") $2: every test passed, then the program exited with status $status"
  # What Wine said about it, if it said anything.
  wine_said=$(grep -m1 '^wine: ' "$out" || grep -m1 -E '^[0-9a-f]{4}:err:' "$out")
  [ -n "$wine_said" ] && reason="$reason ($wine_said)"
  echo "RERUN: $reason"
  [ -n "${CTREVT_RERUN_LOG:-}" ] && echo "$reason" >>"$CTREVT_RERUN_LOG"
  run "$@"
fi
exit "$status"

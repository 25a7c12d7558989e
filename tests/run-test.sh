#!/usr/bin/env bash
# Runs one test program under Wine for CTest: run-test.sh LOADER PROGRAM ARGS...
#
# Two faults of Wine's own get a second run, and only they: a test program
# that reported every test passed and then died on its way out, and one that
# exited before it printed anything of its own (under load Wine now and then
# fails to start a process at all; seen in 64-bit prefixes). A rerun is
# printed with its reason and noted in $CTREVT_RERUN_LOG, and the second
# run's result counts. A test's own retries (lines "RETRY: ...") are noted
# there too. Any other failure fails, and so does a GoogleTest program that
# exits with 0 but never prints its summary.
set -u
loader=$1
shift
# Wine's own errors about the process's memory too: a program that Wine
# could not start (under address randomisation the 64-bit loader now and
# then fails to map its shared user data) then says why.
export WINEDEBUG="${WINEDEBUG:+$WINEDEBUG,}err+virtual"
out=$(mktemp "${TMPDIR:-/tmp}/ctrevt-test.XXXXXX")
trap 'rm -f "$out" "$out.err"' EXIT

# Wine's own lines: "wine: ...", and its debug channels' lines, with the
# thread's number in front or, before the thread exists, without it.
wine_line='^(wine: |([0-9a-f]{4}:)?(err|warn|fixme):)'

# The listing CTest reads the test names from (stdout only). One that Wine
# could not start, printing nothing but its own lines, runs once more; the
# rerun is told on stderr and noted in $CTREVT_RERUN_LOG.
case " $* " in
  *" --gtest_list_tests "*)
    "$loader" "$@" >"$out" 2>"$out.err"
    status=$?
    if [ "$status" -ne 0 ] && [ ! -s "$out" ] && ! grep -q -v -E "$wine_line" "$out.err"; then
      reason="$(basename "$1") --gtest_list_tests: exited with status $status before printing anything"
      wine_said=$(grep -m1 -E '^(wine: |([0-9a-f]{4}:)?err:)' "$out.err")
      [ -n "$wine_said" ] && reason="$reason ($wine_said)"
      echo "RERUN: $reason" >&2
      [ -n "${CTREVT_RERUN_LOG:-}" ] && echo "$reason" >>"$CTREVT_RERUN_LOG"
      "$loader" "$@" >"$out" 2>"$out.err"
      status=$?
    fi
    cat "$out"
    cat "$out.err" >&2
    exit "$status"
    ;;
esac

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

# Failed, and printed nothing but Wine's own lines: the program never ran.
never_started() {
  [ "$status" -ne 0 ] && ! grep -q -v -E "$wine_line" "$out"
}

# A GoogleTest program that exited with 0 without its closing summary died
# on the way (Wine ends a program whose stack overflows with status 0).
died_silently() {
  [ "$status" -eq 0 ] && grep -q '^\[==========\] Running ' "$out" &&
    ! grep -q '^\[  PASSED  \] [0-9]* test' "$out"
}

note_retries() {
  local retries
  [ -n "${CTREVT_RERUN_LOG:-}" ] || return 0
  retries=$(grep '^RETRY: ' "$out") || return 0
  sed "s|^RETRY: |$(basename "$1") $2: |" <<<"$retries" >>"$CTREVT_RERUN_LOG"
}

run "$@"
note_retries "$@"
if never_started; then
  reason="$(basename "$1") $2: exited with status $status before printing anything"
  wine_said=$(grep -m1 -E '^(wine: |([0-9a-f]{4}:)?err:)' "$out")
  [ -n "$wine_said" ] && reason="$reason ($wine_said)"
  echo "RERUN: $reason"
  [ -n "${CTREVT_RERUN_LOG:-}" ] && echo "$reason" >>"$CTREVT_RERUN_LOG"
  run "$@"
  note_retries "$@"
elif passed_then_died; then
  reason="$(basename "$1") $2: every test passed, then the program exited with status $status"
  # What Wine said about it, if it said anything.
  wine_said=$(grep -m1 '^wine: ' "$out" || grep -m1 -E '^([0-9a-f]{4}:)?err:' "$out")
  [ -n "$wine_said" ] && reason="$reason ($wine_said)"
  echo "RERUN: $reason"
  [ -n "${CTREVT_RERUN_LOG:-}" ] && echo "$reason" >>"$CTREVT_RERUN_LOG"
  run "$@"
fi
if died_silently; then
  echo "FAILED: $(basename "$1") $2: exited with status 0 before GoogleTest's summary"
  status=1
fi
exit "$status"

#!/usr/bin/env bash
# The side-by-side suite, in the WoW64 prefix of WINEPREFIX: both modules,
# each with its page extension (CtrEvtPage.dll) beside it, registered (the
# 64-bit ones by the 64-bit regsvr32, the 32-bit ones by
# syswow64\regsvr32), a 64-bit and a 32-bit client each served by its own;
# one module unregistered and the other still whole; then both gone and
# nothing of ours left.
# Usage: run.sh x86_goes_first|x64_goes_first BIN64 BIN32 WORKDIR
set -u
order=$1
bin64=$2
bin32=$3
work=$4
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../scripts" && pwd)
wine64=/usr/lib/wine/wine64
mkdir -p "$work"
failures=0

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
module64=$(windows_path "$bin64/CtrEvtBrdcstr.dll")
module32=$(windows_path "$bin32/CtrEvtBrdcstr.dll")
regsvr32_64='C:\windows\system32\regsvr32.exe'
regsvr32_32='C:\windows\syswow64\regsvr32.exe'
cscript_64='C:\windows\system32\cscript.exe'
cscript_32='C:\windows\syswow64\cscript.exe'

step() { echo "--- $*"; }
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# Wine's output goes to a file, never through a pipe. The module first, the
# page extension after it; unregistering, the other way round.
regsvr32() {  # BITS [/u]
  local bits=$1 program module dll dlls
  shift
  if [ "$bits" = 64 ]; then program=$regsvr32_64 module=$module64; else program=$regsvr32_32 module=$module32; fi
  dlls=("$module" "${module%CtrEvtBrdcstr.dll}CtrEvtPage.dll")
  [ "${1:-}" = /u ] && dlls=("${dlls[1]}" "${dlls[0]}")
  for dll in "${dlls[@]}"; do
    "$wine64" "$program" /s "$@" "$dll" >"$work/regsvr32.log" 2>&1 ||
      { fail "regsvr32 $* of the $bits-bit ${dll##*\\} (exit $?)"; cat "$work/regsvr32.log"; }
  done
}

client() {  # BITS SUITE
  local bin=$bin32
  [ "$1" = 64 ] && bin=$bin64
  "$here/../run-test.sh" "$wine64" "$bin/sidebyside_tests.exe" --gtest_filter="$2.*" \
    >"$work/client.log" 2>&1 || { fail "$1-bit client, $2"; cat "$work/client.log"; return; }
  echo "$1-bit client, $2: $(grep -c '^\[       OK \]' "$work/client.log") tests passed"
}

# A log holding nothing but Wine's own lines: the host never ran the script
# (under load Wine now and then fails to start a process at all).
never_started() {  # LOG
  ! grep -q -v -E '^(wine: |[0-9a-f]{4}:(err|warn|fixme):)' "$1"
}

# Each script prints PASS as its last line; cscript exits with 0 even when a
# script dies of an uncaught error. A script that never started gets one
# printed rerun, noted in $CTREVT_RERUN_LOG; the second run's result counts.
scripts_run() {  # BITS
  local host=$cscript_32 script status reason wine_said
  [ "$1" = 64 ] && host=$cscript_64
  for script in hub_road.js hub_road.vbs dispatch_members.js; do
    (cd "$scripts" && "$wine64" "$host" //nologo "$script") >"$work/script.log" 2>&1
    status=$?
    if never_started "$work/script.log"; then
      reason="$script under the $1-bit cscript: exited with status $status before printing anything"
      wine_said=$(grep -m1 -E '^(wine: |[0-9a-f]{4}:err:)' "$work/script.log")
      [ -n "$wine_said" ] && reason="$reason ($wine_said)"
      echo "RERUN: $reason"
      [ -n "${CTREVT_RERUN_LOG:-}" ] && echo "sidebyside.$order $reason" >>"$CTREVT_RERUN_LOG"
      (cd "$scripts" && "$wine64" "$host" //nologo "$script") >"$work/script.log" 2>&1
      status=$?
    fi
    if [ "$status" -ne 0 ] || ! tail -n 1 "$work/script.log" | grep -q '^PASS '; then
      fail "$script under the $1-bit cscript"
      cat "$work/script.log"
    else
      echo "$script under the $1-bit cscript: $(tail -n 1 "$work/script.log")"
    fi
  done
}

whole() {  # BITS: everything a client of that bitness does works
  client "$1" Registered
  scripts_run "$1"
}

# The monitor's snapshot and live tests of one bitness against a page host
# of the other: the watcher's calls cross bitnesses through each view's
# registration of the page extension. The tests unregister the extension of
# their own bitness when they end, so it is registered again after them.
monitor_across() {  # MONITOR_BITS
  local bin=$bin32 host=$bin64 hostbits=64
  [ "$1" = 64 ] && bin=$bin64 host=$bin32 hostbits=32
  CTREVT_PAGE_HOST_DIR="$(windows_path "$host")\\" "$here/../run-test.sh" "$wine64" \
    "$bin/monitor_tests.exe" \
    --gtest_filter='MonitorTest.SnapshotOfAPageInAnotherProcess:MonitorTest.LiveRecordsUntilThePageEnds' \
    >"$work/monitor.log" 2>&1 ||
    { fail "$1-bit monitor of a $hostbits-bit page"; cat "$work/monitor.log"; }
  grep -q '^\[  PASSED  \]' "$work/monitor.log" &&
    echo "$1-bit monitor of a $hostbits-bit page: $(grep -c '^\[       OK \]' "$work/monitor.log") tests passed"
  regsvr32 "$1"
}

if [ "$order" = x86_goes_first ]; then first=32 second=64; else first=64 second=32; fi

step "start from nothing of ours"
for module in "${module64%CtrEvtBrdcstr.dll}CtrEvtPage.dll" "$module64"; do
  "$wine64" "$regsvr32_64" /u /s "$module" >/dev/null 2>&1
done
for module in "${module32%CtrEvtBrdcstr.dll}CtrEvtPage.dll" "$module32"; do
  "$wine64" "$regsvr32_32" /u /s "$module" >/dev/null 2>&1
done
client 64 NothingLeft

step "register the $second-bit module, then the $first-bit one"
regsvr32 "$second"
regsvr32 "$first"
whole 64
whole 32
monitor_across 64
monitor_across 32
# Negative keys need a 32-bit process with memory above 2 GB, as under WoW64.
"$here/../run-test.sh" "$wine64" "$bin32/broadcaster_tests.exe" \
  --gtest_filter='*DeliveryFollowsAscendingSignedKeys' >"$work/high.log" 2>&1 ||
  { fail "32-bit delivery above 2 GB"; cat "$work/high.log"; }
grep -q '^\[  SKIPPED \]' "$work/high.log" && fail "32-bit delivery above 2 GB was skipped"
grep -q '^\[       OK \]' "$work/high.log" && echo "32-bit delivery to listeners above 2 GB: passed"

step "unregister the $first-bit module: the $second-bit one stays whole"
regsvr32 "$first" /u
client "$first" Unregistered
whole "$second"

step "unregister the $second-bit module: nothing of ours is left"
regsvr32 "$second" /u
client 64 NothingLeft
client 32 NothingLeft

[ "$failures" -eq 0 ] && echo "PASS: side by side, the $first-bit module unregistered first"
exit $((failures > 0))

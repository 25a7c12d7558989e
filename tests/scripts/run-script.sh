#!/usr/bin/env bash
# Runs one script client under cscript, as a page's script would meet the
# module: registered the way an installer registers it, then created by
# ProgID. Usage: run-script.sh EMULATOR BIN_DIR SCRIPT LOG [EXPECTED]
# With EXPECTED (a transcript), the script's output must be exactly that
# instead of ending in "PASS".
#
# cscript on Wine exits with 0 when a script dies of an uncaught error, so a
# run passes only with exit code 0 and the script's closing "PASS" line.
# Wine's output goes to a file, never through a pipe.
set -u
emulator=$1
bin_dir=$2
script=$3
log=$4
expected=${5:-}

# Registration again for every script, of both modules and the C++ test
# widget: other registry tests may have undone it since the last one.
for module in CtrEvtBrdcstr.dll CtrEvtScript.dll CtrEvtPage.dll CppWidget.dll; do
  (cd "$bin_dir" && "$emulator" regsvr32 /s "$module") >"$log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "regsvr32 /s $module failed with exit code $rc"
    cat "$log"
    exit 1
  fi
done

(cd "$(dirname "$script")" && "$emulator" cscript //nologo "$(basename "$script")") >"$log" 2>&1
rc=$?
cat "$log"
if [ "$rc" -ne 0 ]; then
  echo "cscript exited with code $rc"
  exit 1
fi
if [ -n "$expected" ]; then
  tr -d '\r' <"$log" | diff -u "$expected" - || { echo "the output is not $expected"; exit 1; }
  exit 0
fi
if ! tail -n 1 "$log" | grep -q '^PASS '; then
  echo "the script ended before its last check (uncaught script error?)"
  exit 1
fi

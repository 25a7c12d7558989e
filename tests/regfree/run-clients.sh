#!/usr/bin/env bash
# Runs the manifested and the unmanifested client in a prefix made afresh,
# so that nothing of the module is registered in it.
# Usage: run-clients.sh EMULATOR PREFIX BIN_DIR
set -u
emulator=$1
export WINEPREFIX=$2
bin_dir=$3
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$emulator" in
  *wine64) export WINEARCH=win64 ;;
  *) export WINEARCH=win32 ;;
esac
log="$WINEPREFIX.log"
trap 'wineserver -k 2>/dev/null || true' EXIT

rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
"$emulator" wineboot -i >"$log" 2>&1
wineserver -w
# A new prefix keeps its service database locked for a while, and the
# running object table needs the RPC service: wait until it runs.
for attempt in $(seq 1 30); do
  "$emulator" net start RpcSs >"$log" 2>&1 && break
  grep -qi 'already running' "$log" && break
  echo "RPC service not up yet (attempt $attempt): $(tr -d '\r' <"$log" | tail -n 1)"
  [ "$attempt" -eq 30 ] && { echo "the RPC service never started"; exit 1; }
  sleep 1
done

# The unmanifested client first: Wine's marshaller registers the type
# library when the manifested one crosses apartments.
status=0
for client in unmanifested_client_tests manifested_client_tests; do
  (cd "$bin_dir" && "$emulator" "$client.exe") >"$log" 2>&1
  rc=$?
  cat "$log"
  if [ "$rc" -ne 0 ]; then
    echo "$client exited with code $rc"
    status=1
  fi
done
exit $status

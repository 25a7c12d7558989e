#!/usr/bin/env bash
# Installs the build tree into a folder as a release package, builds the
# example client from that folder alone, and runs it and the script examples
# under Wine in a fresh prefix.
# Usage: run-package-test.sh BUILD_DIR WORK_DIR EMULATOR OBJDUMP C_COMPILER CXX_COMPILER RC_COMPILER
set -u
build_dir=$1
work=$2
emulator=$3
objdump=$4
c_compiler=$5
cxx_compiler=$6
rc_compiler=$7
package="$work/CtrEvtBrdcstr"
export WINEPREFIX="$work/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$emulator" in
  *wine64) export WINEARCH=win64 bitness=x64 ;;
  *) export WINEARCH=win32 bitness=x86 ;;
esac
log="$work/step.log"
fail() {
  echo "FAIL: $*"
  [ -f "$log" ] && cat "$log"
  exit 1
}
trap 'wineserver -k 2>/dev/null || true' EXIT

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build_dir" --prefix "$package" >"$log" 2>&1 || fail "cmake --install"

for file in "$bitness/CtrEvtBrdcstr.dll" "$bitness/CtrEvtBrdcstr.tlb" \
  "$bitness/CtrEvtBrdcstr.sxs.manifest" "$bitness/CtrEvtScript.dll" "$bitness/CtrEvtScript.tlb" \
  "$bitness/ZVCtrEvtBrdcstr18.CtrEvtScript.manifest" "$bitness/CtrEvtPage.dll" \
  "$bitness/CtrEvtPage.tlb" "$bitness/CtrEvtPage.dll.debug" "$bitness/ctrevt-monitor.exe" \
  "$bitness/ctrevt-monitor.exe.debug" "$bitness/ZVCtrEvtBrdcstr18.CtrEvtPage.manifest" \
  include/CtrEvtPage.h include/CtrEvtPage_i.c include/ScopedSubscription.h include/CtrEvtBrdcstr.h \
  include/CtrEvtBrdcstr_i.c include/CtrEvtScript.h include/CtrEvtScript_i.c include/ResultCodes.h lib/cmake/CtrEvtBrdcstr/CtrEvtBrdcstrConfig.cmake \
  lib/cmake/CtrEvtBrdcstr/CtrEvtBrdcstrConfigVersion.cmake examples/cpp/CMakeLists.txt \
  examples/cpp/client.cpp examples/scripts/client.js examples/scripts/client.vbs \
  examples/scripts/listener.js examples/scripts/subscribe.js doc/guide.md doc/results.md LICENSE THIRD-PARTY-NOTICES.txt \
  CHANGELOG.md "$bitness/CtrEvtBrdcstr.dll.debug" "$bitness/CtrEvtScript.dll.debug"; do
  [ -f "$package/$file" ] || fail "the package lacks $file"
done
[ -e "$package/doc/README.md" ] && fail "the package ships the developer README"
for module in CtrEvtBrdcstr.dll CtrEvtScript.dll CtrEvtPage.dll ctrevt-monitor.exe; do
  "$objdump" -h "$package/$bitness/$module" >"$log" 2>&1 || fail "objdump $module"
  grep -q '\.debug_' "$log" && fail "the packaged $module still has debug sections"
  grep -q '\.gnu_debuglink' "$log" || fail "the packaged $module names no symbol file"
done
# The symbol file is the stripped module's: addr2line, given the module
# alone, finds an export's function and source line through the link.
tools="${objdump%objdump}"
base=0x$("$objdump" -p "$package/$bitness/CtrEvtBrdcstr.dll" | awk '$1 == "ImageBase" {print $2}')
"$objdump" -p "$package/$bitness/CtrEvtBrdcstr.dll" >"$log" 2>&1
index=$(sed -n 's/^\s*\[ *\([0-9]*\)\] DllGetClassObject$/\1/p' "$log")
rva=$(sed -n "s/^\s*\[ *$index\] +base\[ *[0-9]*\] \([0-9a-f]*\) Export RVA$/\1/p" "$log")
[ -n "$rva" ] || fail "no address of DllGetClassObject in the export table"
"${tools}addr2line" -f -e "$package/$bitness/CtrEvtBrdcstr.dll" "$(printf '0x%x' $((base + 0x$rva)))" \
  >"$log" 2>&1 || fail "addr2line"
grep -qxE 'DllGetClassObject(@[0-9]+)?' "$log" && grep -q '/Exports.cpp:[0-9]' "$log" ||
  fail "the symbol file does not give DllGetClassObject's source line"
# The type libraries carry a commit's time, not widl's: the build's own
# copy differs from the shipped one only in the stamp.
for typelib in CtrEvtBrdcstr CtrEvtScript CtrEvtPage; do
  shipped="$package/$bitness/$typelib.tlb"
  text=$(grep -ao 'Created by WIDL version [0-9.]* at [A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]* [0-9]*' "$shipped")
  stamp=$(TZ=UTC date -d "${text#* at }" +%s 2>/dev/null) || fail "$typelib.tlb has no creation time"
  git -C "$(dirname "$0")" log --format=%ct | grep -qx "$stamp" ||
    fail "$typelib.tlb carries $text, which is no commit's time"
  # ... and its time_t (VT_UI4, little-endian) says the same.
  le=$(printf '%08x' "$stamp" | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')
  od -An -v -tx1 "$shipped" | tr -d ' \n' | grep -q "1300$le" ||
    fail "$typelib.tlb's creation time_t is not the stamp's $stamp"
  built=$(find "$build_dir" -path "*/contract/$typelib.tlb" | head -n 1)
  differing=$(cmp -l "$shipped" "$built" | wc -l)
  [ "$differing" -le 28 ] || fail "$typelib.tlb differs from the build's in $differing bytes"
done
# The package's version is the module's own, from its version block.
strings="${objdump%objdump}strings"
module_version=$("$strings" -el "$package/$bitness/CtrEvtBrdcstr.dll" | grep -A1 -x FileVersion | tail -n 1)
package_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' \
  "$package/lib/cmake/CtrEvtBrdcstr/CtrEvtBrdcstrConfigVersion.cmake")
[ -n "$module_version" ] && [ "$module_version" = "$package_version" ] ||
  fail "package version '$package_version' is not the module's '$module_version'"
grep -q "version=\"$module_version\"" "$package/$bitness/CtrEvtBrdcstr.sxs.manifest" ||
  fail "the assembly manifest does not carry the module's version $module_version"

# The client sees only the package: its own copy of the example, and the
# package folder as the one place to find CtrEvtBrdcstr in.
cmake -S "$package/examples/cpp" -B "$work/client" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$c_compiler" \
  -DCMAKE_CXX_COMPILER="$cxx_compiler" -DCMAKE_RC_COMPILER="$rc_compiler" \
  -DCMAKE_PREFIX_PATH="$package" >"$log" 2>&1 || fail "configure the example client"
cmake --build "$work/client" >"$log" 2>&1 || fail "build the example client"

mkdir -p "$WINEPREFIX"
"$emulator" wineboot -i >"$log" 2>&1
wineserver -w
# A new prefix keeps its service database locked for a while, and the
# running object table needs the RPC service: wait until it runs.
for attempt in $(seq 1 30); do
  "$emulator" net start RpcSs >"$log" 2>&1 && break
  grep -qi 'already running' "$log" && break
  echo "RPC service not up yet (attempt $attempt): $(tr -d '\r' <"$log" | tail -n 1)"
  [ "$attempt" -eq 30 ] && fail "the RPC service never started"
  sleep 1
done

# Nothing is registered yet: the client uses the module through its manifest.
(cd "$work/client" && "$emulator" client.exe) >"$log" 2>&1 || fail "client.exe exited with $?"
cat "$log"
tail -n 1 "$log" | grep -q '^PASS' || fail "client.exe did not end with PASS"

# Scripts need the module registered, as an installer registers it, and a
# script that listens the companion too.
for module in CtrEvtBrdcstr CtrEvtScript CtrEvtPage; do
  (cd "$package/$bitness" && "$emulator" regsvr32 /s $module.dll) >"$log" 2>&1 ||
    fail "regsvr32 of the packaged $module.dll"
done
for script in client.js client.vbs listener.js; do
  (cd "$package/examples/scripts" && "$emulator" cscript //nologo "$script") >"$log" 2>&1 ||
    fail "$script exited with $?"
  cat "$log"
  # cscript on Wine exits with 0 after an uncaught script error.
  tail -n 1 "$log" | tr -d '\r' | grep -q '^PASS' || fail "$script did not end with PASS"
done
for module in CtrEvtPage CtrEvtScript CtrEvtBrdcstr; do
  (cd "$package/$bitness" && "$emulator" regsvr32 /u /s $module.dll) >"$log" 2>&1 ||
    fail "regsvr32 /u of the packaged $module.dll"
done
# The prefix is a gigabyte; what a failure leaves stays for a look.
wineserver -k 2>/dev/null
wineserver -w
rm -rf "$WINEPREFIX"
echo "PASS: package"

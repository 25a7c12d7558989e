#!/usr/bin/env bash
# Runs the user's guide: both build trees installed into one package folder,
# then every command block of the guide, in the guide's order, in one shell
# that starts each block in the package folder, as a user would paste them,
# with a fresh 64-bit prefix below a home folder of its own.
# Usage: run-guide.sh GUIDE X86_BUILD_DIR X64_BUILD_DIR WORK_DIR
#
# Each fenced block must follow a mark that says how it is checked:
#   <!-- test -->                    the block exits with 0
#   <!-- test: prints PASS -->       ... and its last line of output is PASS
#   <!-- test: prints -->            ... and it prints something
#   <!-- test: fails -->             the block exits with non-zero
#   <!-- test: any exit -->          the block runs; its exit code only says
#                                    whether there was anything to do
#   <!-- test: cmake project -->     a CMakeLists.txt: configured and built
#   <!-- test: cmake project fails -->  ... whose configuration fails
#   <!-- test: beside a page host PAGE -->  prints something while the test
#                                    tree's page_host serves PAGE for a few
#                                    seconds (started first, ready before the
#                                    block runs), then ends it
#   <!-- not tested: REASON -->      not run, for the reason given
# A block without a mark fails the run, except C++ and XML excerpts.
set -u
guide=$1 x86_tree=$2 x64_tree=$3
mkdir -p "$4"
work=$(cd "$4" && pwd)
package="$work/CtrEvtBrdcstr"
blocks="$work/blocks"
fail() {
  echo "FAIL: $*"
  exit 1
}

rm -rf "$work"
mkdir -p "$work/home" "$blocks"
for tree in "$x86_tree" "$x64_tree"; do
  cmake --install "$tree" --prefix "$package" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install $tree"; }
done

# Split the guide into blocks: N.mode and N.text, in order.
awk -v dir="$blocks" '
  /^<!-- (test|not tested)[^>]*-->$/ { mark = $0; sub(/^<!-- /, "", mark); sub(/ -->$/, "", mark); next }
  /^```/ && !inside {
    inside = 1; lang = substr($0, 4); n++
    if (mark == "" && lang != "cpp" && lang != "xml") {
      printf "line %d: a ```%s block without a test mark\n", NR, lang > (dir "/unmarked")
    }
    printf "%s\n", (mark == "" ? "excerpt" : mark) > (dir "/" n ".mode")
    printf "" > (dir "/" n ".text")
    mark = ""; next
  }
  /^```/ && inside { inside = 0; next }
  inside { print > (dir "/" n ".text") }
  /[^ ]/ && !inside { mark = (/^<!--/ ? mark : "") }
' "$guide"
[ -f "$blocks/unmarked" ] && { cat "$blocks/unmarked"; fail "the guide has blocks no test runs"; }
count=$(find "$blocks" -name '*.mode' | wc -l)
[ "$count" -gt 0 ] || fail "no blocks in $guide"

# One session for all blocks: each runs with errexit in a shell of its own
# that starts in the package folder with the variables the blocks before it
# exported, as if pasted into one terminal.
session="$work/session.sh"
environment="$work/session.env"
echo 'set -u' >"$session"
: >"$environment"
ran=0
for n in $(seq 1 "$count"); do
  mode=$(cat "$blocks/$n.mode")
  text="$blocks/$n.text"
  out="$work/block$n.log"
  first=$(grep -m1 . "$text")
  case "$mode" in
    excerpt | "not tested:"*) continue ;;
    "test: cmake project"*)
      project="$work/cmake$n"
      echo "mkdir -p '$project' && cp '$text' '$project/CMakeLists.txt'"
      echo "printf '#include \"CtrEvtScript.h\"\\nint main() { return IsEqualGUID(IID_IScriptListener, IID_IListener); }\\n' >'$project/host.cpp'"
      echo "( set -e; cmake -S '$project' -B '$project/build' -G Ninja -DCMAKE_PREFIX_PATH='$package' -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++; cmake --build '$project/build' ) >'$out' 2>&1"
      echo "echo \$? >'$out.status'"
      ;;
    "test: beside a page host "*)
      echo "( . '$environment'; cd '$package'; set -e"
      echo "/usr/lib/wine/wine64 '$x64_tree/bin/page_host.exe' '${mode#test: beside a page host }' --for 5000 >'$work/host$n.log' 2>&1 &"
      echo "host=\$!"
      echo "for i in \$(seq 1 300); do grep -q ready '$work/host$n.log' && break; sleep 0.1; done"
      cat "$text"
      echo "wait \$host"
      echo "export -p >'$environment.next' ) >'$out' 2>&1"
      echo "status=\$?; echo \$status >'$out.status'"
      echo "[ \$status -eq 0 ] && mv '$environment.next' '$environment'"
      ;;
    *)
      echo "( . '$environment'; cd '$package'; set -e"
      cat "$text"
      echo "export -p >'$environment.next' ) >'$out' 2>&1"
      echo "status=\$?; echo \$status >'$out.status'"
      echo "[ \$status -eq 0 ] && mv '$environment.next' '$environment'"
      ;;
  esac >>"$session"
  printf '%s\t%s\t%s\n' "$n" "$mode" "$first" >>"$work/ran"
  ran=$((ran + 1))
done
echo 'exit 0' >>"$session"

# A fresh home and prefix; nothing of the caller's Wine set-up.
start=$(date +%s)
env -u WINEPREFIX -u WINEARCH -u WINEDEBUG -u WINEDLLOVERRIDES HOME="$work/home" \
  WINEDEBUG=-all bash "$session" >"$work/session.log" 2>&1
elapsed=$(($(date +%s) - start))
# Whatever the blocks left running in the prefix.
WINEPREFIX="$work/home/.wine-ctrevt" wineserver -k 2>/dev/null || true

status=0
while IFS=$'\t' read -r n mode first; do
  out="$work/block$n.log"
  result=$(cat "$out.status" 2>/dev/null || echo "never ran")
  last=$(tr -d '\r' <"$out" 2>/dev/null | grep . | tail -n 1)
  ok=1
  case "$mode" in
    # Failing for its own reason, not because Wine could not start.
    *fails) [ "$result" != 0 ] && [ "$result" != "never ran" ] && ! grep -q '^wine: ' "$out" || ok=0 ;;
    "test: prints PASS") [ "$result" = 0 ] && [ "$last" = PASS ] || ok=0 ;;
    "test: prints" | "test: beside a page host"*)
      [ "$result" = 0 ] && [ -n "$last" ] && ! grep -q '^??' "$out" || ok=0 ;;
    "test: any exit") [ "$result" != "never ran" ] && ! grep -q '^wine: ' "$out" || ok=0 ;;
    *) [ "$result" = 0 ] || ok=0 ;;
  esac
  if [ "$ok" = 1 ]; then
    echo "ok    block $n ($mode): $first"
  else
    echo "FAIL  block $n ($mode, exit $result): $first"
    sed 's/^/      /' "$out" 2>/dev/null | tail -n 20
    status=1
  fi
done <"$work/ran"
[ "$status" -eq 0 ] || { cat "$work/session.log"; fail "the guide's commands"; }
echo "PASS: $ran blocks of the guide in ${elapsed}s"

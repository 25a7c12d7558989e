# Sourced by the scripts, and by hand (from any folder) to use the module in
# the private Wine prefix:  source <clone>/scripts/env.sh
#
# Layout below the build folder ($CTREVT_BUILD_DIR, default <clone>/build):
#   x86/, x64/       one CMake build tree per bitness; each has bin/ with the
#                    module, the test programs, the demo and the benchmark
#   x86-debug/       the 32-bit Debug tree (asserts compiled in) of the tests
#   wineprefix/      the 64-bit (WoW64) prefix of the demo, the benchmark and
#                    by-hand use; the demo leaves both modules registered
#   test/win32/ test/win64/ test/wow64/
#                    the prefixes of the three test suites, used by nothing else
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CTREVT_BUILD_DIR:-$root/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)
bitnesses=(x86 x64)

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
# Quiet, except for the loader's errors (a DLL that cannot be found or
# loaded). WINEDEBUG=err+all shows every error, WINEDEBUG= all of Wine's
# messages.
export WINEDEBUG=${WINEDEBUG--all,err+module}
export WINEDLLOVERRIDES="mscoree,mshtml="
# wine starts the 32-bit loader; wine64, the 64-bit one, lives here.
case ":$PATH:" in *:/usr/lib/wine:*) ;; *) export PATH="$PATH:/usr/lib/wine" ;; esac

# Windows paths of the two modules (Wine maps the Unix root to Z:), for
# regsvr32 from any folder: wine64 regsvr32 /s "$CTREVT_MODULE64".
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export CTREVT_MODULE32=$(windows_path "$build/x86/bin/CtrEvtBrdcstr.dll")
export CTREVT_MODULE64=$(windows_path "$build/x64/bin/CtrEvtBrdcstr.dll")

# The Wine loader for programs of a tree (x86, x64, x86-debug, x64-debug).
loader() { case $1 in x64*) echo /usr/lib/wine/wine64 ;; *) echo wine ;; esac; }

# Runs the calling script again under the lock of a resource (a prefix or
# a set of them), so that two runs at once take turns:
#   run_locked RESOURCE "$0" "$@"
# flock holds the lock and closes it for the script, so that no Wine
# process the script starts keeps it after the script ends.
run_locked() {
  local mark
  mark="CTREVT_LOCKED_$(printf '%s' "$1" | md5sum | cut -c1-12)"
  [ -n "${!mark:-}" ] && return 0
  export "$mark=1"
  mkdir -p "$(dirname "$1")"
  flock -n "$1.lock" true || echo "waiting for another run that uses $1"
  exec flock -o "$1.lock" "${@:2}"
}

# Builds under the build folder's lock, released again when the build ends.
configure_and_build() {
  local fd status=0
  exec {fd}>"$build/build.lock"
  if ! flock -n "$fd"; then
    echo "waiting for another build in $build"
    flock "$fd"
  fi
  build_trees "$@" || status=$?
  exec {fd}>&-
  return "$status"
}

# Says which tree and step a build is at, so a long build never runs silent:
# the start of each step, and every quarter of ninja's progress.
build_progress() {
  awk -v tree="$1" '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), n, "/")
      if (n[2] > 0 && n[1] * 4 >= next_mark * n[2] && next_mark <= 4) {
        printf "build %s: %d%% (%d/%d steps)\n", tree, 100 * n[1] / n[2], n[1], n[2]
        while (n[1] * 4 >= next_mark * n[2] && next_mark <= 4) next_mark++
        fflush()
      }
    }' next_mark=1
}

# Trees are named after their presets (CMakePresets.json): x86, x64 (Release)
# and x86-debug, x64-debug (Debug, asserts compiled in).
build_trees() {
  local tree preset
  for preset in "${@:-${bitnesses[@]}}"; do
    tree="$build/$preset"
    mkdir -p "$tree"
    echo "build $preset: configure ($tree/configure.log)"
    (cd "$root" && cmake --preset "$preset" -B "$tree" -DCTREVT_X86_BIN_DIR="$build/x86/bin") \
      >"$tree/configure.log" 2>&1 || { cat "$tree/configure.log"; return 1; }
    echo "build $preset: compile and link ($tree/build.log)"
    cmake --build "$tree" -- -j"${CTREVT_JOBS:-$(nproc)}" 2>&1 | tee "$tree/build.log" | build_progress "$preset"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { cat "$tree/build.log"; return 1; }
  done
}

# Makes the prefix (of a Windows architecture) the first time; a prefix of
# another architecture at that place is made anew. The user's own prefix is
# never touched.
ensure_prefix() {
  local prefix=${1:-$WINEPREFIX} arch=${2:-$WINEARCH}
  if [ -f "$prefix/system.reg" ] && ! grep -qx "#arch=$arch" "$prefix/system.reg"; then
    rm -rf "$prefix"
  fi
  if [ ! -f "$prefix/system.reg" ]; then
    echo "wine: making the $arch prefix $prefix (once, some seconds)"
    mkdir -p "$prefix"
    if [ "$arch" = win64 ]; then
      WINEPREFIX=$prefix WINEARCH=$arch /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
    else
      WINEPREFIX=$prefix WINEARCH=$arch wine wineboot -i >/dev/null 2>&1
    fi
    WINEPREFIX=$prefix wineserver -w
  fi
}

# One warm Wine process for the whole run in WINEPREFIX, ended by its id at
# exit. Argument: the bitness whose keepalive.exe runs.
keepalive_pid=""
start_keepalive() {
  local bits=$1 wine_loader
  wine_loader=$(loader "$bits")
  "$wine_loader" "$build/$bits/bin/keepalive.exe" </dev/null >/dev/null 2>&1 &
  keepalive_pid=$!
  trap stop_keepalive EXIT
  # Wait until Wine and its services are up, so that no test program starts
  # them and leaves them holding CTest's pipes.
  "$wine_loader" cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_keepalive() {
  if [ -n "$keepalive_pid" ]; then
    kill "$keepalive_pid" 2>/dev/null || true
    wait "$keepalive_pid" 2>/dev/null || true
    keepalive_pid=""
  fi
  wineserver -k 2>/dev/null || true
}

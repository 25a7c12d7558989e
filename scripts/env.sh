# Sourced by the scripts: the build tree and a private Wine prefix inside it.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CTREVT_BUILD_DIR:-$root/build}
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

configure_and_build() {
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; return 1; }
  cmake --build "$build" -- -j"$(nproc)"
}

# A fresh prefix the first time; the user's own prefix is never touched.
ensure_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
}

# One warm Wine process for the whole run, ended by its id at exit.
keepalive_pid=""
start_keepalive() {
  wine "$build/bin/keepalive.exe" </dev/null >/dev/null 2>&1 &
  keepalive_pid=$!
  trap stop_keepalive EXIT
  # A first program started before the prefix's services are up keeps
  # CTest's pipes open; one short program waits until they are.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_keepalive() {
  if [ -n "$keepalive_pid" ]; then
    kill "$keepalive_pid" 2>/dev/null || true
    wait "$keepalive_pid" 2>/dev/null || true
    keepalive_pid=""
  fi
  wineserver -k 2>/dev/null || true
}

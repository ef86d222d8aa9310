#!/usr/bin/env bash
# Runs a Windows program under wine, quietly and without a display: the
# emulator through which CTest lists and runs the Windows build's tests.
# The wine prefix is build/wine-prefix unless WINEPREFIX names another; it
# is made on first use (once, also when many tests start together). No
# Mono or Gecko installer is ever offered, and wine's own messages stay off.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Wine without address randomization: it keeps its shared user data at a
# fixed address, where the heap, placed at random within a gigabyte above
# wine's loader, lands about once in some thousand starts; wine then ends
# at once with status 1, saying so only on its error channel.
fixed_layout=(setarch -R)
# Where the system refuses to change the layout, wine runs as it is.
"${fixed_layout[@]}" true 2>/dev/null || fixed_layout=()
export WINEPREFIX="${WINEPREFIX:-$root/build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/.brannoxel-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.brannoxel-ready" ]; then
      "${fixed_layout[@]}" wineboot -i </dev/null >/dev/null 2>&1 || true
      wineserver -w
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine_run.sh: cannot make the wine prefix $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.brannoxel-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# The first program of a wine session starts wine's own services, which
# keep its standard streams open as long as the session lasts (a caller
# reading them would wait that long): start the session without them, one
# for a run of many tests, gone half a minute after the last program.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
"${fixed_layout[@]}" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
exec "${fixed_layout[@]}" wine "$@"

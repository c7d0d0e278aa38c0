#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own Wine prefix,
# made on first use (about a minute on a new machine) and kept for every
# later run. Quiet: Wine's own diagnostics stay off the program's output.
set -euo pipefail
#   wine-run.sh PREFIX PROGRAM [ARGS...]
export WINEPREFIX=$1 WINEDEBUG=-all
# No .NET or HTML engine is needed: Wine does not offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
shift
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # One prefix for many parallel tests: the first makes it, the others wait.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
  flock -u 9
fi
exec wine "$@"

#!/usr/bin/env bash
# Runs a Windows program under Wine, in the Wine prefix of the build tree that holds this
# script's copy (build-win64/wine), which is created on first use.
#
#   wine-run.sh PROGRAM.exe [ARGUMENTS...]
#
# Wine's own messages are silenced (WINEDEBUG=-all); the program's exit status is passed on.
set -euo pipefail

export WINEPREFIX="${KORVEL_WINEPREFIX:-@KORVEL_WINEPREFIX@}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
# No desktop integration, no Mono or Gecko installers, no window for the first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=d}"
unset DISPLAY

if [[ ! -f $WINEPREFIX/system.reg ]]; then
  mkdir -p "$WINEPREFIX"
  # Tests run one after another, but a second build's tests may share the prefix.
  exec 7>"$WINEPREFIX.lock"
  flock 7
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  exec 7>&-
fi
exec wine "$@"

#!/bin/sh
# Runs a Win32 program under Wine, quietly and without the desktop add-ons.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"

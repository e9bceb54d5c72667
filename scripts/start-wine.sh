#!/usr/bin/env bash
# Sourced by the scripts that run Windows programs: WINEPREFIX (the Windows
# build's, build/windows/wine), and one wine server kept running until the
# caller's `wineserver -k`. Every test is a wine process, and so is the
# build's test discovery: a server kept running, started away from ctest's
# pipes, spares each of them starting its own, whose system processes would
# hold the test's output open for seconds. The first start makes the prefix;
# its messages (a 64-bit wine has no 32-bit rundll32 for the prefix's set-up)
# go nowhere, before anything else starts wine. TN_WINEPREFIX names another
# prefix (scripts/release.sh has its own).
export WINEPREFIX="${TN_WINEPREFIX:-$PWD/build/windows/wine}" WINEDEBUG=-all
mkdir -p "$(dirname "$WINEPREFIX")"
WINEDLLOVERRIDES="mscoree,mshtml=" wine cmd /c exit </dev/null >/dev/null 2>&1
timeout 60 wineserver -w || true  # the first start's own server, gone after a few seconds
wineserver -p </dev/null >/dev/null 2>&1 || true  # one left running from an earlier run serves as well
wine cmd /c exit </dev/null >/dev/null 2>&1  # the kept server's system processes, away from any pipe

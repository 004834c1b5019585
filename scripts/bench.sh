#!/bin/sh
# Benchmarks: the module's codec and entry points (Google Benchmark), and
# whole-process timings of psdhost against its I/O floor and its peers
# (ImageMagick, a stb_image converter, vips, psd-tools), native and the
# Win32 build under Wine, ending in a table of ratios with their targets.
#
#   scripts/bench.sh
#
# Environment: PSD_BENCH_ROUNDS (default 7) rounds of each comparison;
# PSD_BENCH_SKIP_GBENCH=1 leaves out Google Benchmark, PSD_BENCH_SKIP_WINE=1
# the Win32 build, PSD_BENCH_SKIP_GROWTH=1 the series from 1000 x 750 to
# 16000 x 12000 (about 2 GB of files at the largest size).
# Not part of the tests: CI does not run it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh bench

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
bin=$root/build/bench/bin

win32=""
if [ "${PSD_BENCH_SKIP_WINE:-0}" != 1 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 --target psdhost >/dev/null
  win32=$root/build/win32/bin
  i686-w64-mingw32-gcc -O2 -o "$win32/io_floor.exe" bench/io_floor.c
  export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
  [ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
  # One wine server for the whole run, so that each program's start-up is
  # all that Wine adds.
  wineserver -p
fi

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  if [ -n "$win32" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

if [ "${PSD_BENCH_SKIP_GBENCH:-0}" != 1 ]; then
  echo "== Google Benchmark (JSON in build/bench/psd_bench.json)"
  "$bin/psd_bench" --benchmark_out="$root/build/bench/psd_bench.json" --benchmark_out_format=json
fi

growth=""
[ "${PSD_BENCH_SKIP_GROWTH:-0}" = 1 ] && growth=--no-growth
/usr/bin/python3 bench/peer_bench.py --bin "$bin" ${win32:+--win32-bin "$win32"} --work "$work" \
  --rounds "${PSD_BENCH_ROUNDS:-7}" $growth

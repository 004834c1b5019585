#!/bin/sh
# Benchmarks: the module's codec and entry points (Google Benchmark), and
# whole-process timings of psdhost against its I/O floor and its peers
# (ImageMagick, a stb_image converter, vips, psd-tools), native and the
# Win32 build under Wine, ending in a table of ratios with their targets.
#
#   scripts/bench.sh [--quick] [--baseline REV]
#
# --quick: 3 rounds, no psd-tools, no full Google Benchmark run, growth from
#   2000 x 1500 to 8000 x 6000 only (about 2 minutes).
# --baseline REV: the PackBits codec of this tree against the one of git
#   revision REV, built once into build/bench-baseline/REV.
# Environment: PSD_BENCH_ROUNDS (default 7, 3 with --quick) rounds of each
# comparison; PSD_BENCH_SKIP_GBENCH=1 leaves out the full Google Benchmark
# run, PSD_BENCH_SKIP_WINE=1 the Win32 build, PSD_BENCH_SKIP_GROWTH=1 the
# series from 1000 x 750 to 16000 x 12000 (about 1 GB of files at the
# largest size). Not part of the tests: CI does not run it.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=""
baseline=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=--quick ;;
    --baseline) baseline=${2:?--baseline needs a revision}; shift ;;
    *) echo "usage: scripts/bench.sh [--quick] [--baseline REV]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/setup.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j4 >/dev/null
bin=$root/build/bench/bin

win32=""
if [ "${PSD_BENCH_SKIP_WINE:-0}" != 1 ] && ! { command -v wine && command -v i686-w64-mingw32-gcc; } >/dev/null; then
  echo "== no wine or MinGW-w64 here: the Win32 build is left out"
elif [ "${PSD_BENCH_SKIP_WINE:-0}" != 1 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j4 --target psdhost >/dev/null
  win32=$root/build/win32/bin
  i686-w64-mingw32-gcc -O2 -o "$win32/io_floor.exe" bench/io_floor.c
  export WINEPREFIX="$root/build/wineprefix" WINEDEBUG=-all
  [ -d "$WINEPREFIX" ] || wineboot -i >/dev/null 2>&1 || true
  # One wine server for the whole run, so that each program's start-up is
  # all that Wine adds (one left by an interrupted run serves as well; the
  # run ends it either way).
  wineserver -p 2>/dev/null || true
fi

codec_baseline=""
if [ -n "$baseline" ]; then
  rev=$(git rev-parse --short "$baseline^{commit}")
  base=$root/build/bench-baseline/$rev
  if [ ! -x "$base/build/bin/psd_bench" ]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    git archive "$rev" | tar -x -C "$base/src"
    cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPSD_BUILD_BENCH=ON \
      -DPSD_BUILD_TESTS=OFF -DPSD_BUILD_HOST=OFF >/dev/null &&
      cmake --build "$base/build" -j4 --target psd_bench >/dev/null ||
      echo "== $rev does not build psd_bench: no codec baseline"
  fi
  [ -x "$base/build/bin/psd_bench" ] && codec_baseline=$base/build/bin
fi

work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  if [ -n "$win32" ]; then wineserver -k >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

if [ -z "$quick" ] && [ "${PSD_BENCH_SKIP_GBENCH:-0}" != 1 ]; then
  echo "== Google Benchmark (JSON in build/bench/psd_bench.json)"
  "$bin/psd_bench" --benchmark_out="$root/build/bench/psd_bench.json" --benchmark_out_format=json
fi

growth=""
[ "${PSD_BENCH_SKIP_GROWTH:-0}" = 1 ] && growth=--no-growth
rounds=""
[ -n "${PSD_BENCH_ROUNDS:-}" ] && rounds="--rounds $PSD_BENCH_ROUNDS"
codec_bench=""
[ -x "$bin/psd_bench_codec" ] && codec_bench=$bin/psd_bench_codec
# shellcheck disable=SC2086  # $rounds, $growth and $quick are whole options or nothing
/usr/bin/python3 bench/peer_bench.py --bin "$bin" --work "$work" ${win32:+--win32-bin "$win32"} \
  ${codec_baseline:+--codec-baseline "$codec_baseline"} ${codec_bench:+--codec-bench "$codec_bench"} \
  $rounds $growth $quick

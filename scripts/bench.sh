#!/bin/sh
# Benchmarks and a peer comparison on large PSD files.
#
#   scripts/bench.sh [WIDTH HEIGHT]        (default 4000 x 3000)
#
# 1. Google Benchmark (preset "bench", Release): the PackBits row codec on
#    flat, noisy and photo-like rows, and fltLoad / fltSave of 4000 x 3000
#    images through the stand-in kernel. JSON in build/bench/psd_bench.json.
#    PSD_BENCH_SKIP_GBENCH=1 leaves this out.
# 2. The same synthetic photograph as RGB and greyscale, PackBits and raw,
#    decoded by the module (psd_stream_probe load), by the reference host
#    (psdhost load FILE OUT.ppm, when it has that command), by psd-tools
#    (PSDImage.open(...).topil()) and by ImageMagick (convert FILE[0]
#    out.ppm): the best wall time of PSD_BENCH_REPEAT runs (default 3) of
#    the whole process, and its peak resident set from /usr/bin/time.
# 3. Peak memory of loading and saving at WIDTH x HEIGHT and at twice each
#    side (four times the pixels): /usr/bin/time, and valgrind massif's peak
#    heap when valgrind is there (PSD_BENCH_SKIP_MASSIF=1 leaves it out).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
width=${1:-4000}
height=${2:-3000}
repeat=${PSD_BENCH_REPEAT:-3}
build=$root/build/bench
bin=$build/bin
python=/usr/bin/python3
convert=/usr/bin/convert

cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${PSD_BENCH_SKIP_GBENCH:-0}" != 1 ]; then
  echo "== Google Benchmark"
  "$bin/psd_bench" --benchmark_out="$build/psd_bench.json" --benchmark_out_format=json
fi

# Runs a command `repeat` times; prints the best wall time (the whole
# process, start-up included) and the largest peak RSS.
measure() {
  best=""
  rss=0
  i=0
  while [ $i -lt "$repeat" ]; do
    start=$(date +%s%N)
    if ! /usr/bin/time -f '%M' -o "$work/time" "$@" >"$work/out" 2>&1; then
      echo "failed: $(tail -1 "$work/out")"
      return
    fi
    t=$((($(date +%s%N) - start) / 1000000))
    m=$(tail -1 "$work/time")
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    [ "$m" -gt "$rss" ] && rss=$m
    i=$((i + 1))
  done
  printf '%8s ms  %8.1f MiB peak RSS\n' "$best" "$(echo "$rss" | awk '{ print $1 / 1024 }')"
}

# massif's peak heap (KiB) of one run.
massif_peak() {
  valgrind --tool=massif --massif-out-file="$work/massif" "$@" >/dev/null 2>&1 || { echo "?"; return; }
  awk -F= '/^mem_heap_B=/ { if ($2 > m) m = $2 } /^mem_heap_extra_B=/ { if ($2 > e) e = $2 }
           END { printf "%.0f KiB heap", (m + e) / 1024 }' "$work/massif"
}

echo "== Sample files, ${width} x ${height}"
"$bin/psd_stream_probe" samples "$work" "$width" "$height"

host_loads=0
if "$bin/psdhost" 2>&1 | grep -q 'psdhost load'; then host_loads=1; fi

echo "== Decoding: best of $repeat, wall time and peak RSS"
for name in rgb_rle rgb_raw grey_rle grey_raw; do
  f=$work/$name.psd
  ext=ppm
  case $name in grey_*) ext=pgm ;; esac
  echo "-- $name.psd ($(du -h "$f" | cut -f1))"
  printf '  %-26s' "module (fltLoad)"; measure "$bin/psd_stream_probe" load "$f"
  if [ $host_loads = 1 ]; then
    printf '  %-26s' "psdhost load -> .$ext"; measure "$bin/psdhost" load "$f" "$work/host.$ext"
  fi
  printf '  %-26s' "psd-tools topil()"
  measure "$python" -c 'import sys; from psd_tools import PSDImage; PSDImage.open(sys.argv[1]).topil().tobytes()' "$f"
  printf '  %-26s' "ImageMagick convert -> .$ext"; measure "$convert" "$f[0]" "$work/im.$ext"
done

echo "== Streaming: peak memory of one load and one save"
big_w=$((width * 2))
big_h=$((height * 2))
for size in "$width $height" "$big_w $big_h"; do
  set -- $size
  "$bin/psd_stream_probe" samples "$work" "$1" "$2" >/dev/null
  for name in rgb_rle rgb_raw; do
    printf '  load %-9s %5s x %-5s' "$name" "$1" "$2"; measure "$bin/psd_stream_probe" load "$work/$name.psd"
  done
  printf '  save %-9s %5s x %-5s' "rgb" "$1" "$2"; measure "$bin/psd_stream_probe" save "$work/saved.psd" "$1" "$2" 24
  if command -v valgrind >/dev/null && [ "${PSD_BENCH_SKIP_MASSIF:-0}" != 1 ]; then
    echo "    massif: load rgb_rle $(massif_peak "$bin/psd_stream_probe" load "$work/rgb_rle.psd"), save rgb $(massif_peak "$bin/psd_stream_probe" save "$work/saved.psd" "$1" "$2" 24)"
  fi
done
echo "  (psd_stream_probe alone, with nothing loaded: $(/usr/bin/time -f '%M' "$bin/psd_stream_probe" 2>&1 >/dev/null | tail -1) KiB peak RSS)"

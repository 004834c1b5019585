#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz") and runs them side by side.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 300); TARGETs among info, load,
# packbits_decode, packbits_roundtrip, save (default all). Each run starts
# from build/fuzz/corpus/TARGET (where new inputs are kept), the generated
# seeds and, for the file targets, the PSD corpus (only read; the loader's
# copies get the host prefix). Crashes go to build/fuzz/artifacts/TARGET/,
# (cleared at the start of each run), logs to build/fuzz/logs/TARGET.log. Exit status 1 when any target found one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
[ $# -gt 0 ] && shift
targets=${*:-info load packbits_decode packbits_roundtrip save}
corpus=${PSD_CORPUS_DIR:-$root/../shared/corpus}/psd-tools
build=$root/build/fuzz

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p "$build/logs"
if [ -d "$corpus" ]; then
  # The loader target reads an 8-byte parameter prefix; zeros load the file
  # as a host would.
  mkdir -p "$build/corpus-seeds/load"
  find "$corpus" -name '*.psd' | while read -r f; do
    out="$build/corpus-seeds/load/$(echo "$f" | sed "s|^$corpus/||; s|/|_|g")"
    [ -f "$out" ] || { printf '\000\000\000\000\000\000\000\000'; cat "$f"; } > "$out"
  done
fi

for t in $targets; do
  rm -rf "$build/artifacts/$t"
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  seeds="$build/fuzz/seeds/$t"
  extra=""
  dict=""
  maxlen=4096
  case $t in
    info) extra=$corpus; dict="-dict=$root/fuzz/psd.dict"; maxlen=65536 ;;
    load) extra=$build/corpus-seeds/load; dict="-dict=$root/fuzz/psd.dict"; maxlen=65536 ;;
    packbits_decode) maxlen=20000 ;;
    packbits_roundtrip) extra=$corpus; maxlen=33000 ;;
  esac
  [ -d "$extra" ] || extra=""
  # shellcheck disable=SC2086
  "$build/bin/fuzz_$t" -max_total_time="$seconds" -max_len=$maxlen -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" $dict \
    "$build/corpus/$t" "$seeds" $extra >"$build/logs/$t.log" 2>&1 &
done
wait || true

status=0
for t in $targets; do
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log")
  cov=$(grep -E '^#[0-9]+' "$build/logs/$t.log" | tail -1 | sed -n 's/.*\(cov: [0-9]*\).*\(corp: [^ ]*\).*/\1 \2/p')
  found=$(find "$build/artifacts/$t" -type f | wc -l)
  echo "$t: ${runs:-?} executions, $cov, $found crash/leak/timeout files"
  [ "$found" -eq 0 ] || { status=1; find "$build/artifacts/$t" -type f; }
done
exit $status

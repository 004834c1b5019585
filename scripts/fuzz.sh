#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz") and runs them one after
# another, each on a few worker processes, until it has executed RUNS inputs.
#
#   scripts/fuzz.sh [RUNS] [TARGET...]
#
# RUNS per target (default 10000000); TARGETs by name, as in fuzz/fuzz_NAME.cpp
# (default every one built). PSD_FUZZ_WORKERS sets the workers per target (default 2).
#
# Each target starts from its kept corpus (fuzz/corpus/TARGET), its
# regressions, the generated seeds and, for the file targets, the PSD corpus
# (only read; the loader's copies get the host prefix). New inputs collect in
# build/fuzz/work/TARGET; at the end the kept corpus is replaced by the
# minimal set (-merge=1) covering all of them, to be committed. Inputs that
# crashed, hung or ran out of memory are copied to fuzz/regressions/TARGET
# with a line in fuzz/regressions/README.md saying what each one found; the
# exit status is then 1. Logs: build/fuzz/logs/TARGET.log.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10000000}
[ $# -gt 0 ] && shift
targets=${*:-}
workers=${PSD_FUZZ_WORKERS:-2}
corpus=${PSD_CORPUS_DIR:-$root/../shared/corpus}/psd-tools
build=$root/build/fuzz
kept=$root/fuzz/corpus
regressions=$root/fuzz/regressions

cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j4
# By default every target built: build/fuzz/bin/fuzz_NAME.
if [ -z "$targets" ]; then
  targets=$(find "$build/bin" -maxdepth 1 -name 'fuzz_*' ! -name fuzz_make_seeds -type f -perm -u+x | sed 's|.*/fuzz_||' | sort | tr '\n' ' ')
fi

mkdir -p "$build/logs"
if [ -d "$corpus" ]; then
  # The file targets read a parameter prefix: 2 bytes for the query, 9 for
  # the loader; zeros describe and load the file as a host would.
  mkdir -p "$build/corpus-seeds/info" "$build/corpus-seeds/load"
  find "$corpus" -name '*.psd' | while read -r f; do
    name=$(echo "$f" | sed "s|^$corpus/||; s|/|_|g")
    [ -f "$build/corpus-seeds/info/$name" ] || { printf '\000\000'; cat "$f"; } > "$build/corpus-seeds/info/$name"
    [ -f "$build/corpus-seeds/load/$name" ] ||
      { printf '\000\000\000\000\000\000\000\000\000'; cat "$f"; } > "$build/corpus-seeds/load/$name"
  done
fi

status=0
summary=""
for t in $targets; do
  rm -rf "$build/artifacts/$t"
  mkdir -p "$build/work/$t" "$build/artifacts/$t" "$kept/$t"
  extra=""
  dict=""
  maxlen=4096
  case $t in
    info) extra=$build/corpus-seeds/info; dict="-dict=$root/fuzz/psd.dict"; maxlen=1024 ;;
    load) extra=$build/corpus-seeds/load; dict="-dict=$root/fuzz/psd.dict" ;;
    save) maxlen=2048 ;;
    packbits_roundtrip) maxlen=33000 ;;
  esac
  [ -d "$extra" ] || extra=""
  [ -d "$regressions/$t" ] && extra="$extra $regressions/$t"
  log=$build/logs/$t.log
  # shellcheck disable=SC2086
  "$build/bin/fuzz_$t" -fork="$workers" -runs="$runs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_len=$maxlen -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 $dict \
    -artifact_prefix="$build/artifacts/$t/" \
    "$build/work/$t" "$kept/$t" "$build/fuzz/seeds/$t" $extra >"$log" 2>&1 || true

  # The smallest set of inputs that covers what all of them cover.
  rm -rf "$build/merged/$t"
  mkdir -p "$build/merged/$t"
  # shellcheck disable=SC2086
  "$build/bin/fuzz_$t" -merge=1 -max_len=$maxlen -timeout=10 -rss_limit_mb=2048 \
    "$build/merged/$t" "$kept/$t" "$build/work/$t" "$build/fuzz/seeds/$t" >"$build/logs/$t-merge.log" 2>&1 || true
  if [ -n "$(ls -A "$build/merged/$t")" ]; then
    rm -rf "${kept:?}/$t"
    mv "$build/merged/$t" "$kept/$t"
  fi

  # Executions: the fork driver's last report.
  done_runs=$(grep -Eo '^#[0-9]+' "$log" | tail -1 | tr -d '#')
  cov=$(grep -E '^#[0-9]+:' "$log" | tail -1 | sed -n 's/.*\(cov: [0-9]*\).*/\1/p')
  found=0
  for a in "$build/artifacts/$t"/*; do
    [ -f "$a" ] || continue
    found=$((found + 1))
    name=$(basename "$a")
    mkdir -p "$regressions/$t"
    cp "$a" "$regressions/$t/$name"
    what=$("$build/bin/fuzz_$t" -timeout=10 -rss_limit_mb=2048 "$a" 2>&1 |
           grep -m1 -E 'fuzz kernel:|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error' ||
           echo "no longer fails")
    echo "- $t/$name ($(date -u +%Y-%m-%d)): $what" >> "$regressions/README.md"
  done
  [ "$found" -eq 0 ] || status=1
  files=$(find "$kept/$t" -type f | wc -l)
  bytes=$(du -sk "$kept/$t" | cut -f1)
  summary="$summary$t: ${done_runs:-?} executions, $cov, $files corpus files ($bytes KiB), $found new regressions
"
done

printf '%s' "$summary"
exit $status

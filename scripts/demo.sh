#!/usr/bin/env bash
# The main job: builds the native module, kernel and reference host, then runs
# the host's demo (writes PSD files, describes them, loads them back), and
# shows the converter on the demo's files: a description per file as JSON, a
# batch load, and a load through standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target psdhost psdfilter qvcore
out=${1:-build/demo}
host=build/native/bin/psdhost
mkdir -p "$out"
"$host" demo "$out"

echo "\$ psdhost info --json $out/demo-*.psd"
"$host" info --json "$out"/demo-*.psd
echo "\$ psdhost load --out-dir $out/loaded --format png $out/demo-*.psd"
"$host" load --out-dir "$out/loaded" --format png "$out"/demo-*.psd
echo "\$ psdhost load - - < $out/demo-grey.psd > $out/demo-grey-stdout.pgm"
"$host" load - - < "$out/demo-grey.psd" > "$out/demo-grey-stdout.pgm"
head -c 15 "$out/demo-grey-stdout.pgm" | od -An -c

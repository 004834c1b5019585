#!/usr/bin/env bash
# The main job: builds the native module, kernel and reference host, then runs
# the host's demo (writes a PSD file, describes it, loads it back).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh native
cmake --preset native >/dev/null
cmake --build --preset native --target psdhost psdfilter qvcore
out=${1:-build/demo}
mkdir -p "$out"
build/native/bin/psdhost demo "$out"

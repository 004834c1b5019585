#!/bin/sh
# Line and branch coverage of the module (interface/, reader/, writer/) from
# the unit suites and the replays of the kept fuzz corpus, the regressions,
# the seeds and the PSD corpus.
#
#   scripts/coverage.sh
#
# Builds with clang's source-based coverage in build/coverage, runs every
# ctest test there but the peer and oracle comparisons (Python tools that
# only repeat the module's paths), merges the profiles and writes:
#   build/coverage/summary.txt    per-file lines, regions, functions, branches
#   build/coverage/uncovered.txt  every branch direction never taken, by line
#   build/coverage/html/          the annotated sources
# Exit status 1 when a test failed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
cov=$(command -v llvm-cov || command -v llvm-cov-14)

cd "$root"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j4 >"$build.build.log" 2>&1 || { tail -40 "$build.build.log"; exit 1; }

rm -rf "$build/profiles"
status=0
LLVM_PROFILE_FILE="$build/profiles/%p-%m.profraw" \
  ctest --test-dir "$build" -j4 -E '^(peer_readers|psd_host_oracle)$' >"$build/ctest.log" 2>&1 || status=1
tail -3 "$build/ctest.log"
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/coverage.profdata"

# Every program and the module: each holds coverage of the module's code
# that it runs (the codec's sources are also built into some tests).
objects=""
for f in "$build"/bin/*; do
  [ -x "$f" ] && [ -f "$f" ] || continue
  if [ -z "$objects" ]; then objects=$f; else objects="$objects -object $f"; fi
done
sources="$root/interface $root/reader $root/writer"

# shellcheck disable=SC2086
"$cov" report -instr-profile="$build/coverage.profdata" $objects $sources >"$build/summary.txt"
# shellcheck disable=SC2086
"$cov" show -instr-profile="$build/coverage.profdata" $objects $sources -show-branches=count \
  -format=html -output-dir="$build/html" >/dev/null
# shellcheck disable=SC2086
"$cov" show -instr-profile="$build/coverage.profdata" $objects $sources -show-branches=count \
  -show-line-counts-or-regions >"$build/annotated.txt"

# A branch line reads "  |  Branch (L:C): [True: n, False: m]"; keep those
# with a side never taken, under the file they belong to.
awk '
  /^\/.*:$/ { file = $0; sub(/:$/, "", file); next }
  /Branch \(/ && (/True: 0,/ || /False: 0\]/) { print file ": " $0 }
' "$build/annotated.txt" | sed "s|$root/||" >"$build/uncovered.txt"

cat "$build/summary.txt"
echo "branch directions never taken: $(wc -l <"$build/uncovered.txt") (build/coverage/uncovered.txt)"
exit $status

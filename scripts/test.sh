#!/usr/bin/env bash
# Builds both targets from scratch and runs every suite: native, native with
# AddressSanitizer and UBSan, the concurrency and kernel tests under
# ThreadSanitizer (the kernel's files have an I/O thread per handle), and
# the Win32 build under Wine.
# Ends with one line: "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$PWD/build/wineprefix"

passed=0
failed=0
skipped=0
status=0

run_suite() {  # name preset [ctest name filter]
    local name=$1 preset=$2 log="build/$2-ctest.log" filter=${3:-}
    rm -rf "build/$preset"
    if ! cmake --preset "$preset" >"build/$preset-configure.log" 2>&1; then
        cat "build/$preset-configure.log"; echo "$name: configure failed"; failed=$((failed + 1)); status=1; return
    fi
    if ! cmake --build --preset "$preset" >"build/$preset-build.log" 2>&1; then
        tail -50 "build/$preset-build.log"; echo "$name: build failed"; failed=$((failed + 1)); status=1; return
    fi
    ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure ${filter:+-R "$filter"} 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local summary
    summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -1)
    if [ -z "$summary" ]; then
        echo "$name: no test summary"; failed=$((failed + 1)); status=1; return
    fi
    local total fails
    total=$(echo "$summary" | sed -E 's/.*out of ([0-9]+).*/\1/')
    fails=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
    local skips
    skips=$(grep -cE "^\s+[0-9]+ - .*\((Skipped|Not Run|Disabled)\)" "$log" || true)
    passed=$((passed + total - fails - skips))
    failed=$((failed + fails))
    skipped=$((skipped + skips))
    [ "$rc" -eq 0 ] || status=1
    echo "$name: $((total - fails - skips)) passed, $fails failed, $skips skipped"
}

mkdir -p build
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || true

run_suite "native" native
run_suite "native (ASan+UBSan)" sanitize
run_suite "native concurrency and kernel (TSan)" tsan '^(Concurrency\.|(Cases/|Scenarios/)?Kernel)'
run_suite "win32 under Wine" win32

wineserver -k >/dev/null 2>&1 || true
echo "$passed passed, $failed failed, $skipped skipped"
exit $status

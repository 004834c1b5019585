#!/bin/sh
# Counts the system calls that loading and saving a large PSD file make on
# that file, with strace: psdhost saves a 4000 x 3000 RGB picture (run-length,
# three channels) and loads it back.
#
#   scripts/measure_file_syscalls.sh [BUILD_DIR] [WIDTH HEIGHT]
#
# BUILD_DIR defaults to build/native. KERNEL_PRELOAD=path/libqvcore.so
# measures another build of the kernel library instead of the one in
# BUILD_DIR (it is preloaded, so its services win).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/native}
width=${2:-4000}
height=${3:-3000}
host=$build/bin/psdhost
python=/usr/bin/python3

command -v strace >/dev/null || { echo "strace is missing (apt-get install -y strace)" >&2; exit 1; }
[ -x "$host" ] || { echo "no psdhost in $build/bin" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Flat runs (horizontal and vertical bands) around a block of noise, so
# that the packed rows vary in length.
"$python" - "$work/picture.ppm" "$width" "$height" <<'EOF'
import sys
import numpy as np
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
y, x = np.mgrid[0:h, 0:w]
img = np.empty((h, w, 3), np.uint8)
img[..., 0] = (x // 16) % 256
img[..., 1] = (y // 16) % 256
img[..., 2] = ((x + y) // 64) % 256
rng = np.random.default_rng(1)
img[h // 3:2 * h // 3, w // 4:3 * w // 4] = rng.integers(0, 256, (2 * h // 3 - h // 3, 3 * w // 4 - w // 4, 3), dtype=np.uint8)
with open(path, "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(img.tobytes())
EOF

# strace -c over the calls that touch one path; prints the summary rows.
count() {
    target=$1
    shift
    if [ -n "${KERNEL_PRELOAD:-}" ]; then
        LD_PRELOAD=$KERNEL_PRELOAD strace -f -c -P "$target" -o "$work/strace.txt" "$@" >/dev/null
    else
        strace -f -c -P "$target" -o "$work/strace.txt" "$@" >/dev/null
    fi
    grep -E ' (read|write|pread64|pwrite64|lseek|_llseek|openat|close|newfstatat|fstat|total)$' "$work/strace.txt" |
        awk '{ printf "  %-12s %8s\n", $NF, $4 }'
}

echo "save $width x $height RGB to PSD (calls on the PSD file):"
count "$work/picture.psd" "$host" save "$work/picture.ppm" "$work/picture.psd" --bits 24
echo "  file size    $(wc -c <"$work/picture.psd")"
echo "load it back (calls on the PSD file):"
count "$work/picture.psd" "$host" load "$work/picture.psd" "$work/back.ppm"
if cmp -s "$work/picture.ppm" "$work/back.ppm"; then
    echo "round trip: identical"
else
    echo "round trip: DIFFERS" >&2
    exit 1
fi

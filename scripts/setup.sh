#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages.
# usage: scripts/setup.sh [native|all|bench]
#   native: the Linux build and host only; all: both targets and the tests
#   (with the peer readers the PNG tests compare with); bench: all, and the
#   stb_image header of scripts/bench.sh's peer converter
set -euo pipefail

want=${1:-all}
packages=(cmake ninja-build g++ pkg-config dpkg-dev libgtest-dev googletest libpng-dev zlib1g-dev libbenchmark-dev python3)
if [ "$want" = all ] || [ "$want" = bench ]; then
    packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-i686-dev
               wine wine32:i386 imagemagick python3-psd-tools python3-numpy libvips-tools python3-pil)
fi
if [ "$want" = bench ]; then
    packages+=(libstb-dev)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if [ "$want" != native ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

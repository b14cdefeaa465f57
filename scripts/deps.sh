#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing kvupdate.
# As root it runs apt-get; otherwise it prints the lines to run and fails.
#
# The Windows step (scripts/windows-check.sh) runs the 32-bit kvupdate.exe under
# Wine, whose 32-bit half (wine32) comes from the i386 architecture, on a virtual X
# display (Xvfb); xdotool clicks its window, ImageMagick keeps a screenshot; jq reads
# the machine file kvcapture.exe writes there.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libssl-dev g++-mingw-w64-i686 mingw-w64-i686-dev libnvme-dev clang-format
          # the fuzz targets: clang with libFuzzer and the sanitizer runtimes
          clang-16 libclang-rt-16-dev
          # the window system's presenter and its tests: FLTK, a virtual X server,
          # an X client that clicks, screenshots, and the sans faces it draws with
          libfltk1.3-dev xvfb xauth xdotool imagemagick fonts-liberation2 fonts-dejavu-core
          # the Windows program under Wine (its 32-bit half from the i386 architecture)
          wine wine32:i386
          # the fleet report is opened in a headless browser for its screenshot
          chromium
          # the Windows step reads the machine file kvcapture.exe writes
          jq
          # releases are signed (scripts/release.sh); the Windows step signs with a
          # throwaway certificate it makes
          osslsigncode openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
need_i386=0
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_i386=1
fi
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  [ "$need_i386" -eq 1 ] && dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  [ "$need_i386" -eq 1 ] && echo "  dpkg --add-architecture i386 && apt-get update" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

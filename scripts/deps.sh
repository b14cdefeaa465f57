#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing kvupdate.
# As root it runs apt-get; otherwise it prints the one line to run and fails.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev g++-mingw-w64-i686 mingw-w64-i686-dev libnvme-dev clang-format
          # the window system's presenter and its tests: FLTK, a virtual X server,
          # an X client that clicks, screenshots, and the sans faces it draws with
          libfltk1.3-dev xvfb xauth xdotool imagemagick fonts-liberation2 fonts-dejavu-core
          # the fleet report is opened in a headless browser for its screenshot
          chromium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  apt-get install -y ${missing[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# Holds the simulator's and the platform surface's own definitions of published
# structures and values against the headers that publish them. Every check is a
# file of static_asserts that is only compiled:
#   tests/layout/*.cpp         with the i686 mingw-w64 compiler (the 32-bit Windows
#                              layouts of the mingw-w64 headers: the requests, nvme.h,
#                              ddk/ata.h, ddk/scsi.h, and replicas of the SDK
#                              structures mingw-w64 lacks, laid out by the compiler;
#                              the transport_* checks hold the offsets and values
#                              that the transports keep in their own sources)
#   tests/layout/native/*.cpp  with the native compiler (libnvme's nvme_id_ctrl,
#                              linux/hdreg.h's hd_driveid)
#   platform/win32/**/*.cpp    the Windows backend itself, whose static_asserts hold
#                              the surface's structures to the system's, as the
#                              Windows build compiles it (Vista as the oldest target)
set -euo pipefail
cd "$(dirname "$0")/.."

# The -posix compiler, as the Windows build: the -win32 one has no std::mutex.
mingw=${KV_MINGW_CXX:-i686-w64-mingw32-g++-posix}
native=${CXX:-g++}
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Iplatform -Iplatform/include -Isrc)
win32_flags=(-D_WIN32_WINNT=0x0600 -DWINVER=0x0600 -Wpedantic -Wformat=2)

if ! command -v "$mingw" >/dev/null; then
  echo "layout-check: $mingw not found; install g++-mingw-w64-i686 (scripts/deps.sh)" >&2
  exit 1
fi

failed=()
checked=0
shopt -s nullglob
for f in tests/layout/*.cpp; do
  checked=$((checked + 1))
  if "$mingw" "${flags[@]}" "$f"; then echo "  ok   $f"; else echo "  FAIL $f"; failed+=("$f"); fi
done
for f in platform/win32/*.cpp platform/win32/*/*.cpp; do
  checked=$((checked + 1))
  if "$mingw" "${flags[@]}" "${win32_flags[@]}" "$f"; then echo "  ok   $f"; else echo "  FAIL $f"; failed+=("$f"); fi
done
for f in tests/layout/native/*.cpp; do
  checked=$((checked + 1))
  if "$native" "${flags[@]}" "$f"; then echo "  ok   $f"; else echo "  FAIL $f"; failed+=("$f"); fi
done

if [ "$checked" -eq 0 ]; then
  echo "layout-check: no checks found under tests/layout" >&2
  exit 1
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "layout-check: ${#failed[@]} of $checked checks failed: ${failed[*]}" >&2
  exit 1
fi
echo "layout-check: all $checked checks passed"

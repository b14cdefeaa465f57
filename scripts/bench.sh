#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks of bench/, then prints one table:
# the package load against one plain read of its file, the transfer path per interface
# against memcpy of the same bytes, the scan and elimination of 128 drives, and the
# same scan logged at the run's level and with /debug, and the tool's own time per
# updated device. Benchmarks added to bench/ later are run too and listed after it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
bin=build/release/bin
csv=$(mktemp -d)
trap 'rm -rf "$csv"' EXIT
for b in "$bin"/bench_*; do
  echo "running $(basename "$b") ..." >&2
  "$b" --benchmark_format=csv >"$csv/$(basename "$b").csv" 2>/dev/null
done

awk -F, '
  function unq(s) { gsub(/"/, "", s); return s }
  FNR == 1 { delete col; for (i = 1; i <= NF; i++) col[unq($i)] = i; next }
  {
    n = unq($col["name"]); names[++count] = n
    for (c in col) v[n, c] = (col[c] <= NF ? unq($col[c]) : "")
  }
  function ms(n) { return v[n, "real_time"] + 0 }
  function mbs(n) { return v[n, "bytes_per_second"] / 1e6 }
  function row(what, figure, against, goal) {
    printf "| %s | %s | %s | %s |\n", what, figure, against, goal
  }
  END {
    print "| Measure | Figure | Against | Goal |"
    print "|---|---|---|---|"
    l = "BM_LoadPackage"; r = "BM_PlainReadOfTheSameFile"
    if ((l, "real_time") in v)
      row(sprintf("Package load, 50 x 1 MiB (%.1f MiB file)", v[l, "file_MiB"]),
          sprintf("%.1f ms = %.2f x read; peak %.1f MiB = %.2f x file", ms(l), ms(l) / ms(r),
                  v[l, "peak_MiB"], v[l, "peak_per_file"]),
          sprintf("one plain read %.1f ms", ms(r)), "<= 1.3 x read; peak <= 1.1 x file")
    split("nvme_64MiB:64MiB:NVMe 64 MiB,ata_32MiB:32MiB:ATA 32 MiB,scsi_16MiB:16MiB:SCSI 16 MiB", t, ",")
    for (i = 1; i in t; i++) {
      split(t[i], p, ":"); d = "BM_Download/" p[1]; m = "BM_Memcpy/" p[2]
      if ((d, "real_time") in v)
        row("Transfer path, " p[3], sprintf("%.0f MB/s (%.1f ms, %d-byte chunks)", mbs(d), ms(d), v[d, "chunk_bytes"]),
            sprintf("memcpy %.0f MB/s", mbs(m)), ">= 1000 MB/s")
    }
    s = "BM_ScanAndElimination"
    if ((s, "real_time") in v)
      row(sprintf("Scan + elimination, %d drives (%d kept)", v[s, "scanned"], v[s, "kept"]),
          sprintf("%.1f ms", ms(s)), "", "<= 100 ms")
    a = "BM_ScanLogged/level20_file"; b = "BM_ScanLogged/debug_file"; c = "BM_ScanLogged/debug_dropped"
    if ((b, "real_time") in v)
      row("Same scan, /debug log to file", sprintf("%.0f ms, %.1f MB of log", ms(b), v[b, "log_bytes"] / 1e6),
          sprintf("level 20 to file %.1f ms (%.0f bytes); /debug formatted but not written %.0f ms",
                  ms(a), v[a, "log_bytes"], ms(c)), "")
    for (i = 1; i <= count; i++) {
      n = names[i]
      if (n !~ /^BM_SilentUpdate/) continue
      d = n; sub(/.*drives:/, "", d); sub(/\/.*/, "", d)
      l = n; sub(/.*latency_us:/, "", l); sub(/\/.*/, "", l)
      row(sprintf("Per-device update overhead, %s drives, %s us a command", d, l),
          sprintf("%.2f ms a device", v[n, "tool_ms_per_device"]),
          sprintf("device time %.2f ms a device", v[n, "device_ms_per_device"]), "<= 5 ms")
    }
    for (i = 1; i <= count; i++) {
      n = names[i]
      if (n ~ /^BM_(LoadPackage|PlainReadOfTheSameFile|Download|Memcpy|ScanAndElimination|ScanLogged|SilentUpdate)/) continue
      row(n, sprintf("%.3f %s", v[n, "real_time"], v[n, "time_unit"]), "", "")
    }
  }' "$csv"/*.csv

#!/usr/bin/env bash
# Builds the shipped program, kvupdate.exe (i686, cross-built with mingw-w64), and runs
# it under Wine: the Windows backend's own tests, silent runs without a package, with a
# kvpack-built package, with an inconsistent and with malformed packages, and window
# runs on a virtual X display (closed through Exit, or by themselves in Ostrin). Each
# run is judged by its exit code and its log lines. scripts/release.sh makes signed
# releases with a throwaway certificate made here, whose signatures, checksums and
# packaged program (under Wine) are checked, and refuses bad command lines. Then
# kvcapture.exe, built beside it, captures Wine's machine: an empty one, which the
# Linux simulator loads.
#
# Wine has no storage drivers of ours and no drives behind them, so nothing here
# reaches a device: what the runs show is that the real program starts on a Windows
# API, reads its own package, logs and ends as the Linux build does.
#
# Everything Wine keeps lives under build/windows/wine (its prefix included); every
# Wine call has a time-out, so a Wine that hangs fails the step instead of blocking it.
set -euo pipefail
cd "$(dirname "$0")/.."

root=$PWD
build=$root/build/windows
exe=$build/bin/kvupdate.exe
capture_exe=$build/bin/kvcapture.exe
work=$build/wine
kvpack=${KVPACK:-$root/build/debug/bin/kvpack}
# The Linux kvcapture loads what the Windows one writes as a simulated machine.
kvcapture=${KVCAPTURE:-$root/build/debug/bin/kvcapture}
# Generous for a cold prefix on a 2-core machine; a run takes about a second.
boot_timeout=${KV_WINE_BOOT_TIMEOUT:-600}
run_timeout=${KV_WINE_RUN_TIMEOUT:-180}

fail() {
    echo "windows-check: $*" >&2
    exit 1
}

echo "== build (windows, i686 mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
[ -f "$exe" ] || fail "$exe was not built"
[ -f "$capture_exe" ] || fail "$capture_exe was not built"
[ -f "$build/tests/kvwin32_test.exe" ] || fail "$build/tests/kvwin32_test.exe was not built"
vendor_test=$build/tests/vendor/kvwin32_vendor_test.exe
[ -f "$vendor_test" ] || fail "$vendor_test was not built"
if [ ! -x "$kvpack" ] || [ ! -x "$kvcapture" ]; then
    cmake --preset debug >/dev/null
    cmake --build --preset debug -j "$(nproc)" --target kvpack kvcapture
fi

failures=0
# The checks record a failure and go on (so one run shows all that is wrong); only
# run's status decides whether a run's log is looked at.
check_failed() {
    echo "  FAIL $*" >&2
    failures=$((failures + 1))
}

# resource_ids EXE: the type.id pairs of its resource directory.
resource_ids() {
    i686-w64-mingw32-objdump -p "$1" |
        awk '/The .rsrc Resource Directory/ { on = 1; next }
             on && /^$/ { exit }
             on && /^[0-9a-f]+   Entry: ID:/ { type = substr($4, 1, length($4) - 1) }
             on && /^[0-9a-f]+     Entry: ID:/ { print type "." substr($4, 1, length($4) - 1) }'
}
# imports_of EXE: the DLLs it imports, lower case.
imports_of() {
    i686-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u
}

# The checks of a built program's file; LABEL names the program in a failure ("" for
# kvupdate.exe).
# check_resources EXE LABEL "TYPE ID"...: its resource directory has each.
check_resources() {
    local exe=$1 label=$2 resources want
    shift 2
    resources=$(resource_ids "$exe")
    for want in "$@"; do
        # shellcheck disable=SC2086
        if grep -qx "$(printf '0x%06x.0x%06x' $want)" <<<"$resources"; then
            echo "  ok   resource type ${want% *} id ${want#* }"
        else
            check_failed "${label}resource type ${want% *} id ${want#* } missing"
        fi
    done
}
# check_manifest EXE LABEL TEXT...: the file holds each text of its manifest.
check_manifest() {
    local exe=$1 label=$2 want
    shift 2
    for want in "$@"; do
        if grep -qaF -- "$want" "$exe"; then
            echo "  ok   manifest: $want"
        else
            check_failed "${label}manifest: no $want"
        fi
    done
}
# check_versions EXE LABEL "NAME|VALUE"...: its version strings hold each pair.
check_versions() {
    local exe=$1 label=$2 version_strings want
    shift 2
    version_strings=$(i686-w64-mingw32-strings -el "$exe" | paste -sd '|')
    for want in "$@"; do
        if [[ "|$version_strings|" == *"|$want|"* ]]; then
            echo "  ok   version: $want"
        else
            check_failed "${label}version: no $want"
        fi
    done
}
# check_headers EXE LABEL LINE...: its PE headers show each line.
check_headers() {
    local exe=$1 label=$2 headers want
    shift 2
    headers=$(i686-w64-mingw32-objdump -p "$exe")
    for want in "$@"; do
        if grep -qF "$want" <<<"$headers"; then
            echo "  ok   header: $(tr '\t' ' ' <<<"$want" | tr -s ' ')"
        else
            check_failed "${label}header: no \"$want\""
        fi
    done
}
# check_imports EXE LABEL " DLL ... " WHAT: it imports some DLLs, and none but these
# (WHAT names them in a failure).
check_imports() {
    local exe=$1 label=$2 allowed=$3 what=$4 imports dll
    local foreign=()
    imports=$(imports_of "$exe")
    for dll in $imports; do
        [[ $allowed == *" $dll "* ]] || foreign+=("$dll")
    done
    if [ -n "$imports" ] && [ ${#foreign[@]} -eq 0 ]; then
        echo "  ok   imports: $(paste -sd ' ' <<<"$imports")"
    else
        check_failed "${label}imports beyond $what: ${foreign[*]:-none found}"
    fi
}

echo "== resources of kvupdate.exe"
# RT_GROUP_ICON (14) 32512, RT_VERSION (16) 1, RT_MANIFEST (24) 1 (the process manifest).
check_resources "$exe" "" "14 32512" "16 1" "24 1"
manifest_wanted=('level="requireAdministrator"' '<dpiAware>false</dpiAware>'
    '{e2011457-1546-43c5-a5fe-008deee3d3f0}' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}'
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' '{1f676c76-80e1-4239-95bb-83d0f6d0da78}'
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}')
check_manifest "$exe" "" "${manifest_wanted[@]}"
# The classic progress bar keeps the red colour only without the version 6 controls.
if grep -qaF 'name="Microsoft.Windows.Common-Controls"' "$exe"; then
    check_failed "manifest: depends on Microsoft.Windows.Common-Controls"
fi
check_versions "$exe" "" "ProductName|Korvale Quillmark" "ProductVersion|1.13.2" "FileVersion|1.13.2"
check_headers "$exe" "" "Subsystem		00000002	(Windows GUI)" "MajorSubsystemVersion	6" \
    "MajorOSystemVersion	6"
# Nothing but DLLs every Windows from Vista on has: the C++ runtime, libgcc and
# winpthread are linked in, so no DLL has to travel with the program.
check_imports "$exe" "" \
    " advapi32.dll bcrypt.dll comctl32.dll gdi32.dll kernel32.dll msvcrt.dll setupapi.dll user32.dll " \
    "the system's DLLs"

echo "== resources of kvcapture.exe"
# A console program: its line and exit code reach the console or script that runs it.
# Its manifest asks for an administrator's token as kvupdate's does, since the disks it
# reads open for administrators only; it has a version and no icon.
check_resources "$capture_exe" "kvcapture.exe " "16 1" "24 1"
check_manifest "$capture_exe" "kvcapture.exe " 'level="requireAdministrator"' \
    'name="Korvale.Quillmark.kvcapture" version="1.13.2.0"' "${manifest_wanted[@]:2}"
check_versions "$capture_exe" "kvcapture.exe " "ProductName|Korvale Quillmark" \
    "ProductVersion|1.13.2" "FileVersion|1.13.2" "OriginalFilename|kvcapture.exe"
check_headers "$capture_exe" "kvcapture.exe " "Subsystem		00000003	(Windows CUI)" \
    "MajorSubsystemVersion	6" "MajorOSystemVersion	6"
# No window DLL: the capture takes nothing of the window code.
check_imports "$capture_exe" "kvcapture.exe " \
    " advapi32.dll cfgmgr32.dll kernel32.dll msvcrt.dll setupapi.dll " \
    "the system's non-window DLLs"

for tool in wine wineserver Xvfb xdotool import jq openssl osslsigncode sha256sum; do
    command -v "$tool" >/dev/null || fail "$tool not found; install it with scripts/deps.sh"
done

mkdir -p "$work"
rm -rf "$work/runs"
mkdir -p "$work/runs"
runs=$work/runs

# A 32-bit prefix of our own: the program is 32-bit, and a win32 prefix boots faster.
# The .NET (Mono) and HTML (Gecko) installers would ask to download; they are off, and
# so is the menu builder, which would put entries into the user's own desktop menus.
export WINEPREFIX=$work/prefix
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINESERVER WINELOADER

# One virtual display for every Wine call, so a developer's own desktop never sees
# these runs and the runs behave the same with or without a display around. It does
# not reset when its last client goes (-noreset): a resetting server refuses new
# connections, and xdotool comes and goes while a Wine program opens the display.
xvfb_pid=
cleanup() {
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
exec 8>"$work/display"
Xvfb -displayfd 8 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 8>&-
for _ in $(seq 50); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start (see $work/xvfb.log)"
export DISPLAY=":$(head -n1 "$work/display")"

echo "== Wine prefix ($WINEPREFIX)"
start=$SECONDS
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rc=0
    timeout -k 10 "$boot_timeout" wineboot --init >"$work/wineboot.log" 2>&1 || rc=$?
    # wineboot returns while the server still writes the prefix; wait for it.
    [ "$rc" -eq 0 ] && { timeout -k 10 "$boot_timeout" wineserver -w || rc=$?; }
    if [ "$rc" -ne 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
        tail -n 20 "$work/wineboot.log" >&2 || true
        # The server and whatever wineboot started answer to this prefix: stop them
        # before the half-made prefix goes, or they outlive the run.
        timeout 30 wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
        fail "Wine failed to start (wineboot exit $rc; 124 is the time-out). Is wine32:i386" \
            "installed (scripts/deps.sh)?"
    fi
fi
echo "   ready after $((SECONDS - start)) s"

# run NAME EXPECTED_CODE EXE ARGS...: runs the program in the runs folder (so the log
# names are plain relative names) and checks its exit code.
run() {
    local name=$1 expected=$2 program=$3
    shift 3
    local rc=0
    (cd "$runs" && timeout -k 10 "$run_timeout" wine "$program" "$@") \
        >"$runs/$name.out" 2>&1 || rc=$?
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        check_failed "$name: no end within $run_timeout s under Wine"
        return 1
    fi
    if [ "$rc" -ne "$expected" ]; then
        check_failed "$name: exit code $rc, expected $expected"
        sed 's/^/    wine: /' "$runs/$name.out" >&2
        return 1
    fi
    echo "  ok   $name: exit code $rc"
}

# expect_block LOG LINE...: the lines appear in LOG one after another. The log is a
# Windows text file (CRLF). A line given as "~PATTERN" is a shell pattern, for the
# time stamps and for the counts of devices Wine happens to list.
expect_block() {
    local log=$1
    shift
    if [ ! -f "$log" ]; then
        check_failed "$(basename "$log"): no log written"
        return 0
    fi
    local -a lines
    mapfile -t lines < <(tr -d '\r' <"$log")
    local -a want=("$@")
    local i j
    for ((i = 0; i + ${#want[@]} <= ${#lines[@]}; i++)); do
        for ((j = 0; j < ${#want[@]}; j++)); do
            local line=${lines[i + j]} pattern=${want[j]}
            if [[ $pattern == "~"* ]]; then
                # shellcheck disable=SC2053
                [[ $line == ${pattern#"~"} ]] || break
            else
                [[ $line == "$pattern" ]] || break
            fi
        done
        if [ "$j" -eq "${#want[@]}" ]; then
            echo "  ok   $(basename "$log"): ${want[0]} (+$((${#want[@]} - 1)) lines)"
            return 0
        fi
    done
    check_failed "$(basename "$log"): no block starting with \"${want[0]}\"; the log:"
    sed 's/^/    | /' "$log" >&2
}

# expect_last LOG PATTERN: the log's last line.
expect_last() {
    local last
    last=$(tr -d '\r' <"$1" | tail -n 1)
    if [[ $last == $2 ]]; then
        echo "  ok   $(basename "$1"): ends with \"$last\""
    else
        check_failed "$(basename "$1"): last line \"$last\", expected $2"
    fi
}

expect_absent() {
    if tr -d '\r' <"$1" | grep -Fxq -- "$2"; then
        check_failed "$(basename "$1"): unexpected line \"$2\""
    else
        echo "  ok   $(basename "$1"): no \"$2\""
    fi
}

# patch_byte FILE OFFSET HEX: one byte of FILE replaced in place.
patch_byte() {
    printf "\\x$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

opening=("Korvale Quillmark version 1.13.2" "~Start Timestamp: *")
fallback=("Failed to unpack configuration from the binary."
          "The application will handle configuration only via the CLI."
          "If embedded configuration is intended, please ensure your file has not become corrupted.")
cli_configuration() {
    printf '%s\n' "Update Configuration" "    Customer: Ostrin" "    Options:" \
        "        Log Path:          $1" "        Binary:            Embedded" \
        "        Target:            Embedded" "        SCSI Port:         Embedded" \
        "        SAS Address:       Embedded" "        Internal Release:  0" \
        "        Firmware Activate: 0" "    Strategy: CLI"
}
summary_nothing=("Update application complete."
                 "    0 devices require reboot to activate firmware."
                 "    0 devices updated successfully."
                 "    0 devices failed to update."
                 "~    * devices were not appropriate for update."
                 "Tool could not detect any applicable device firmware for update."
                 "Please ensure that your device is appropriate for firmware update.")
package_configuration=("Detected embedded binary configuration."
    "This application will not accept further update configuration via the CLI."
    "Update Configuration" "    Customer: Generic" "    Options:")
package_strategy=("        Internal Release:  0" "        Firmware Activate: 1" "    Strategy: monb"
    "    Strategy Data 0" "        Model: KORVALE KV-N800 960GB" "        Old:   KN800A12"
    "        New:   KN800A13" "        Name:  wine_n800"
    "    Strategy Data 1" "        Model: KORVALE KV-S500 480GB" "        Old:   KS500B07"
    "        New:   KS500B08" "        Name:  wine_s500")
inconsistent="Binary is inconsistent. Packed binary wine_s500 is configured but does not exist."

start=$SECONDS
echo "== Wine: the Windows backend's own tests (kvwin32_test.exe)"
# The forwarders against the real API: conversions, thread starts, library loading
# from the allowed folders only, registry, version, device sets.
rc=0
timeout -k 10 "$run_timeout" wine "$build/tests/kvwin32_test.exe" >"$runs/kvwin32_test.txt" 2>&1 ||
    rc=$?
if [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \]' "$runs/kvwin32_test.txt"; then
    echo "  ok   $(tr -d '\r' <"$runs/kvwin32_test.txt" | grep '^\[  PASSED  \]')"
else
    check_failed "kvwin32_test.exe: exit code $rc"
    tr -d '\r' <"$runs/kvwin32_test.txt" | grep -vE '^\[ +(RUN|OK) ' | sed 's/^/    | /' >&2
fi

echo "== Wine: the Adaptec transport against a real library (kvwin32_vendor_test.exe)"
# The entry points' calling convention and names as docs/vendor-libraries.md gives them,
# with the library in the test program's folder and the current directory elsewhere.
rc=0
timeout -k 10 "$run_timeout" wine "$vendor_test" >"$runs/kvwin32_vendor_test.txt" 2>&1 || rc=$?
if [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \]' "$runs/kvwin32_vendor_test.txt"; then
    echo "  ok   $(tr -d '\r' <"$runs/kvwin32_vendor_test.txt" | grep '^\[  PASSED  \]')"
else
    check_failed "kvwin32_vendor_test.exe: exit code $rc"
    tr -d '\r' <"$runs/kvwin32_vendor_test.txt" | grep -vE '^\[ +(RUN|OK) ' | sed 's/^/    | /' >&2
fi

echo "== Wine: /s without a package (Ostrin, from the command line)"
if run no-package 1 "$exe" /s /log=no-package.txt; then
    mapfile -t cli < <(cli_configuration no-package.txt)
    expect_block "$runs/no-package.txt" "${opening[@]}" "Command Line: /s /log=no-package.txt" \
        "Modified Command Line: /s /log=no-package.txt" "${fallback[@]}" "${cli[@]}"
    expect_block "$runs/no-package.txt" "${summary_nothing[@]}" "~End Timestamp: *"
    expect_last "$runs/no-package.txt" "End Timestamp: *"
fi

echo "== Wine: /s with a kvpack-built package (Generic)"
# A package of our own, so that the lines below do not follow the examples' changes.
mkdir -p "$runs/package"
head -c 4096 /dev/zero | tr '\0' '\132' >"$runs/package/n800.bin"
head -c 1024 /dev/zero | tr '\0' '\245' >"$runs/package/s500.bin"
cat >"$runs/package/package.json" <<'JSON'
{
  "strategy": "monb",
  "customer": "Generic",
  "internal_release": false,
  "silent": false,
  "entries": [
    {"model": "KORVALE KV-N800 960GB", "old_firmware": "KN800A12", "new_firmware": "KN800A13",
     "image": "wine_n800"},
    {"model": "KORVALE KV-S500 480GB", "old_firmware": "KS500B07", "new_firmware": "KS500B08",
     "image": "wine_s500"}
  ],
  "images": {"wine_n800": "n800.bin", "wine_s500": "s500.bin"}
}
JSON
pkg=$runs/kvupdate-monb.exe
"$kvpack" build "$runs/package/package.json" --tool "$exe" -o "$pkg" >/dev/null
# The package sits after the PE image and reads back from there.
if "$kvpack" inspect "$pkg" >"$runs/inspect.txt" &&
    grep -A1 '^binary consistency check:' "$runs/inspect.txt" | grep -qx '  passed'; then
    echo "  ok   kvpack inspect: the package reads back from the .exe and is consistent"
else
    check_failed "kvpack inspect $pkg"
    sed 's/^/    | /' "$runs/inspect.txt" >&2
fi
if run package 4 "$pkg" /s /log=package.txt; then
    expect_block "$runs/package.txt" "${opening[@]}" "Command Line: /s /log=package.txt" \
        "Modified Command Line: /s /log=package.txt" "${package_configuration[@]}" \
        "        Log Path:          package.txt"
    expect_block "$runs/package.txt" "${package_strategy[@]}" "    Firmware Binary 0" \
        "        Name: wine_n800" "        Size: 4096" "    Firmware Binary 1" \
        "        Name: wine_s500" "        Size: 1024"
    expect_block "$runs/package.txt" "${summary_nothing[@]}" "~End Timestamp: *"
    expect_last "$runs/package.txt" "End Timestamp: *"
    # The consistency check passed: it stops the run before the scan when it fails.
    expect_absent "$runs/package.txt" "$inconsistent"
    expect_absent "$runs/package.txt" "Failed to unpack configuration from the binary."
fi

echo "== release.sh: signed releases with a throwaway certificate, run under Wine"
# A certificate of our own (a passphrase-protected key; the passphrase reaches openssl
# and release.sh through a file or the environment, never an argument), the root the
# verification is given with --ca. A PKCS#12 bundle of the same, for --pkcs12.
sign=$work/signing
rm -rf "$sign"
mkdir -p "$sign/tmp"
passphrase=$(openssl rand -hex 16)
# Two files of it: openssl reads -passin and -passout naming one file as two lines.
(umask 077 && printf '%s' "$passphrase" >"$sign/pass.txt" &&
    printf '%s' "$passphrase" >"$sign/pass-out.txt")
if ! openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Korvale Quillmark test signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$sign/key.pem" -out "$sign/cert.pem" -passout "file:$sign/pass.txt" \
    >"$sign/openssl.log" 2>&1 ||
    ! openssl pkcs12 -export -inkey "$sign/key.pem" -in "$sign/cert.pem" -out "$sign/bundle.p12" \
        -passin "file:$sign/pass.txt" -passout "file:$sign/pass-out.txt" >>"$sign/openssl.log" 2>&1; then
    sed 's/^/    | /' "$sign/openssl.log" >&2
    fail "openssl could not make the throwaway certificate"
fi
# release NAME EXPECTED_CODE ARGS...: runs release.sh (its temporary folders under
# $sign/tmp), checks its exit code and that the passphrase is nowhere in its output.
release() {
    local name=$1 expected=$2 rc=0
    shift 2
    KVPACK="$kvpack" TMPDIR="$sign/tmp" "$root/scripts/release.sh" "$@" >"$sign/$name.out" 2>&1 ||
        rc=$?
    if grep -qF -- "$passphrase" "$sign/$name.out"; then
        check_failed "release $name: the passphrase is in the output"
        return 1
    fi
    if [ "$rc" -ne "$expected" ]; then
        check_failed "release $name: exit code $rc, expected $expected"
        sed 's/^/    | /' "$sign/$name.out" >&2
        return 1
    fi
    echo "  ok   release $name: exit code $rc, no passphrase in its output"
}
description=$runs/package/package.json
release pem 0 "$description" "$sign/out-pem" --cert "$sign/cert.pem" --key "$sign/key.pem" \
    --ca "$sign/cert.pem" --pass-file "$sign/pass.txt" || true
KV_SIGN_PASSPHRASE=$passphrase release pkcs12 0 "$description" "$sign/out-pkcs12" \
    --pkcs12 "$sign/bundle.p12" --ca "$sign/cert.pem" || true
release unsigned 0 "$description" "$sign/out-unsigned" || true
if grep -qF "release: UNSIGNED: no certificate given" "$sign/unsigned.out" &&
    ! osslsigncode verify -in "$sign/out-unsigned/kvupdate.exe" >/dev/null 2>&1; then
    echo "  ok   release unsigned: says so, and the program carries no signature"
else
    check_failed "release unsigned: not reported as unsigned, or signed after all"
fi
# Nothing of a run stays behind in its temporary folder (the passphrase file included).
if [ -z "$(ls -A "$sign/tmp")" ]; then
    echo "  ok   release: no temporary folder left behind"
else
    check_failed "release: left behind in $sign/tmp: $(ls -A "$sign/tmp" | paste -sd ' ')"
fi
for out in out-pem out-pkcs12; do
    for p in kvupdate.exe kvcapture.exe; do
        if osslsigncode verify -CAfile "$sign/cert.pem" -in "$sign/$out/$p" \
            >"$sign/verify-$out-$p.txt" 2>&1; then
            echo "  ok   $out/$p: osslsigncode verify succeeded"
        else
            check_failed "$out/$p: osslsigncode verify failed"
            sed 's/^/    | /' "$sign/verify-$out-$p.txt" >&2
        fi
    done
    if (cd "$sign/$out" && sha256sum --quiet -c SHA256SUMS) &&
        [ "$(awk '{ print $2 }' "$sign/$out/SHA256SUMS" | paste -sd ' ')" = "kvupdate.exe kvcapture.exe" ]; then
        echo "  ok   $out: sha256sum -c SHA256SUMS (kvupdate.exe, kvcapture.exe)"
    else
        check_failed "$out: SHA256SUMS does not check"
    fi
done
signed=$sign/out-pem/kvupdate.exe
if "$kvpack" inspect "$signed" >"$sign/inspect.txt" &&
    grep -qE '^signature: a certificate table of [0-9]+ bytes at offset [0-9]+; the package \(ending at [0-9]+\) lies before it$' \
        "$sign/inspect.txt" &&
    grep -A1 '^binary consistency check:' "$sign/inspect.txt" | grep -qx '  passed'; then
    echo "  ok   kvpack inspect: the signed program's package lies before its signature and reads back"
else
    check_failed "kvpack inspect $signed"
    sed 's/^/    | /' "$sign/inspect.txt" >&2
fi
# Packing onto the signed program would break its signature: refused, nothing written.
rc=0
"$kvpack" build "$description" --tool "$signed" -o "$sign/repacked.exe" >"$sign/repack.txt" 2>&1 ||
    rc=$?
if [ "$rc" -eq 1 ] && [ ! -e "$sign/repacked.exe" ] &&
    grep -qF "is signed (a certificate table of" "$sign/repack.txt"; then
    echo "  ok   kvpack build --tool on the signed program: refused"
else
    check_failed "kvpack build --tool on the signed program: exit code $rc"
    sed 's/^/    | /' "$sign/repack.txt" >&2
fi
# The signed program finds its package as the unsigned one does.
if run signed 4 "$signed" /s /log=signed.txt; then
    expect_block "$runs/signed.txt" "${opening[@]}" "Command Line: /s /log=signed.txt" \
        "Modified Command Line: /s /log=signed.txt" "${package_configuration[@]}"
    expect_block "$runs/signed.txt" "${package_strategy[@]}"
    expect_absent "$runs/signed.txt" "Failed to unpack configuration from the binary."
fi
if run signed-capture-help 0 "$sign/out-pem/kvcapture.exe" --help; then
    tr -d '\r' <"$runs/signed-capture-help.out" | head -n 1 |
        grep -Fxq "usage: kvcapture OUTPUT.json [--keep-serials]" ||
        check_failed "signed-capture-help: no usage line"
fi

echo "== release.sh: refused arguments and failed signing"
# Each is refused before anything is built or written: exit 2 for the command line, 1
# for a signing that fails; OUTDIR stays as it was.
mkdir -p "$sign/full"
touch "$sign/full/old.txt"
printf '{ "strategy": ' >"$sign/broken.json"
refusals=(
    "no-outdir|2|a description and an output folder are needed|$description"
    "missing-description|2|description: no readable file|$sign/none.json|$sign/o"
    "cert-and-pkcs12|2|--cert and --pkcs12 exclude each other|$description|$sign/o|--cert|$sign/cert.pem|--key|$sign/key.pem|--pkcs12|$sign/bundle.p12"
    "key-without-cert|2|--key needs --cert|$description|$sign/o|--key|$sign/key.pem"
    "cert-without-key|2|--cert needs --key|$description|$sign/o|--cert|$sign/cert.pem"
    "ca-without-cert|2|--ca needs a certificate|$description|$sign/o|--ca|$sign/cert.pem"
    "timestamp-without-cert|2|--timestamp needs a certificate|$description|$sign/o|--timestamp|http://ts.invalid"
    "missing-cert|2|--cert: no readable file|$description|$sign/o|--cert|$sign/none.pem|--key|$sign/key.pem"
    "missing-pass-file|2|--pass-file: no readable file|$description|$sign/o|--pkcs12|$sign/bundle.p12|--pass-file|$sign/none.txt"
    "option-without-value|2|--cert needs a value|$description|$sign/o|--cert"
    "unknown-option|2|unknown option --sign|$description|$sign/o|--sign"
    "third-argument|2|more than a description and an output folder given|$description|$sign/o|extra"
    "outdir-not-empty|2|exists and is not an empty folder|$description|$sign/full"
    "reproducible-with-arguments|2|--check-reproducible takes no other argument|--check-reproducible|$sign/o"
    "broken-description|1|kvpack build failed|$sign/broken.json|$sign/o"
    "no-passphrase|1|signing kvupdate.exe failed|$description|$sign/o|--cert|$sign/cert.pem|--key|$sign/key.pem"
    "not-verified|1|the signature of kvupdate.exe does not verify|$description|$sign/o|--cert|$sign/cert.pem|--key|$sign/key.pem|--pass-file|$sign/pass.txt"
)
for c in "${refusals[@]}"; do
    IFS='|' read -r -a fields <<<"$c"
    rm -rf "$sign/o"
    if release "refused-${fields[0]}" "${fields[1]}" "${fields[@]:3}"; then
        if ! grep '^release: ' "$sign/refused-${fields[0]}.out" | grep -qF -- "${fields[2]}"; then
            check_failed "release refused-${fields[0]}: no \"release: ${fields[2]}\""
            sed 's/^/    | /' "$sign/refused-${fields[0]}.out" >&2
        elif [ -n "$(ls -A "$sign/o" 2>/dev/null)" ] || [ "$(ls -A "$sign/full")" != old.txt ]; then
            check_failed "release refused-${fields[0]}: wrote into the output folder"
        fi
    fi
done
# Both ways of giving the passphrase at once.
KV_SIGN_PASSPHRASE=$passphrase release refused-two-passphrases 2 "$description" "$sign/o" \
    --pkcs12 "$sign/bundle.p12" --pass-file "$sign/pass.txt" &&
    { grep -qF "release: the passphrase is given twice" "$sign/refused-two-passphrases.out" ||
        check_failed "release refused-two-passphrases: no message"; }

echo "== Wine: /s with an inconsistent package (an image's name changed in the directory)"
bad=$runs/kvupdate-inconsistent.exe
cp "$pkg" "$bad"
size=$(stat -c %s "$bad")
# The last copy of the name is its directory entry: the directory is the file's end.
at=$(grep -obUa wine_s500 "$bad" | tail -n 1 | cut -d: -f1)
[ "$at" -ge $((size - 4040)) ] || fail "no directory entry for wine_s500 in $bad"
patch_byte "$bad" "$at" 58 # 'X'
if run inconsistent 1 "$bad" /s /log=inconsistent.txt; then
    expect_block "$runs/inconsistent.txt" "${package_strategy[@]}"
    expect_block "$runs/inconsistent.txt" "$inconsistent" \
        "Update application failed early due to issues with binary consistency." \
        "This update package is malformed, please ensure your file has not become corrupted." \
        "~End Timestamp: *"
    expect_last "$runs/inconsistent.txt" "End Timestamp: *"
    expect_absent "$runs/inconsistent.txt" "Update application complete."
fi

echo "== Wine: /report= and /check (the report's package hash through CNG)"
if run report 4 "$pkg" /s /log=report.txt /report=report.json; then
    expect_block "$runs/report.txt" "Run report written to report.json." "~End Timestamp: *"
    sum=$(sha256sum "$pkg" | cut -d' ' -f1)
    if jq -e --arg sum "$sum" '(.schema == 1) and (.tool.version == "1.13.2") and
            (.edition == "Generic") and (.mode == {"configuration": "package", "run": "silent"}) and
            (.package.strategy == "monb") and (.package.entries == 2) and
            (.package.sha256 == $sum) and (.exit_code == 4) and (.stopped_early == null) and
            (.start | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$")) and (.records | type == "array")' \
        "$runs/report.json" >/dev/null; then
        echo "  ok   report: schema 1, the package's SHA-256 as sha256sum gives it, exit code 4"
    else
        check_failed "report: not the expected document"
        sed 's/^/    | /' "$runs/report.json" >&2
    fi
fi
if run report-unwritable 4 "$pkg" /s /log=report-unwritable.txt '/report=nofolder\r.json'; then
    expect_block "$runs/report-unwritable.txt" \
        "~Failed to write the run report nofolder?r.json: *" "~End Timestamp: *"
fi
if run check 0 "$pkg" /check /log=check.txt /report=check.json; then
    expect_block "$runs/check.txt" "~Check complete: 0 of * devices would be updated." \
        "Run report written to check.json." "~End Timestamp: *"
    expect_absent "$runs/check.txt" "Update application complete."
    if jq -e '(.mode.run == "check") and (.check.would_update == 0) and (.exit_code == 0)' \
        "$runs/check.json" >/dev/null; then
        echo "  ok   check: the report says nothing would be updated"
    else
        check_failed "check: report"
        sed 's/^/    | /' "$runs/check.json" >&2
    fi
fi

echo "== Wine: help and version in a message box (a GUI program has no console of its own)"
# help_box NAME ARGS...: the box titled like the window appears, is closed with Return
# (or a click on its OK button), and the run ends with 0 having written no log.
help_box() {
    local name=$1 box_title="Korvale Quillmark - v1.13.2" box= rc
    shift
    local rc_file=$runs/$name.rc
    rm -f "$rc_file" "$runs/kvupdlog.txt"
    (
        cd "$runs" && rc=0
        timeout -k 10 "$run_timeout" wine "$pkg" "$@" >"$runs/$name.out" 2>&1 || rc=$?
        echo "$rc" >"$rc_file"
    ) &
    local box_run=$!
    for _ in $(seq 600); do
        box=$(xdotool search --name "^${box_title}\$" 2>/dev/null | head -n 1) || true
        [ -n "$box" ] && break
        [ -f "$rc_file" ] && break
        sleep 0.1
    done
    if [ -n "$box" ]; then
        echo "  ok   $name: a message box titled \"$(xdotool getwindowname "$box")\""
        sleep 1
        import -display "$DISPLAY" -window "$box" "$work/$name.png" 2>/dev/null &&
            echo "  ok   screenshot: $work/$name.png"
        xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
        for _ in $(seq 50); do
            [ -f "$rc_file" ] && break
            sleep 0.1
        done
        if [ ! -f "$rc_file" ]; then
            # Return did not reach it: the OK button is centred at the box's foot.
            eval "$(xdotool getwindowgeometry --shell "$box")"
            xdotool mousemove --window "$box" $((WIDTH / 2)) $((HEIGHT - 22)) click 1
        fi
        for _ in $(seq 300); do
            [ -f "$rc_file" ] && break
            sleep 0.1
        done
        if [ ! -f "$rc_file" ]; then
            check_failed "$name: the message box is still open"
            timeout 30 wineserver -k >/dev/null 2>&1 || true
        fi
    elif grep -q "version 1.13.2" "$runs/$name.out"; then
        echo "  ok   $name: printed to the console it was started from"
    else
        check_failed "$name: no message box titled \"$box_title\" and nothing printed"
    fi
    wait "$box_run" || true
    rc=$(cat "$rc_file" 2>/dev/null || echo none)
    if [ "$rc" = 0 ]; then
        echo "  ok   $name: exit code 0"
    else
        check_failed "$name: exit code $rc, expected 0"
        sed 's/^/    wine: /' "$runs/$name.out" >&2
    fi
    # Nothing of the run began: not even the default log was opened.
    if [ -e "$runs/kvupdlog.txt" ]; then
        check_failed "$name: a log was written"
    else
        echo "  ok   $name: no log written"
    fi
}
help_box help /?
help_box help-dashes --help
help_box version /version

echo "== Wine: /s with malformed packages (fall back to the command line)"
# Offsets from the directory's layout (it ends the file): entry count (u32) at its
# start, then 40-byte entries of a 32-byte name and a u64 size; the version (u32)
# 36 bytes before the end, then the 32-byte signature. Entry 0 is fwconfig.
directory=$((size - 4040))
malformed_cases=(
    "version|$((size - 36))|da"               # DBDBDBDAh: unsupported
    "entry-count|$directory|65"               # 101 entries in a directory of 100
    "entry-beyond-file|$((directory + 39))|40" # fwconfig 1 GiB longer: past the file
    "config-cut|$((directory + 36))|01"       # fwconfig (188 bytes) cut to its first byte
)
for c in "${malformed_cases[@]}"; do
    IFS='|' read -r name offset byte <<<"$c"
    file=$runs/kvupdate-malformed-$name.exe
    cp "$pkg" "$file"
    patch_byte "$file" "$offset" "$byte"
    log=malformed-$name.txt
    if run "malformed-$name" 1 "$file" /s "/log=$log"; then
        mapfile -t cli < <(cli_configuration "$log")
        expect_block "$runs/$log" "${opening[@]}" "Command Line: /s /log=$log" \
            "Modified Command Line: /s /log=$log" "${fallback[@]}" "${cli[@]}"
        expect_block "$runs/$log" "${summary_nothing[@]}" "~End Timestamp: *"
    fi
done

echo "== Wine: a window run on the virtual display (Generic package, closed through Exit)"
# The Generic edition's window stays until Exit is pressed; its title is derived
# from the version (Drivolant - v6.13.2 for 1.13.2).
title="Drivolant - v6.13.2"
rc_file=$runs/window.rc
rm -f "$rc_file"
(
    cd "$runs" && rc=0
    timeout -k 10 "$run_timeout" wine "$pkg" /log=window.txt >"$runs/window.out" 2>&1 || rc=$?
    echo "$rc" >"$rc_file"
) &
window_run=$!
window=
for _ in $(seq 600); do
    window=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1) || true
    [ -n "$window" ] && break
    [ -f "$rc_file" ] && break
    sleep 0.1
done
if [ -z "$window" ]; then
    check_failed "window run: no window titled \"$title\" appeared"
else
    echo "  ok   window run: a window titled \"$(xdotool getwindowname "$window")\""
    # Let it draw, then keep what it showed.
    sleep 1
    if import -display "$DISPLAY" -window "$window" "$work/window.png" 2>/dev/null; then
        echo "  ok   screenshot: $work/window.png"
    else
        check_failed "window run: no screenshot"
    fi
    # The Exit button: 100 x 25 at (400, row_unit + 25 + the rows' heights) of the client
    # area. The window is row_unit + 117 + the rows' heights tall, its frame and caption
    # take 25 of that (Wine's metrics), so the button's middle lies 55 above the client
    # area's bottom, whatever rows Wine's devices give. Without a window manager Wine's
    # X window is the client area.
    eval "$(xdotool getwindowgeometry --shell "$window")"
    xdotool mousemove --window "$window" 450 $((HEIGHT - 55)) click 1
    for _ in $(seq 300); do
        [ -f "$rc_file" ] && break
        sleep 0.1
    done
    if [ ! -f "$rc_file" ]; then
        # The click missed or did nothing: end this prefix's programs rather than wait
        # for the time-out.
        check_failed "window run: still open 30 s after the click on Exit"
        timeout 30 wineserver -k >/dev/null 2>&1 || true
    fi
fi
wait "$window_run" || true
rc=$(cat "$rc_file" 2>/dev/null || echo none)
if [ "$rc" = 0 ]; then
    echo "  ok   window run: exit code 0"
    expect_block "$runs/window.txt" "Button clicked - 0063h." \
        "User has selected to exit via the exit control." \
        "User has selected to exit via standard window destruction."
    expect_block "$runs/window.txt" "${summary_nothing[@]}" "~End Timestamp: *"
else
    check_failed "window run: exit code $rc, expected 0 (after Exit)"
    sed 's/^/    wine: /' "$runs/window.out" >&2
fi

echo "== Wine: a window run without a package (Ostrin: closes by itself)"
if run window-ostrin 1 "$exe" /log=window-ostrin.txt; then
    expect_block "$runs/window-ostrin.txt" "    Strategy: CLI"
    expect_block "$runs/window-ostrin.txt" \
        "User has selected to exit via standard window destruction."
    expect_block "$runs/window-ostrin.txt" "${summary_nothing[@]}" "~End Timestamp: *"
    expect_absent "$runs/window-ostrin.txt" "Button clicked - 0063h."
fi

echo "== Wine: kvcapture.exe (Wine has none of our drivers: an empty machine)"
# The output path has blanks: Wine quotes the argument in the command line it builds,
# as a Windows shell would, and the capture keeps the quoted path together.
mkdir -p "$runs/capture dir"
captured="capture dir\\wine machine.json"
if run capture 0 "$capture_exe" "$captured"; then
    line="kvcapture: wrote $captured: 0 controllers, 0 drives"
    printed=$(tr -d '\r' <"$runs/capture.out")
    if [ "$printed" = "$line" ]; then
        echo "  ok   capture: printed \"$line\""
    else
        check_failed "capture: printed \"$printed\", expected \"$line\""
    fi
    file="$runs/capture dir/wine machine.json"
    if [ ! -f "$file" ]; then
        check_failed "capture: no file $file"
    elif jq -e '(.controllers == []) and (.drives == []) and (.release | type == "string") and
                (.pci | type == "array") and (.comment | startswith("Captured by kvcapture."))' \
        "$file" >/dev/null; then
        echo "  ok   capture: the file is JSON, release $(jq -c .release "$file"), $(jq '.pci | length' "$file") PCI nodes, no controllers, no drives"
        # The documented format: the Linux build loads it as a simulated machine (and
        # captures that machine, the same empty one, in turn).
        rc=0
        (cd "$runs" && KVSIM_MACHINE="$file" "$kvcapture" recaptured.json) \
            >"$runs/recapture.out" 2>&1 || rc=$?
        if [ "$rc" -eq 0 ] &&
            grep -Fxq "kvcapture: wrote recaptured.json: 0 controllers, 0 drives" "$runs/recapture.out" &&
            [ "$(jq -c '[.release, .controllers, .drives]' "$runs/recaptured.json")" = \
                "$(jq -c '[.release, .controllers, .drives]' "$file")" ]; then
            echo "  ok   capture: the simulator loads it as the same empty machine"
        else
            check_failed "capture: the Linux kvcapture on it: exit code $rc"
            sed 's/^/    | /' "$runs/recapture.out" >&2
        fi
    else
        check_failed "capture: not an empty machine file"
        sed 's/^/    | /' "$file" >&2
    fi
fi
if run capture-help 0 "$capture_exe" --help; then
    if tr -d '\r' <"$runs/capture-help.out" | head -n 1 |
        grep -Fxq "usage: kvcapture OUTPUT.json [--keep-serials]"; then
        echo "  ok   capture-help: the usage"
    else
        check_failed "capture-help: no usage line"
    fi
fi
# A wrong command line writes nothing; a folder that does not exist cannot be written.
if run capture-two-outputs 2 "$capture_exe" one.json two.json; then
    if [ ! -e "$runs/one.json" ] && [ ! -e "$runs/two.json" ]; then
        echo "  ok   capture-two-outputs: nothing written"
    else
        check_failed "capture-two-outputs: a file was written"
    fi
fi
run capture-unknown-option 2 "$capture_exe" --bogus out.json || true
run capture-no-folder 1 "$capture_exe" "no such folder\\out.json" || true

echo "   Wine runs took $((SECONDS - start)) s"
if [ "$failures" -ne 0 ]; then
    fail "$failures checks failed (logs and programs in $runs)"
fi
echo "windows-check: all Wine runs passed"

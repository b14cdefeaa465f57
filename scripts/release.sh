#!/usr/bin/env bash
# Makes a release a Windows administrator can check: the Windows programs built with the
# release configuration (the windows preset), the package packed onto kvupdate.exe, then
# both programs signed with osslsigncode and each signature verified, and SHA256SUMS
# over what was made. Packing comes before signing: a package appended to a signed
# program breaks its signature (kvpack refuses to).
#
#   scripts/release.sh DESCRIPTION.json OUTDIR [--cert CERT.pem --key KEY.pem |
#       --pkcs12 FILE.p12] [--pass-file FILE] [--ca CA.pem] [--timestamp URL]
#   scripts/release.sh --check-reproducible
#
# A key's passphrase comes from the file --pass-file names or from the environment
# variable KV_SIGN_PASSPHRASE; it reaches osslsigncode through a file (-readpass),
# never through a command line, and is never printed. --ca names the root a private
# certificate chains to, for the verification. --timestamp has a time-stamp server
# counter-sign each signature (osslsigncode -ts), so that it stays valid after the
# certificate expires.
#
# --check-reproducible builds the committed tree twice, in two fresh folders, and
# compares the programs byte for byte, and packs one description twice.
set -euo pipefail
# The arguments are paths relative to where the script is started; it works in the
# repository once they are made absolute.
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<'EOF'
usage: scripts/release.sh DESCRIPTION.json OUTDIR [--cert CERT.pem --key KEY.pem |
           --pkcs12 FILE.p12] [--pass-file FILE] [--ca CA.pem] [--timestamp URL]
       scripts/release.sh --check-reproducible

Builds kvupdate.exe and kvcapture.exe (the windows preset), packs DESCRIPTION.json onto
kvupdate.exe, signs both with osslsigncode when a certificate is given, verifies each
signature, and writes them and SHA256SUMS into OUTDIR (new or empty). Without a
certificate the programs are unsigned. The key's passphrase comes from --pass-file or
the environment variable KV_SIGN_PASSPHRASE.
EOF
}

fail() {
    echo "release: $*" >&2
    exit 1
}
usage_error() {
    echo "release: $*" >&2
    usage >&2
    exit 2
}

kvpack=${KVPACK:-$root/build/debug/bin/kvpack}
ensure_kvpack() {
    if [ ! -x "$kvpack" ]; then
        cmake --preset debug >/dev/null
        cmake --build --preset debug -j4 --target kvpack
    fi
}

# The programs of one build folder.
programs=(kvupdate.exe kvcapture.exe)

check_reproducible() {
    command -v git >/dev/null || fail "git not found"
    git rev-parse --verify -q HEAD >/dev/null || fail "not a git checkout"
    if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
        echo "release: the working tree has uncommitted changes; the check builds the commit" \
            "$(git rev-parse --short HEAD) without them"
    fi
    ensure_kvpack
    local tmp start
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/kvupdate-reproducible.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$tmp'" EXIT
    start=$SECONDS
    # Folders of different names and lengths: no path of the build may reach the
    # programs. No compiler cache: each build compiles every file itself.
    local folder
    for folder in first second-build; do
        mkdir -p "$tmp/$folder"
        git archive HEAD | tar -x -C "$tmp/$folder"
        echo "== build in $tmp/$folder"
        (cd "$tmp/$folder" && export CCACHE_DISABLE=1 &&
            cmake --preset windows -DKV_BUILD_WIN32_TESTS=OFF \
            -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >/dev/null &&
            cmake --build --preset windows -j4 --target kvupdate kvcapture >"$tmp/$folder.log" 2>&1) ||
            { tail -n 30 "$tmp/$folder.log" >&2; fail "the build in $tmp/$folder failed"; }
    done
    local differ=0 p
    for p in "${programs[@]}"; do
        if cmp "$tmp/first/build/windows/bin/$p" "$tmp/second-build/build/windows/bin/$p"; then
            echo "  ok   $p: the two builds are byte-identical"
        else
            differ=1
        fi
    done
    # Packing is a function of the description and the program alone.
    local desc=$tmp/first/examples/package-monb.json
    "$kvpack" build "$desc" --tool "$tmp/first/build/windows/bin/kvupdate.exe" -o "$tmp/one.exe" \
        >/dev/null
    "$kvpack" build "$desc" --tool "$tmp/second-build/build/windows/bin/kvupdate.exe" \
        -o "$tmp/two.exe" >/dev/null
    if cmp "$tmp/one.exe" "$tmp/two.exe"; then
        echo "  ok   kvpack build: the same description onto the same program gives the same bytes"
    else
        differ=1
    fi
    echo "   took $((SECONDS - start)) s"
    [ "$differ" -eq 0 ] || fail "the builds are not reproducible"
    echo "release: reproducible"
}

if [ "${1:-}" = "--check-reproducible" ]; then
    [ $# -eq 1 ] || usage_error "--check-reproducible takes no other argument"
    cd "$root"
    check_reproducible
    exit 0
fi
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    usage
    exit 0
fi

description='' outdir='' cert='' key='' pkcs12='' pass_file='' ca='' timestamp=
while [ $# -gt 0 ]; do
    case $1 in
    --cert | --key | --pkcs12 | --pass-file | --ca | --timestamp)
        if [ $# -lt 2 ] || [ -z "$2" ]; then
            usage_error "$1 needs a value"
        fi
        case $1 in
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --pkcs12) pkcs12=$2 ;;
        --pass-file) pass_file=$2 ;;
        --ca) ca=$2 ;;
        --timestamp) timestamp=$2 ;;
        esac
        shift 2
        ;;
    -*) usage_error "unknown option $1" ;;
    *)
        if [ -z "$description" ]; then
            description=$1
        elif [ -z "$outdir" ]; then
            outdir=$1
        else
            usage_error "more than a description and an output folder given: $1"
        fi
        shift
        ;;
    esac
done
if [ -z "$description" ] || [ -z "$outdir" ]; then
    usage_error "a description and an output folder are needed"
fi
[ -n "$cert" ] && [ -n "$pkcs12" ] && usage_error "--cert and --pkcs12 exclude each other"
[ -n "$key" ] && [ -z "$cert" ] && usage_error "--key needs --cert"
[ -n "$cert" ] && [ -z "$key" ] && usage_error "--cert needs --key"
signing=0
[ -n "$cert" ] || [ -n "$pkcs12" ] && signing=1
if [ "$signing" -eq 0 ]; then
    for given in "--pass-file:$pass_file" "--ca:$ca" "--timestamp:$timestamp"; do
        [ -z "${given#*:}" ] || usage_error "${given%%:*} needs a certificate (--cert or --pkcs12)"
    done
fi
# Kept in an unexported variable: no program started below inherits it.
passphrase=${KV_SIGN_PASSPHRASE:-}
unset KV_SIGN_PASSPHRASE
[ -n "$pass_file" ] && [ -n "$passphrase" ] &&
    usage_error "the passphrase is given twice: --pass-file and KV_SIGN_PASSPHRASE"
for given in "description:$description" "--cert:$cert" "--key:$key" "--pkcs12:$pkcs12" \
    "--pass-file:$pass_file" "--ca:$ca"; do
    file=${given#*:}
    if [ -n "$file" ] && { [ ! -f "$file" ] || [ ! -r "$file" ]; }; then
        usage_error "${given%%:*}: no readable file $file"
    fi
done
if [ -e "$outdir" ] && { [ ! -d "$outdir" ] || [ -n "$(ls -A "$outdir")" ]; }; then
    usage_error "$outdir exists and is not an empty folder"
fi
if [ "$signing" -eq 1 ]; then
    command -v osslsigncode >/dev/null || fail "osslsigncode not found; install it with scripts/deps.sh"
fi

# Absolute paths: the build below runs elsewhere.
absolute() { realpath -- "$1"; }
description=$(absolute "$description")
for v in cert key pkcs12 pass_file ca; do
    [ -z "${!v}" ] || printf -v "$v" '%s' "$(absolute "${!v}")"
done
mkdir -p "$outdir"
outdir=$(absolute "$outdir")
cd "$root"

# Everything is made in a private folder and moved into OUTDIR once verified; the
# passphrase file, when there is one, lives there and goes with it.
stage=$(mktemp -d "${TMPDIR:-/tmp}/kvupdate-release.XXXXXX")
chmod 700 "$stage"
# shellcheck disable=SC2064
trap "rm -rf '$stage'" EXIT

echo "== build (windows preset)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j4 --target kvupdate kvcapture >"$stage/build.log" 2>&1 ||
    { tail -n 30 "$stage/build.log" >&2; fail "the Windows build failed"; }
ensure_kvpack
bin=$root/build/windows/bin

echo "== pack $(basename "$description") onto kvupdate.exe"
if ! "$kvpack" build "$description" --tool "$bin/kvupdate.exe" -o "$stage/kvupdate.exe" \
    >"$stage/pack.log" 2>&1; then
    sed 's/^/    | /' "$stage/pack.log" >&2
    fail "kvpack build failed"
fi
cp "$bin/kvcapture.exe" "$stage/kvcapture.exe"

if [ "$signing" -eq 1 ]; then
    sign_args=()
    if [ -n "$pkcs12" ]; then
        sign_args+=(-pkcs12 "$pkcs12")
    else
        sign_args+=(-certs "$cert" -key "$key")
    fi
    if [ -n "$passphrase" ]; then
        # printf is the shell's own: the passphrase is in no program's arguments.
        pass_file=$stage/passphrase
        (umask 077 && printf '%s' "$passphrase" >"$pass_file")
    fi
    [ -z "$pass_file" ] || sign_args+=(-readpass "$pass_file")
    [ -z "$timestamp" ] || sign_args+=(-ts "$timestamp")
    verify_args=()
    [ -z "$ca" ] || verify_args+=(-CAfile "$ca")
    for p in "${programs[@]}"; do
        echo "== sign $p"
        # Without a terminal (setsid) no passphrase is asked for: a key that needs one
        # and was given none fails instead of waiting for someone to type it.
        if ! setsid -w osslsigncode sign "${sign_args[@]}" -h sha256 -n "Korvale Quillmark" \
            -in "$stage/$p" -out "$stage/$p.signed" </dev/null >"$stage/sign-$p.log" 2>&1; then
            sed 's/^/    | /' "$stage/sign-$p.log" >&2
            fail "signing $p failed"
        fi
        mv "$stage/$p.signed" "$stage/$p"
        if ! osslsigncode verify "${verify_args[@]}" -in "$stage/$p" </dev/null \
            >"$stage/verify-$p.log" 2>&1; then
            sed 's/^/    | /' "$stage/verify-$p.log" >&2
            fail "the signature of $p does not verify${ca:+ against $ca}"
        fi
        echo "  ok   $p: signed; osslsigncode verify${ca:+ -CAfile $(basename "$ca")}: succeeded"
    done
    rm -f "$stage/passphrase"
fi

# The package still reads from the signed program, in front of its signature.
"$kvpack" inspect "$stage/kvupdate.exe" >"$stage/inspect.txt" ||
    { sed 's/^/    | /' "$stage/inspect.txt" >&2; fail "kvpack inspect of the packed kvupdate.exe failed"; }

for p in "${programs[@]}"; do
    mv "$stage/$p" "$outdir/$p"
done
(cd "$outdir" && sha256sum "${programs[@]}" >SHA256SUMS)
echo "== $outdir"
sed 's/^/  /' "$outdir/SHA256SUMS"
if [ "$signing" -eq 1 ]; then
    echo "release: kvupdate.exe and kvcapture.exe signed${timestamp:+ and time-stamped} and verified"
else
    echo "release: UNSIGNED: no certificate given (--cert/--key or --pkcs12); Windows will warn" \
        "before running these programs"
fi

#!/usr/bin/env bash
# Token objects through pkcs11-tool on a throwaway simulated token: write a
# certificate and a data object, list the token's objects (without and with
# login) and read the certificate back.
# Usage: scripts/demo-objects.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR="$work/tokens"
module="$build/TalvoPkcs.so"
p11() { echo "== pkcs11-tool --module $module $*"; pkcs11-tool --module "$module" --slot 1 "$@"; }

"$build/talvo-sim" create 1 --serial DEMO0002 --label "Object Demo" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -outform DER -out "$work/cert.der" \
    -days 30 -subj "/CN=Talvo Demo Certificate" 2>/dev/null
printf 'kept on the token' >"$work/data.bin"

p11 --login --pin 30571946 --write-object "$work/cert.der" --type cert --label demoCert0
p11 --login --pin 30571946 --write-object "$work/data.bin" --type data --label "demo data"

p11 --list-objects
p11 --login --pin 30571946 --list-objects --type data
p11 --read-object --type cert --label demoCert0 --output-file "$work/back.der"
if cmp -s "$work/cert.der" "$work/back.der"; then
    echo "== the certificate read back is the one written ($(stat -c %s "$work/back.der") bytes):"
    openssl x509 -inform DER -in "$work/back.der" -noout -subject -serial
else
    echo "== the certificate read back differs" >&2
    exit 1
fi

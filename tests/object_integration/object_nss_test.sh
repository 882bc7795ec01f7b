#!/usr/bin/env bash
# NSS lists a certificate that pkcs11-tool wrote to a simulated token: the
# module is added to a throwaway NSS database with modutil, and
# `certutil -L -h all` shows the certificate under the token's label.
# Usage: object_nss_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-object-nss-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""
pin=30571946

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

"$build/talvo-sim" create 1 --serial ON000001 --label "NSS Objects" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -outform DER -out "$work/cert.der" \
    -days 30 -subj "/CN=Listed by NSS" 2>/dev/null
out=$("$tool" --module "$build/TalvoPkcs.so" --slot 1 --login --pin $pin --write-object "$work/cert.der" \
    --type cert --label nssCert0 2>&1) || fail "write the certificate"

mkdir "$work/db"
certutil -N -d "sql:$work/db" --empty-password
out=$(modutil -dbdir "sql:$work/db" -add talvo -libfile "$build/TalvoPkcs.so" -force 2>&1 </dev/null) \
    || fail "modutil -add"
out=$(modutil -dbdir "sql:$work/db" -list talvo 2>&1) || fail "modutil -list"
grep -q 'Token Name: NSS Objects' <<<"$out" || fail "token not seen by NSS"
printf '%s\n' "$pin" >"$work/pin"
out=$(certutil -L -h all -d "sql:$work/db" -f "$work/pin" 2>&1) || fail "certutil -L -h all"
grep -q '^NSS Objects:nssCert0 ' <<<"$out" || fail "certificate not listed"
out=$(certutil -L -d "sql:$work/db" -h "NSS Objects" -f "$work/pin" -n "NSS Objects:nssCert0" -a 2>&1) \
    || fail "certutil -L -n"
openssl x509 -in <(printf '%s\n' "$out") -outform DER -out "$work/back.der" 2>/dev/null || fail "not a certificate"
cmp -s "$work/cert.der" "$work/back.der" || fail "certificate read by NSS differs"
echo "object NSS: ok"

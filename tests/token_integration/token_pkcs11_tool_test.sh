#!/usr/bin/env bash
# pkcs11-tool initialises a token, logs in, sets and changes PINs, draws
# random bytes, lists the mechanisms and locks a PIN after six wrong tries.
# Usage: token_pkcs11_tool_test.sh BUILD_DIR PKCS11_TOOL [change-pin]
set -euo pipefail
build=$1
tool=$2
work=$(mktemp -d /tmp/talvo-token-tool-XXXXXX)
trap 'rm -rf "$work"' EXIT
export TALVO_SIM_DIR=$work/sim
out=""

fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }
p11() { "$tool" --module "$build/TalvoPkcs.so" "$@"; }

"$build/talvo-sim" create 1 --serial TT000001 --label Factory >/dev/null
"$build/talvo-sim" create 2 --serial TT000002 --blank >/dev/null

# An initialised token: its label and the default user PIN after init.
out=$(p11 --slot 1 --init-token --label "Demo Token" --so-pin 12345678 2>&1) || fail "init-token"
out=$(p11 --slot 1 -T 2>&1)
grep -q 'token label *: Demo Token$' <<<"$out" || fail "label after init-token"
grep -q 'token flags *: login required, rng, token initialized, PIN initialized' <<<"$out" \
    || fail "flags of an initialised token"
grep -q 'serial num *: TT000001' <<<"$out" || fail "serial"
out=$(p11 --slot 1 --login --pin 30571946 --generate-random 64 2>&1 >"$work/random") \
    || fail "login with the default user PIN"
[ "$(stat -c %s "$work/random")" -eq 64 ] || fail "64 random bytes"

# A wrong SO PIN leaves the token as it was.
out=$(p11 --slot 1 --init-token --label "Wiped" --so-pin 99999999 2>&1) && fail "init with a wrong SO PIN"
grep -q 'CKR_PIN_INCORRECT' <<<"$out" || fail "wrong SO PIN result"
out=$(p11 --slot 1 -T 2>&1)
grep -q 'token label *: Demo Token$' <<<"$out" || fail "label after a refused init"

# The SO sets the user PIN; the user changes it (pkcs11-tool --change-pin
# leaves without C_Finalize: see the change-pin test below).
out=$(p11 --slot 1 --login --login-type so --so-pin 12345678 --init-pin --new-pin 24682468 2>&1) \
    || fail "init-pin"
if [ "${3:-}" = change-pin ]; then
    out=$(p11 --slot 1 --login --pin 24682468 --change-pin --new-pin 13571357 2>&1) \
        || fail "change-pin"
    grep -q 'PIN successfully changed' <<<"$out" || fail "change-pin result"
    pin=13571357
else
    pin=24682468
fi
out=$(p11 --slot 1 --login --pin $pin --generate-random 16 2>&1 >/dev/null) \
    || fail "login with the new PIN"

# A blank token is listed, initialised and then reported as such.
out=$(p11 --slot 2 -T 2>&1)
grep -q 'uninitialized' <<<"$out" || fail "blank token not reported uninitialised"
out=$(p11 --slot 2 --init-token --label "Was blank" --so-pin 87654321 2>&1) || fail "init of a blank token"
out=$(p11 --slot 2 -T 2>&1)
grep -q 'token label *: Was blank$' <<<"$out" || fail "label of the former blank token"

# The mechanism list, with the vendor types of the token ciphers.
out=$(p11 --slot 1 -M 2>&1)
[ "$(grep -c '^  ' <<<"$out")" -eq 39 ] || fail "39 mechanisms"
for t in 0x80000001 0x80000002 0x80000005 0x80000010 0x80000013; do
    grep -q "mechtype-$t" <<<"$out" || fail "vendor mechanism $t"
done
grep -q 'RSA-PKCS, keySize={1024,2048}' <<<"$out" || fail "RSA-PKCS row"

# Six wrong user PINs: five count down, the sixth locks.
for i in 1 2 3 4 5; do
    out=$(p11 --slot 1 --login --pin 00000000 --generate-random 4 2>&1) && fail "wrong PIN accepted"
    grep -q 'CKR_PIN_INCORRECT' <<<"$out" || fail "wrong PIN $i"
done
out=$(p11 --slot 1 --login --pin 00000000 --generate-random 4 2>&1) && fail "sixth wrong PIN accepted"
grep -q 'CKR_PIN_LOCKED' <<<"$out" || fail "sixth wrong PIN does not lock"
out=$(p11 --slot 1 --login --pin $pin --generate-random 4 2>&1) && fail "locked PIN accepted"
grep -q 'CKR_PIN_LOCKED' <<<"$out" || fail "locked PIN"
echo "token pkcs11-tool: ok"

#!/usr/bin/env bash
# OpenSSH against the built module: an RSA-2048 pair written to a simulated
# token (both halves under one label and ID) is listed by ssh-keygen -D as
# the key it is, ssh-agent loads the module from the build directory with
# the PIN typed through SSH_ASKPASS, and a signature made with the agent's
# key verifies, for this message only. No server is needed.
# Usage: ssh_test.sh BUILD_DIR PKCS11_TOOL
set -euo pipefail
build=$(realpath "$1")
tool=$2
module=$build/TalvoPkcs.so
pin=30571946
label=sshRSAKey1

# ssh-agent is set-group-ID, so the loader drops LD_PRELOAD for it, and the
# ssh-pkcs11-helper it starts loads the module without the sanitizer
# runtime that a sanitizer build's module needs first.
if [[ "${LD_PRELOAD:-}" == *libasan* ]]; then
  echo "SKIP: ssh-agent drops the preloaded sanitizer runtime that this build's module needs"
  exit 77
fi

work=$(mktemp -d /tmp/talvo-ssh-XXXXXX)
agent=""
cleanup() {
  if [ -n "$agent" ]; then kill "$agent" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TALVO_SIM_DIR=$work/sim
out=""
fail() { echo "FAIL: $*" >&2; echo "$out" >&2; exit 1; }

"$build/talvo-sim" create 1 --label ssh >/dev/null
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
for half in pub:pubkey key:privkey; do
  out=$("$tool" --module "$module" --slot 1 --login --pin "$pin" --write-object \
        "$work/${half%%:*}.der" --type "${half#*:}" --label "$label" --id 0a 2>&1) ||
    fail "pkcs11-tool did not write the ${half#*:}"
done
# "ssh-rsa BASE64": the key without its comment.
expected=$(ssh-keygen -y -f "$work/key.pem" | cut -d' ' -f1,2)

out=$(ssh-keygen -D "$module" 2>&1) || fail "ssh-keygen -D"
listed=$(grep '^ssh-rsa ' <<<"$out") || fail "ssh-keygen -D listed no RSA key"
[ "$(wc -l <<<"$listed")" -eq 1 ] || fail "ssh-keygen -D listed more than the one pair"
[ "$(cut -d' ' -f1,2 <<<"$listed")" = "$expected" ] || fail "ssh-keygen -D listed another key"
[ "$(cut -d' ' -f3 <<<"$listed")" = "$label" ] || fail "the key's comment is not its label"

# The agent, on a socket in the throwaway folder, may load modules from the
# build directory only (matched against the real path).
export SSH_AUTH_SOCK=$work/agent.sock
out=$(ssh-agent -s -a "$SSH_AUTH_SOCK" -P "$build/*") || fail "ssh-agent did not start"
agent=$(sed -n 's/^SSH_AGENT_PID=\([0-9]*\);.*/\1/p' <<<"$out")
[ -n "$agent" ] || fail "ssh-agent gave no PID"
printf '#!/bin/sh\necho %s\n' "$pin" > "$work/askpass"
chmod 700 "$work/askpass"
out=$(SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force ssh-add -s "$module" </dev/null 2>&1) ||
  fail "ssh-add -s did not load the module"
out=$(ssh-add -L 2>&1) || fail "the agent holds no key"
[ "$(cut -d' ' -f1,2 <<<"$out")" = "$expected" ] || fail "the agent holds another key than the token's"

echo "a message to sign" > "$work/msg"
echo "$expected" > "$work/agent.pub"
out=$(ssh-keygen -Y sign -f "$work/agent.pub" -n file "$work/msg" 2>&1) ||
  fail "ssh-keygen -Y sign with the agent's key"
echo "tester $expected" > "$work/allowed_signers"
out=$(ssh-keygen -Y verify -f "$work/allowed_signers" -I tester -n file -s "$work/msg.sig" \
      <"$work/msg" 2>&1) || fail "the agent's signature does not verify"
echo "another message" > "$work/other"
if out=$(ssh-keygen -Y verify -f "$work/allowed_signers" -I tester -n file -s "$work/msg.sig" \
         <"$work/other" 2>&1); then
  fail "the signature verifies for another message"
fi

# Two pairs generated without an ID: the agent pairs each public key with
# its own private key (by CKA_ID), so the second one's signature verifies.
for n in 1 2; do
  out=$("$tool" --module "$module" --slot 1 --login --pin "$pin" --keypairgen --key-type rsa:1024 \
        --label "gen${n}RSAKey1" 2>&1) || fail "pkcs11-tool did not generate pair $n"
done
out=$(ssh-add -e "$module" 2>&1) || fail "ssh-add -e"
out=$(SSH_ASKPASS=$work/askpass SSH_ASKPASS_REQUIRE=force ssh-add -s "$module" </dev/null 2>&1) ||
  fail "ssh-add -s did not load the module again"
out=$(ssh-keygen -D "$module" 2>&1) || fail "ssh-keygen -D after generation"
grep 'gen2RSAKey1$' <<<"$out" > "$work/gen2.pub" || fail "ssh-keygen -D lists no second pair"
rm -f "$work/msg.sig"
out=$(ssh-keygen -Y sign -f "$work/gen2.pub" -n file "$work/msg" 2>&1) ||
  fail "ssh-keygen -Y sign with the second generated pair"
echo "tester $(cat "$work/gen2.pub")" > "$work/allowed_gen"
out=$(ssh-keygen -Y verify -f "$work/allowed_gen" -I tester -n file -s "$work/msg.sig" \
      <"$work/msg" 2>&1) || fail "the second generated pair's signature does not verify"

kill "$agent"
agent=""
echo "ssh: ok"

#!/usr/bin/env bash
# Digests, HMAC and RSA with a token key: p11bench's sha1_64, sha1_1m,
# md5_1m, hmac_sha1_64, rsa_sign_2048 and rsa_verify_2048 against this
# module on a simulated token, against SoftHSMv2 on a throwaway token, and
# OpenSSL's own in-process operations, alternated in one run. The RSA key
# pair is made by openssl and written to each token before the run
# (bench/keys/keys_bench.sh runs them with generated pairs). Prints the median of each op
# over the rounds and the ratios the targets are stated in:
#
#   rsa_sign_2048     time, this module / OpenSSL     at most 1.10
#   rsa_verify_2048   time, this module / OpenSSL     at most 1.2
#   sha1_1m, md5_1m   throughput, this module / OpenSSL   at least 0.95
#   sha1_64           time, this module / SoftHSMv2   at most 1.0
#   hmac_sha1_64      time, this module / SoftHSMv2   at most 0.5
#
# Usage: bench/sign/sign_bench.sh [BUILD_DIR] [ROUNDS]
#   P11BENCH_DIR    where p11bench's sources are (default ../shared/tools/p11bench
#                 beside the repository; the repository holds none)
#   SOFTHSM_MODULE  SoftHSMv2's module (default Debian's)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds=${2:-7}
bench_src=${P11BENCH_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/tools/p11bench}
[ -f "$bench_src/build.sh" ] || { echo "no p11bench sources in $bench_src: set P11BENCH_DIR" >&2; exit 2; }
softhsm=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
pin=30571946
label=benchRSAKey1
ops=sha1_64,sha1_1m,md5_1m,hmac_sha1_64,rsa_sign_2048,rsa_verify_2048
work=$(mktemp -d /tmp/talvo-bench-sign-XXXXXX)
trap 'rm -rf "$work"' EXIT

sh "$bench_src/build.sh" "$build/p11bench" >/dev/null

# One key pair for both tokens.
openssl genrsa -out "$work/key.pem" 2048 2>/dev/null
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null
openssl rsa -in "$work/key.pem" -pubout -outform DER -out "$work/pub.der" 2>/dev/null
write_pair() {
    local module=$1
    for kind in pubkey:pub.der privkey:key.der; do
        pkcs11-tool --module "$module" --slot-index 0 --login --pin $pin --write-object \
            "$work/${kind#*:}" --type "${kind%%:*}" --label $label --id 01 >/dev/null 2>&1
    done
}

export TALVO_SIM_DIR=$work/sim
"$build/talvo-sim" create 1 --serial BENCHSIG --label Bench >/dev/null
write_pair "$build/TalvoPkcs.so"
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm" \
    >"$work/softhsm.conf"
export SOFTHSM2_CONF=$work/softhsm.conf
softhsm2-util --init-token --free --label p11bench --so-pin 12345678 --pin $pin >/dev/null
write_pair "$softhsm"

# One p11bench run; appends "op ns_per_op" lines to a file.
run() {
    local module=$1 list=$2 out=$3
    "$build/p11bench" --module "$module" --slot-index 0 --pin $pin --keylabel $label --import-key \
        --ops "$list" --seconds 1 --repeat 1 >"$work/last" || {
        echo "p11bench failed against $module:" >&2
        cat "$work/last" >&2
        exit 1
    }
    grep -q 'check=MISMATCH' "$work/last" && { echo "check failed: $module" >&2; cat "$work/last" >&2; exit 1; }
    sed -n 's/^op=\([a-z0-9_]*\) .*ns_per_op=\([0-9.]*\).*/\1 \2/p' "$work/last" >>"$out"
}

: >"$work/talvo"
: >"$work/softhsm.ns"
# Each op of the three, one after the other, round after round: the load
# of a shared machine falls on all three alike.
for _ in $(seq "$rounds"); do
    for op in ${ops//,/ }; do
        run "$build/TalvoPkcs.so" "$op,openssl_$op" "$work/talvo"
        run "$softhsm" "$op" "$work/softhsm.ns"
    done
done

median() {
    awk -v op="$1" '$1 == op {print $2}' "$2" | sort -g |
        awk '{v[NR]=$1} END {if (NR) print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

printf '%-16s %14s %14s %14s %16s %8s\n' op "talvo ns" "softhsm ns" "openssl ns" "ratio (target)" ""
for op in ${ops//,/ }; do
    ours=$(median "$op" "$work/talvo")
    theirs=$(median "$op" "$work/softhsm.ns")
    ref=$(median "openssl_$op" "$work/talvo")
    case $op in
    rsa_sign_2048) r="$(ratio "$ours" "$ref") vs OpenSSL (<= 1.10)" ;;
    rsa_verify_2048) r="$(ratio "$ours" "$ref") vs OpenSSL (<= 1.2)" ;;
    sha1_1m | md5_1m) r="$(ratio "$ref" "$ours") of OpenSSL's throughput (>= 0.95)" ;;
    sha1_64) r="$(ratio "$ours" "$theirs") vs SoftHSMv2 (<= 1.0)" ;;
    hmac_sha1_64) r="$(ratio "$ours" "$theirs") vs SoftHSMv2 (<= 0.5)" ;;
    esac
    printf '%-16s %14s %14s %14s   %s\n' "$op" "$ours" "$theirs" "$ref" "$r"
done
echo "(medians of $rounds rounds; SoftHSMv2 vs OpenSSL: sign $(ratio "$(median rsa_sign_2048 "$work/softhsm.ns")" "$(median openssl_rsa_sign_2048 "$work/talvo")"), verify $(ratio "$(median rsa_verify_2048 "$work/softhsm.ns")" "$(median openssl_rsa_verify_2048 "$work/talvo")"))"

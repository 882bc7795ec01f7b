#!/usr/bin/env bash
# Triple DES and RSA with generated keys: p11bench's des3_cbc_1m against
# this module on a simulated token, against SoftHSMv2 on a throwaway token,
# and OpenSSL's own in-process encryption; then, round after round, an
# RSA-2048 key pair generated through each module (no --import-key: the
# time p11bench's setup line gives) followed by rsa_sign_2048 and
# rsa_verify_2048 with it, alternated with one OpenSSL RSA-2048 key
# generation. Prints the medians and the ratios the targets are stated in:
#
#   des3_cbc_1m       throughput, this module / OpenSSL        at least 0.95
#   RSA-2048 keygen   time, this module / OpenSSL's own        at most 1.2
#
# Usage: bench/keys/keys_bench.sh [BUILD_DIR] [ROUNDS]   (ROUNDS >= 10)
#   P11BENCH_DIR    where p11bench's sources are (default ../shared/tools/p11bench
#                 beside the repository; the repository holds none)
#   SOFTHSM_MODULE  SoftHSMv2's module (default Debian's)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${2:-11}
bench_src=${P11BENCH_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/../shared/tools/p11bench}
[ -f "$bench_src/build.sh" ] || { echo "no p11bench sources in $bench_src: set P11BENCH_DIR" >&2; exit 2; }
softhsm=${SOFTHSM_MODULE:-/usr/lib/softhsm/libsofthsm2.so}
pin=30571946
work=$(mktemp -d /tmp/talvo-bench-keys-XXXXXX)
trap 'rm -rf "$work"' EXIT

sh "$bench_src/build.sh" "$build/p11bench" >/dev/null
cc -O2 -o "$work/openssl_rsa_keygen" "$here/openssl_rsa_keygen.c" -lcrypto

export TALVO_SIM_DIR=$work/sim
"$build/talvo-sim" create 1 --serial BENCHKEY --label Bench >/dev/null
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$work/softhsm" \
    >"$work/softhsm.conf"
export SOFTHSM2_CONF=$work/softhsm.conf
softhsm2-util --init-token --free --label p11bench --so-pin 12345678 --pin $pin >/dev/null

# One p11bench run; appends "op ns_per_op" lines, and the generation time
# as "keygen_ms X", to a file.
run() {
    local module=$1 list=$2 out=$3 label=$4
    "$build/p11bench" --module "$module" --slot-index 0 --pin $pin --keylabel "$label" \
        --ops "$list" --seconds 1 --repeat 1 >"$work/last" || {
        echo "p11bench failed against $module:" >&2
        cat "$work/last" >&2
        exit 1
    }
    grep -q 'check=MISMATCH' "$work/last" && { echo "check failed: $module" >&2; cat "$work/last" >&2; exit 1; }
    if grep -q '^# imported' "$work/last"; then
        echo "no key pair was generated through $module" >&2
        exit 1
    fi
    sed -n 's/^op=\([a-z0-9_]*\) .*ns_per_op=\([0-9.]*\).*/\1 \2/p' "$work/last" >>"$out"
    sed -n 's/^# generated token RSA-2048 key pair .* in \([0-9.]*\) ms/keygen_ms \1/p' "$work/last" >>"$out"
}

: >"$work/talvo"
: >"$work/softhsm.ns"
: >"$work/openssl"
for i in $(seq "$rounds"); do
    run "$build/TalvoPkcs.so" des3_cbc_1m,openssl_des3_cbc_1m "$work/talvo" benchRSAKey1
    run "$softhsm" des3_cbc_1m "$work/softhsm.ns" benchRSAKey1
    # A fresh container (the label's text before its ending) each round.
    run "$build/TalvoPkcs.so" rsa_sign_2048,rsa_verify_2048,openssl_rsa_sign_2048,openssl_rsa_verify_2048 \
        "$work/talvo" "g${i}RSAKey1"
    run "$softhsm" rsa_sign_2048,rsa_verify_2048 "$work/softhsm.ns" "g${i}RSAKey1"
    "$work/openssl_rsa_keygen" 1 >>"$work/openssl"
done

median() {
    awk -v op="$1" '$1 == op {print $2}' "$2" | sort -g |
        awk '{v[NR]=$1} END {if (NR) print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
mbs() { awk -v ns="$1" 'BEGIN {printf "%.1f", 1048576 / ns * 1000}'; }

ours=$(median des3_cbc_1m "$work/talvo")
theirs=$(median des3_cbc_1m "$work/softhsm.ns")
ref=$(median openssl_des3_cbc_1m "$work/talvo")
printf '%-18s %14s %14s %14s\n' op talvo softhsm openssl
printf '%-18s %11s MB/s %9s MB/s %9s MB/s   %s of OpenSSL'"'"'s throughput (>= 0.95)\n' des3_cbc_1m \
    "$(mbs "$ours")" "$(mbs "$theirs")" "$(mbs "$ref")" "$(ratio "$ref" "$ours")"
kg=$(median keygen_ms "$work/talvo")
kgs=$(median keygen_ms "$work/softhsm.ns")
kgo=$(median openssl_keygen_ms "$work/openssl")
printf '%-18s %12s ms %12s ms %12s ms   %s of OpenSSL'"'"'s time (<= 1.2)\n' "RSA-2048 keygen" \
    "$kg" "$kgs" "$kgo" "$(ratio "$kg" "$kgo")"
for op in rsa_sign_2048 rsa_verify_2048; do
    printf '%-18s %12s ns %12s ns %12s ns   %s of OpenSSL'"'"'s time\n' "$op" "$(median "$op" "$work/talvo")" \
        "$(median "$op" "$work/softhsm.ns")" "$(median "openssl_$op" "$work/talvo")" \
        "$(ratio "$(median "$op" "$work/talvo")" "$(median "openssl_$op" "$work/talvo")")"
done
echo "(medians of $rounds rounds; key generations: $(grep -c keygen_ms "$work/talvo") through this module," \
    "$(grep -c keygen_ms "$work/softhsm.ns") through SoftHSMv2, $(wc -l <"$work/openssl") by OpenSSL)"

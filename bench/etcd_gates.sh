#!/usr/bin/env bash
# The daemon following etcd, on a 3-member cluster in namespaces (as the
# end-to-end test builds it), with baselines measured in the same run:
#
#  1. First sync: lorv started with --etcd on KEYS keys, until it logs
#     "EtcdFollower: synced", against `etcdctl get --prefix` of the same
#     keys into a file, from the same namespace. Memory: lorv's peak
#     resident memory (VmHWM) over an idle lorv's, per entry.
#     Goals: at most 2x etcdctl's time; at most 64 B per entry + 64 MiB.
#  2. Convergence: a gate cut off (nftables) while CHANGES keys change and
#     etcd compacts, then healed: seconds from the heal until the gate's
#     etcd_revision reaches etcd's. Baseline: `etcdctl get --prefix` of
#     the whole prefix into a file at that moment (a client that just reads
#     it all again). Goal: within 5 s.
#
# Run as root from the top of a clone: bench/etcd_gates.sh. Builds what is
# missing in $LORV_BENCH_BUILD (default build-release). Environment:
# LORV_ETCD_KEYS (1000000), LORV_ETCD_CHANGES (10000).
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
KEYS=${LORV_ETCD_KEYS:-1000000}
CHANGES=${LORV_ETCD_CHANGES:-10000}
BUILD=${LORV_BENCH_BUILD:-$ROOT/build-release}
[ "$(id -u)" -eq 0 ] || { echo "bench/etcd_gates.sh: needs root (network namespaces)" >&2; exit 1; }
if [ ! -x "$BUILD/tests/etcd/etcd_probe" ] || [ ! -x "$BUILD/lorv" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" -j6 --target etcd_probe lorv >/dev/null
fi
LORV_BUILD_DIR=$BUILD
. tests/e2e/lib.sh
. tests/e2e/etcd_lib.sh
PROBE=$BUILD/tests/etcd/etcd_probe
P=/lorv/allow/
PORT=5341
W=$(mktemp -d /dev/shm/lorv-etcd-gates-bench-XXXXXX)
on_exit "rm -rf '$W'"
probe() { ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" "$@"; }
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
counter() {
  ip netns exec "$GATE" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT && printf 'counters\n' >&3 && timeout 2 cat <&3" 2>/dev/null |
    awk -v k="$1" '$1 == k { print $2; exit }'
}
at_revision() { local r; r=$(counter etcd_revision); [ -n "$r" ] && [ "$r" -ge "$1" ]; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

etcd_cluster_start
etcd_client_ns GATE
echo "command: bench/etcd_gates.sh (LORV_ETCD_KEYS=$KEYS LORV_ETCD_CHANGES=$CHANGES)"
echo "etcd $(etcd --version | awk 'NR==1 { print $3 }'), 3 members, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "filling $KEYS keys..." >&2
probe fill "$P" "$KEYS" >/dev/null || fail "fill"

# The idle lorv's memory: the same daemon, no list, etcd out of reach.
ip netns exec "$GATE" "$BUILD/lorv" --port=$PORT --etcd=http://127.0.0.1:9 >"$W/idle.log" 2>&1 &
idle=$!
eventually 20 grep -q "lorv ready" "$W/idle.log" || fail "idle lorv"
sleep 1
idleKiB=$(kib $idle VmHWM)
kill -TERM $idle; wait $idle

# 1. First sync, baseline first.
t0=$(now)
etcdctl_c get --prefix "$P" >"$W/etcdctl.out" || fail "etcdctl get"
t1=$(now)
[ $(($(wc -l <"$W/etcdctl.out") / 2)) -eq "$KEYS" ] || fail "etcdctl printed $(($(wc -l <"$W/etcdctl.out") / 2)) keys"
rm -f "$W/etcdctl.out"
t2=$(now)
ip netns exec "$GATE" "$BUILD/lorv" --port=$PORT --state="$W/gate.state" --etcd="$(etcd_endpoints)" >"$W/gate.log" 2>&1 &
gate=$!
on_exit "kill -9 $gate 2>/dev/null"
eventually 600 grep -q "EtcdFollower: synced, $KEYS entries" "$W/gate.log" || { tail "$W/gate.log"; fail "no sync"; }
t3=$(now)
peakKiB=$(kib $gate VmHWM)
base=$(secs "$t0" "$t1") ours=$(secs "$t2" "$t3")
printf 'first sync of %d keys: lorv (start to "synced", with --state) %s s, etcdctl get --prefix > file %s s, ratio %.2f (goal <= 2.00)\n' \
  "$KEYS" "$ours" "$base" "$(awk -v a="$ours" -v b="$base" 'BEGIN { print a / b }')"
printf 'memory: peak %d KiB over an idle lorv (%d KiB) = %.1f B per entry (goal <= 64 B/entry + 64 MiB = %.1f B/entry at %d keys)\n' \
  $((peakKiB - idleKiB)) "$idleKiB" "$(awk -v p=$((peakKiB - idleKiB)) -v k="$KEYS" 'BEGIN { print p * 1024 / k }')" \
  "$(awk -v k="$KEYS" 'BEGIN { print 64 + 64 * 1048576 / k }')" "$KEYS"

# 2. Convergence after a partition with changes and a compaction.
etcd_partition "$GATE"
probe churn "$P" "$CHANGES" >/dev/null || fail "churn"
rev=$(probe put "${P}0E:0E:0E:00:00:01" last) || fail "put"
etcdctl_c compact "$rev" >/dev/null || fail "compact"
sleep 6  # the gate has found its watch dead (keepalive) and backs off
th=$(now)
etcd_heal "$GATE"
eventually 120 at_revision "$rev" || fail "no convergence"
tc=$(now)
etcdctl_c get --prefix "$P" >"$W/etcdctl.out" || fail "etcdctl get"
tb=$(now)
printf 'convergence after the heal (%d changes and a compaction while cut off): %s s (goal <= 5 s); etcdctl get --prefix > file then: %s s\n' \
  "$CHANGES" "$(secs "$th" "$tc")" "$(secs "$tc" "$tb")"
echo "not measured here: propagation from etcd's acknowledgement to the verdict on 3 gates at 1 000 changes/s"

#!/usr/bin/env bash
# The first sync from etcd: the paged read of 1 000 000 keys into list
# entries (the follower up to its first replacement), against the baseline
# `etcdctl get --prefix` of the same keys into a file, in the same run,
# alternating, several rounds. Prints each round, the medians, the ratio and
# the memory per entry (peak resident memory over the start, divided by the
# entries; the fixed part is the page being read and the libraries).
#
# Goals: at most 2x etcdctl's time; memory at most 64 B per entry + 64 MiB.
#
# Run as root from the top of a clone: bench/etcd_sync.sh. It builds what is
# missing in $LORV_BENCH_BUILD (default build-release), runs one etcd member
# on the loopback of a network namespace of its own (data on tmpfs), removed
# on exit. Environment: LORV_ETCD_KEYS (1000000), LORV_ETCD_ROUNDS (5),
# LORV_ETCD_PAGE (keys per page, 10000).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
KEYS=${LORV_ETCD_KEYS:-1000000}
ROUNDS=${LORV_ETCD_ROUNDS:-5}
PAGE=${LORV_ETCD_PAGE:-10000}
bench_open etcd_sync root="a network namespace" needs="tests/etcd/etcd_probe" jobs=6 \
  etcd netns=NS work=DIR:/dev/shm/lorv-etcd-bench-XXXXXX
PROBE=$BUILD/tests/etcd/etcd_probe
etcd_single "$NS" "$DIR"
E=http://127.0.0.1:2379
ctl() { ETCDCTL_API=3 ip netns exec "$NS" etcdctl --endpoints=$E --command-timeout=300s "$@"; }
P=/lorv/allow/
echo "filling $KEYS keys..." >&2
ip netns exec "$NS" "$PROBE" --endpoints=$E fill $P "$KEYS" >/dev/null
echo "command: bench/etcd_sync.sh (LORV_ETCD_KEYS=$KEYS LORV_ETCD_ROUNDS=$ROUNDS LORV_ETCD_PAGE=$PAGE)"
echo "etcd $(etcd --version | awk 'NR==1 { print $3 }'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
ours=() base=() mem=()
for ((r = 1; r <= ROUNDS; r++)); do
  t0=$(date +%s.%N)
  ctl get --prefix $P >"$DIR/etcdctl.out"
  t1=$(date +%s.%N)
  lines=$(wc -l <"$DIR/etcdctl.out")
  out=$(ip netns exec "$NS" "$PROBE" --endpoints=$E sync $P "$PAGE")
  set -- $out
  [ "$4" -eq "$KEYS" ] || { echo "sync read $4 entries, wanted $KEYS" >&2; exit 1; }
  [ $((lines / 2)) -eq "$KEYS" ] || { echo "etcdctl printed $((lines / 2)) keys" >&2; exit 1; }
  b=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  ours+=("$2") base+=("$b") mem+=("${10}")
  printf 'round %d: lorv sync %6.3f s   etcdctl get --prefix > file %6.3f s   peak over start %s KiB (%s B/entry, entries of %s B)\n' \
    "$r" "$2" "$b" "$8" "${10}" "${12}"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
mo=$(median "${ours[@]}") mb=$(median "${base[@]}") mm=$(median "${mem[@]}")
printf 'median: lorv %.3f s, etcdctl %.3f s, ratio %.2f (goal <= 2.00)\n' "$mo" "$mb" \
  "$(awk -v a="$mo" -v b="$mb" 'BEGIN { print a / b }')"
printf 'memory: %.1f B per entry at the peak, all included (goal <= 64 B/entry + 64 MiB = %.1f B/entry at %d keys)\n' \
  "$mm" "$(awk -v k="$KEYS" 'BEGIN { print 64 + 64 * 1048576 / k }')" "$KEYS"

#!/usr/bin/env bash
# A gate that logs in with a user, through full restarts of a 3-member etcd
# cluster (as the end-to-end test builds it, authentication on): every
# member stopped, then started again. From the start of the last member,
# the baseline is `etcdctl get` as root from a namespace of its own, tried
# again and again until it succeeds (a client that reaches the cluster as
# soon as it can); then a key is put, and the gate's figure is the time
# until its etcd_revision counter reaches that put's revision (so it has
# logged in again, resumed its watch and applied the change). Polled every
# 0.05 s. Prints each round and the medians.
#
# Goal: the gate back in sync within 10 s of the last member's start.
#
# Run as root from the top of a clone: bench/etcd_restart.sh. Builds what is
# missing in $LORV_BENCH_BUILD (default build-release). Environment:
# LORV_ETCD_ROUNDS (5).
set -uo pipefail
source "$(dirname "$0")/bench_lib.sh"
ROUNDS=${LORV_ETCD_ROUNDS:-5}
bench_open etcd_restart root="network namespaces" cmake="-DLORV_TESTS=ON" needs="tests/etcd/etcd_probe lorv" jobs=6 \
  etcd work=W:/dev/shm/lorv-etcd-restart-bench-XXXXXX
PROBE=$BUILD/tests/etcd/etcd_probe
P=/lorv/allow/
PORT=5341

etcd_cluster_start
etcd_gate_user "$P" "$W"
etcd_client_ns GATE
ip netns exec "$GATE" "$BUILD/lorv" --port=$PORT --etcd="$(etcd_endpoints)" \
  --etcd-user=gate --etcd-password-file="$W/gate.pw" >>"$W/gate.log" 2>&1 &
on_exit "kill -9 $! 2>/dev/null"
eventually 20 grep -qsF "lorv ready" "$W/gate.log" || fail "the gate did not start"
wait_port "$GATE" $PORT || fail "no control port"
put() {
  ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" --user=root \
    --password-file="$W/root.pw" put "$P$1" "$2"
}
revision() { ctl "$GATE" $PORT counters | awk '$1 == "etcd_revision" { print $2 }'; }
at() { local r; r=$(revision); [ -n "$r" ] && [ "$r" -ge "$1" ]; }
rev=$(put 0E:00:00:00:00:00 start) || fail "put"
eventually 30 at "$rev" || fail "the gate never synced"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

echo "command: bench/etcd_restart.sh (LORV_ETCD_ROUNDS=$ROUNDS)"
echo "etcd $(etcd --version | awk 'NR==1 { print $3 }'), 3 members, authentication on, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
gate=() base=()
for ((r = 1; r <= ROUNDS; r++)); do
  for i in 1 2 3; do etcd_member_stop "$i"; done
  for i in 1 2 3; do etcd_member_start "$i"; done
  t0=$(now)
  until etcdctl_c --user=root:rootpw --command-timeout=1s get "${P}0E:00:00:00:00:00" >/dev/null 2>&1; do
    sleep 0.05
  done
  b=$(since "$t0")
  rev=$(put "0E:00:00:00:00:0$r" "round$r") || fail "round $r: put"
  for ((n = 0; n < 1200; n++)); do at "$rev" && break; sleep 0.05; done
  at "$rev" || { tail -5 "$W/gate.log" >&2; fail "round $r: the gate not in sync after 60 s"; }
  g=$(since "$t0")
  gate+=("$g") base+=("$b")
  printf 'round %d: from the last member start, etcdctl get succeeds after %6.3f s, the gate holds a put made then after %6.3f s\n' \
    "$r" "$b" "$g"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
printf 'median: gate back in sync %.3f s after the last member started (goal <= 10 s); etcdctl %.3f s; max gate %.3f s\n' \
  "$(median "${gate[@]}")" "$(median "${base[@]}")" "$(printf '%s\n' "${gate[@]}" | sort -g | tail -1)"

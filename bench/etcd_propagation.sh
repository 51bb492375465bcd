#!/usr/bin/env bash
# Propagation of etcd changes to the verdicts of 3 gates, on a 3-member
# cluster in namespaces (as the end-to-end test builds it), with a baseline
# in the same run:
#
#   A driver makes RATE changes a second for SECONDS seconds over CONNS
#   connections, in turn: puts of new addresses (drop -> tag), puts of a new
#   tag (tag -> other tag), deletes (tag -> drop) and deletes of a prefix
#   that hid a longer entry's tag (tag -> the other tag), on a list of KEYS
#   entries; it records when etcd acknowledged each. On each gate a prober
#   sends BOOTP requests for each changed address through that gate's lorv
#   until the new verdict shows (bench/propagation_prober.cpp). Figure: per
#   change, the latest of the 3 gates' observations minus the
#   acknowledgement. Goal: p99 <= 50 ms.
#   Baseline: `etcdctl watch --prefix` in each gate's namespace, each line
#   stamped on arrival (line_stamp): per change, the latest of the 3
#   watchers' arrival minus the same acknowledgement.
#
# Run as root from the top of a clone: bench/etcd_propagation.sh. Builds what
# is missing in $LORV_BENCH_BUILD (default build-release). Environment:
# LORV_PROP_RATE (1000), LORV_PROP_SECONDS (20), LORV_PROP_KEYS (100000),
# LORV_PROP_CONNS (16), LORV_PROP_INTERVAL_US (1000, the probers' rounds),
# LORV_PROP_STATE (disk: each gate's --state under /tmp, as deployed; tmpfs:
# under /dev/shm, where a sync costs nothing; none: no --state).
set -uo pipefail
source "$(dirname "$0")/bench_lib.sh"
RATE=${LORV_PROP_RATE:-1000}
SECONDS_=${LORV_PROP_SECONDS:-20}
KEYS=${LORV_PROP_KEYS:-100000}
CONNS=${LORV_PROP_CONNS:-16}
INTERVAL=${LORV_PROP_INTERVAL_US:-1000}
STATE=${LORV_PROP_STATE:-disk}
N=$(awk -v r="$RATE" -v s="$SECONDS_" 'BEGIN { printf "%d", r * s }')
bench_open etcd_propagation root="network namespaces" needs="lorv bench/propagation_driver bench/propagation_prober bench/line_stamp" \
  jobs=6 etcd work=W:/tmp/lorv-etcd-propagation-XXXXXX
DRIVER=$BUILD/bench/propagation_driver
PROBER=$BUILD/bench/propagation_prober
STAMP=$BUILD/bench/line_stamp
P=/lorv/allow/
PORT=5341
# Every batch of events a gate applies waits until its journal has it on
# disk, as deployed; tmpfs and none show what that wait costs.
case $STATE in
  disk) SD=$W ;;
  tmpfs) SD=$(mktemp -d /dev/shm/lorv-etcd-propagation-XXXXXX); on_exit "rm -rf '$SD'" ;;
  none) SD= ;;
  *) echo "LORV_PROP_STATE: disk, tmpfs or none" >&2; exit 1 ;;
esac

echo "command: bench/etcd_propagation.sh (LORV_PROP_RATE=$RATE LORV_PROP_SECONDS=$SECONDS_ LORV_PROP_KEYS=$KEYS LORV_PROP_CONNS=$CONNS LORV_PROP_INTERVAL_US=$INTERVAL LORV_PROP_STATE=$STATE)"
echo "etcd $(etcd --version | awk 'NR==1 { print $3 }'), 3 members, 3 gates (state: $STATE), $(nproc) CPUs, load before $(cut -d' ' -f1-3 /proc/loadavg)"

etcd_cluster_start
GATE=()
for i in 1 2 3; do
  etcd_client_ns ns
  GATE[$i]=$ns
  ip netns exec "$ns" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
    fail "cannot add the NFQUEUE rule (iptables-nft)"
done
driver() { ip netns exec "$ETCD_CLIENT_NS" "$DRIVER" --endpoints="$(etcd_endpoints)" "$@"; }
counter() { ctl "${GATE[$1]}" $PORT counters | awk -v k="$2" '$1 == k { print $2 }'; }
at_revision() { local r; r=$(counter "$1" etcd_revision); [ -n "$r" ] && [ "$r" -ge "$2" ]; }
all_at_revision() { at_revision 1 "$1" && at_revision 2 "$1" && at_revision 3 "$1"; }
watched() { grep -q " $P$1\$" "$W/w1.txt" && grep -q " $P$1\$" "$W/w2.txt" && grep -q " $P$1\$" "$W/w3.txt"; }
gate_logs() { for i in 1 2 3; do printf -- '--- gate %s\n' "$i" >&2; tail -5 "$W/g$i.log" >&2; done; }

echo "listing $KEYS entries and what $N changes need..." >&2
rev=$(driver setup "$P" "$N" "$KEYS") || fail "setup"
for i in 1 2 3; do
  ip netns exec "${GATE[$i]}" "$BUILD/lorv" --port=$PORT ${SD:+--state="$SD/g$i.state"} --etcd="$(etcd_endpoints)" \
    >"$W/g$i.log" 2>&1 &
  on_exit "kill -9 $! 2>/dev/null"
done
for i in 1 2 3; do wait_port "${GATE[$i]}" $PORT 20 || { gate_logs; fail "gate $i did not start"; }; done
eventually 120 all_at_revision "$rev" || { gate_logs; fail "the gates did not sync to revision $rev"; }

# The baseline watchers, one in each gate's namespace.
for i in 1 2 3; do
  ETCDCTL_API=3 ip netns exec "${GATE[$i]}" bash -c \
    'exec etcdctl --endpoints="$1" watch --prefix "$2" | exec "$3"' _ "$(etcd_endpoints)" "$P" "$STAMP" >"$W/w$i.txt" &
done
# The ready key shows every watcher's stream open (put again until it does:
# a watch opened after a put misses it).
READY=0E:EE:EE:EE:EE:02
ready() { etcdctl_c put "$P$READY" ready >/dev/null && sleep 0.5 && watched "$READY"; }
eventually 20 ready || fail "the watchers did not see the ready key"
rev=$(etcdctl_c get "$P$READY" -w json | sed -n 's/.*"revision":\([0-9]*\).*/\1/p')
eventually 20 all_at_revision "$rev" || { gate_logs; fail "the gates did not reach revision $rev"; }

start=$(( $("$STAMP" --now) + 2000000000 ))
for i in 1 2 3; do
  ip netns exec "${GATE[$i]}" "$PROBER" "$N" "$RATE" "$start" "$W/g$i.obs" "$INTERVAL" >"$W/p$i.txt" 2>"$W/p$i.err" &
  PROBE_PID[$i]=$!
done
echo "driving $N changes at $RATE/s..." >&2
driver drive "$P" "$N" "$RATE" "$start" "$CONNS" "$W/driver.out" 2>"$W/driver.err" || { cat "$W/driver.err" >&2; fail "driver"; }
load=$(cut -d' ' -f1-3 /proc/loadavg)
failed=0
for i in 1 2 3; do
  wait "${PROBE_PID[$i]}" || { failed=1; echo "FAIL: gate $i's prober:" >&2; cat "$W/p$i.err" "$W/p$i.txt" >&2; }
done
sleep 1  # the watchers' last events
for i in 1 2 3; do
  # The kernel's queue counts what it dropped itself or failed to hand over:
  # such drops would pass for verdicts.
  q=$(ip netns exec "${GATE[$i]}" awk '$1 == 0 { print $6 + $7 }' /proc/net/netfilter/nfnetlink_queue)
  [ "${q:-x}" = 0 ] || { failed=1; echo "FAIL: gate $i's queue dropped ${q:-?} packets itself" >&2; }
done

# Per change "i kind lorv_ns watch_ns": the latest of the 3 gates' (and of
# the 3 watchers') times minus the acknowledgement; "-" where one of the 3
# never saw it.
awk -v n="$N" '
  FILENAME ~ /driver.out$/ { acked[$1] = $4; key[$6] = $1; next }
  FILENAME ~ /g[123].obs$/ { if ($2 == 0) gone[$1] = 1; gates[$1]++; if ($2 > seen[$1]) seen[$1] = $2; next }
  FILENAME ~ /w[123].txt$/ {
    if (!($2 in key) || ((FILENAME, $2) in got)) next
    got[FILENAME, $2] = 1; i = key[$2]; watchers[i]++
    if ($1 > wlast[i]) wlast[i] = $1
  }
  END {
    for (i = 0; i < n; i++) {
      if (!(i in acked)) { print "FAIL: the driver recorded no change " i > "/dev/stderr"; exit 1 }
      l = (gates[i] == 3 && !(i in gone)) ? seen[i] - acked[i] : "-"
      w = watchers[i] == 3 ? wlast[i] - acked[i] : "-"
      # %.0f: mawk prints large integral numbers in exponent form
      printf "%d %d %s %s\n", i, i % 4, l == "-" ? l : sprintf("%.0f", l), w == "-" ? w : sprintf("%.0f", w)
    }
  }' "$W/driver.out" "$W"/g[123].obs "$W"/w[123].txt >"$W/latency" || failed=1
# summary LABEL COLUMN [KIND [GOAL_MS]]: p50, p99 and max of a column of
# $W/latency; with GOAL_MS, the p99 against it.
summary() {
  awk -v c="$2" -v k="${3:-}" 'k == "" || $2 == k { if ($c == "-") print "never"; else print $c }' "$W/latency" |
    sort -n | awk -v label="$1" -v goal="${4:-}" '
      $1 == "never" { never++; next }
      { a[++m] = $1 }
      function at(q,   r) { r = int(q * m + 0.999999); if (r < 1) r = 1; return a[r] / 1e6 }
      END {
        if (m == 0) { printf "%s: nothing measured, %d never observed\n", label, never; exit }
        if (goal != "") {
          printf "goal p99 <= %d ms: lorv p99 %.1f ms, %d never observed: %s\n", goal, at(0.99), never,
            at(0.99) <= goal && never == 0 ? "met" : "MISSED"
          exit
        }
        printf "%s: p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d changes measured, %d never observed\n",
          label, at(0.5), at(0.99), a[m] / 1e6, m, never + 0
      }'
}
# The driver: its pace and etcd's round trip for one change.
awk -v c="$CONNS" -v r="$RATE" '
  NR == 1 || $3 < first { first = $3 } $3 > last { last = $3 }
  END { printf "driver: %d changes over %d connections, planned at %s/s, achieved %.1f/s (first to last send)\n",
    NR, c, r, (NR - 1) / ((last - first) / 1e9) }' "$W/driver.out"
for col in "3 behind the plan" "4 put/delete round trip"; do
  awk -v c="${col%% *}" '{ print c == 3 ? $3 - $2 : $4 - $3 }' "$W/driver.out" | sort -n |
    awk -v label="${col#* }" '{ a[NR] = $1 } function at(q) { return a[int(q * NR + 0.999999)] / 1e6 }
      END { printf "  %s: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", label, at(0.5), at(0.99), a[NR] / 1e6 }'
done
summary "lorv, etcd ack -> new verdict on all 3 gates" 3
kind=0
for name in "new address (drop -> tag)" "new tag (tag -> tag)" "delete (tag -> drop)" "delete of a covering prefix (tag -> the address's tag)"; do
  summary "  $name" 3 $kind
  kind=$((kind + 1))
done
summary "baseline etcdctl watch --prefix, etcd ack -> event on all 3 watchers" 4
summary "" 3 "" 50
for i in 1 2 3; do printf 'gate %s prober: %s\n' "$i" "$(cat "$W/p$i.txt")"; done
echo "load after $load"
[ "$failed" = 0 ] || fail "a check failed: the figures above do not stand"

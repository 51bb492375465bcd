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
#  3. Verdict latency during that resync (a full read and one atomic
#     replacement of the list): the gate judges requests to udp port 67 on
#     OUTPUT in its namespace, and a probe sends LAT_RATE requests/s, one per
#     call, each stamped with its send time, from addresses of the first
#     fill (listed before and after the partition, which changes others),
#     from just after the heal until the gate's revision reaches etcd's;
#     the receiver reads the stamp of every accepted one. Probe and receiver
#     run as in scripts/bench's latency rows (each on a CPU of its own,
#     under SCHED_FIFO); lorv is not pinned. Baseline: bench/naive_loop in a
#     namespace of its own, idle, probed the same way; the gate idle before
#     the partition is printed for comparison. Goals: p99.9 at most 1 ms or
#     twice the naive loop's idle p99.9, whichever is larger, max at most
#     5 ms, and no request refused.
#
# Run as root from the top of a clone: bench/etcd_gates.sh. Builds what is
# missing in $LORV_BENCH_BUILD (default build-release). Environment:
# LORV_ETCD_KEYS (1000000), LORV_ETCD_CHANGES (10000),
# LORV_BENCH_LATENCY_SECONDS (length of an idle latency row, 4).
set -uo pipefail
source "$(dirname "$0")/bench_lib.sh"
KEYS=${LORV_ETCD_KEYS:-1000000}
CHANGES=${LORV_ETCD_CHANGES:-10000}
[ "$KEYS" -le 16777216 ] || { echo "bench/etcd_gates.sh: the latency probe names at most 16777216 keys" >&2; exit 1; }
bench_open etcd_gates root="network namespaces" cmake="-DLORV_TESTS=ON -DLORV_BENCH=ON" \
  needs="tests/etcd/etcd_probe lorv bench/bootp_flood bench/verdict_sink bench/naive_loop" jobs=6 \
  etcd work=W:/dev/shm/lorv-etcd-gates-bench-XXXXXX
LAT_SECONDS=${LORV_BENCH_LATENCY_SECONDS:-4}
LAT_RATE=5000
FLOOD=$BUILD/bench/bootp_flood
SINK=$BUILD/bench/verdict_sink
NAIVE=$BUILD/bench/naive_loop
PROBE=$BUILD/tests/etcd/etcd_probe
P=/lorv/allow/
PORT=5341
probe() { ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" "$@"; }
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
# counter NAME: the gate's counter. The reply ends with "ok" and the
# connection stays open, so the read stops there, not at a time-out (which
# would add its length to every poll of the convergence).
counter() {
  ip netns exec "$GATE" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT && printf 'counters\n' >&3 && timeout 2 sed '/^ok\$/q' <&3" 2>/dev/null |
    awk -v k="$1" '$1 == k { print $2; exit }'
}
at_revision() { local r; r=$(counter etcd_revision); [ -n "$r" ] && [ "$r" -ge "$1" ]; }
now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# --- The latency probe, run as scripts/bench's latency rows run it: the
# probe and the receiver are the measuring instruments, each on a CPU of its
# own under SCHED_FIFO, so that a row measures how long the consumer took.
mapfile -t CPUS < <(awk '/^Cpus_allowed_list/ {
  n = split($2, parts, ",")
  for (i = 1; i <= n; i++) {
    if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) print c } else print parts[i]
  }
}' /proc/self/status)
if [ "${#CPUS[@]}" -ge 4 ]; then
  CPU_CONSUMER=${CPUS[1]} CPU_GEN=${CPUS[2]} CPU_SINK=${CPUS[3]}
fi
INSTRUMENT_RT=()
chrt -f 1 true 2>/dev/null && INSTRUMENT_RT=(chrt -f 1)
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
queue_line() { ip netns exec "$1" cat /proc/net/netfilter/nfnetlink_queue | awk '$1 == 0'; }
queued_total() { queue_line "$1" | awk '{ print $8 + 0 }'; }  # requests ever queued (id_sequence)
wait_queue_empty() {  # wait_queue_empty NS: until no request waits (30 s at most)
  local i
  for ((i = 0; i < 300; i++)); do
    [ "$(queue_line "$1" | awk '{ print $3 }')" = 0 ] && return 0
    sleep 0.1
  done
}
queue_rule() {  # queue_rule NS: OUTPUT requests to udp port 67 in NS go to queue 0
  ip netns exec "$1" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
    fail "cannot add the NFQUEUE rule (iptables-nft)"
}
sink_start() {  # sink_start NS: the receiver on port 67 with --latency, listening; sets SINK_PID
  local i
  : >"$W/sink.err"
  ip netns exec "$1" "${INSTRUMENT_RT[@]}" taskset -c "${CPU_SINK:-0}" "$SINK" --latency >"$W/sink.out" 2>"$W/sink.err" &
  SINK_PID=$!
  for ((i = 0; i < 100; i++)); do grep -q listening "$W/sink.err" && break; sleep 0.05; done
}
probe_send() {  # probe_send NS SECONDS: the probe, from the first fill's addresses; sets PROBE_PID
  ip netns exec "$1" "${INSTRUMENT_RT[@]}" taskset -c "${CPU_GEN:-0}" "$FLOOD" --duration="$2" --rate=$LAT_RATE \
    --batch=1 --stamp --seed=$((RANDOM + 1)) --file="$W/probe-addrs" --listed=1 >"$W/probe.out" &
  PROBE_PID=$!
}
# probe_end NS: ends the probe, waits for its verdicts and sets ROW to
# "p50 p99 p99.9 max samples sent refused" (µs; refused: sent but never received).
probe_end() {
  kill -INT "$PROBE_PID" 2>/dev/null
  wait "$PROBE_PID" 2>/dev/null
  wait_queue_empty "$1"
  sleep 0.3
  kill -TERM "$SINK_PID" 2>/dev/null
  wait "$SINK_PID" 2>/dev/null
  local sink sent
  sink=$(cat "$W/sink.out")
  sent=$(field sent "$(cat "$W/probe.out")")
  [ -n "$sent" ] && [ -n "$(field received "$sink")" ] || fail "probe or receiver printed nothing: $(cat "$W/probe.out") / $sink"
  ROW="$(field p50_us "$sink") $(field p99_us "$sink") $(field p999_us "$sink") $(field max_us "$sink") $(field latency_n "$sink") $sent $((sent - $(field received "$sink")))"
}
latency_idle() {  # latency_idle NS: a row of LAT_SECONDS with nothing else going on; sets ROW
  sink_start "$1"
  probe_send "$1" "$LAT_SECONDS"
  wait "$PROBE_PID" 2>/dev/null
  probe_end "$1"
}
print_row() {  # print_row LABEL ROW
  local r
  read -r -a r <<<"$2"
  printf '  %s: p50 %s, p99 %s, p99.9 %s, max %s µs; %s samples; refused %s of %s (goal 0)\n' \
    "$1" "${r[0]}" "${r[1]}" "${r[2]}" "${r[3]}" "${r[4]}" "${r[6]}" "${r[5]}"
}

etcd_cluster_start
etcd_client_ns GATE
queue_rule "$GATE"
new_netns NAIVE_NS
queue_rule "$NAIVE_NS"
echo "command: bench/etcd_gates.sh (LORV_ETCD_KEYS=$KEYS LORV_ETCD_CHANGES=$CHANGES)"
echo "etcd $(etcd --version | awk 'NR==1 { print $3 }'), 3 members, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "filling $KEYS keys..." >&2
probe fill "$P" "$KEYS" >/dev/null || fail "fill"
# The probe's addresses: keys of the fill (the changes below touch other
# addresses), named as etcd_probe names them; at most 100 000, spread over
# the fill, so that the probe is sending within moments of its start.
awk -v n="$KEYS" 'BEGIN { s = int((n + 99999) / 100000)
  for (k = 0; k < n; k += s) printf "02:00:00:%02X:%02X:%02X\n", int(k / 65536) % 256, int(k / 256) % 256, k % 256 }' \
  >"$W/probe-addrs"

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

# 3, idle rows: the naive loop (the baseline, its queue and socket buffer
# as in scripts/bench) and the synced gate, before the partition.
ip netns exec "$NAIVE_NS" taskset -c "${CPU_CONSUMER:-0}" "$NAIVE" --queue-maxlen=65536 --rcvbuf=$((64 * 1024 * 1024)) \
  >"$W/naive.log" 2>&1 &
naive=$!
bound() { [ -n "$(queue_line "$1")" ]; }
eventually 10 bound "$NAIVE_NS" || fail "the naive loop did not bind queue 0"
latency_idle "$NAIVE_NS"
NAIVE_ROW=$ROW
kill -TERM $naive; wait $naive 2>/dev/null
latency_idle "$GATE"
IDLE_ROW=$ROW

# 2. Convergence after a partition with changes and a compaction.
etcd_partition "$GATE"
probe churn "$P" "$CHANGES" >/dev/null || fail "churn"
rev=$(probe put "${P}0E:0E:0E:00:00:01" last) || fail "put"
etcdctl_c compact "$rev" >/dev/null || fail "compact"
sleep 6  # the gate has found its watch dead (keepalive) and backs off
# 3. The probe starts after the heal, because removing the partition's
# chains makes the kernel drop whatever request is queued at that moment,
# lorv or not. Its receiver is listening before.
sink_start "$GATE"
compactions=$(grep -c "is compacted" "$W/gate.log")
queued0=$(queued_total "$GATE")
th=$(now)
etcd_heal "$GATE"
probe_send "$GATE" 600
tp=""
for ((i = 0; i < 1000; i++)); do  # the first probe request queued
  [ "$(queued_total "$GATE")" -gt "$queued0" ] && { tp=$(now); break; }
  sleep 0.001
done
# Whether the resync began before the probe: the gate logs the compaction
# before it reads the prefix again. Its time is taken as the polls below see
# the line.
early=$(($(grep -c "is compacted" "$W/gate.log") - compactions))
tr=""
resynced() {
  [ -n "$tr" ] || [ "$(grep -c "is compacted" "$W/gate.log")" -eq "$compactions" ] || tr=$(now)
  at_revision "$rev"
}
eventually 120 resynced || fail "no convergence"
tc=$(now)
kill -0 "$PROBE_PID" 2>/dev/null && probing=1 || probing=0
sleep 0.5
probe_end "$GATE"
RESYNC_ROW=$ROW
ta=$(now)
etcdctl_c get --prefix "$P" >"$W/etcdctl.out" || fail "etcdctl get"
tb=$(now)
printf 'convergence after the heal (%d changes and a compaction while cut off): %s s (goal <= 5 s); etcdctl get --prefix > file then: %s s\n' \
  "$CHANGES" "$(secs "$th" "$tc")" "$(secs "$ta" "$tb")"

read -r -a nr <<<"$NAIVE_ROW"
read -r -a rr <<<"$RESYNC_ROW"
limit=$(awk -v n="${nr[2]}" 'BEGIN { printf "%.0f", (2 * n > 1000) ? 2 * n : 1000 }')
echo "verdict latency at $LAT_RATE requests/s (probe on CPU ${CPU_GEN:-0} and receiver on CPU ${CPU_SINK:-0}${INSTRUMENT_RT:+, both under SCHED_FIFO}; lorv unpinned):"
print_row "naive loop, idle ($LAT_SECONDS s)" "$NAIVE_ROW"
print_row "gate, idle before the partition ($LAT_SECONDS s)" "$IDLE_ROW"
print_row "gate during the resync after the heal ($(secs "$th" "$tc") s to etcd's revision, + 0.5 s)" "$RESYNC_ROW"
printf '  goal during the resync: p99.9 <= %s µs (max of 1 ms and 2x the naive p99.9), max <= 5000 µs, none refused: %s\n' "$limit" \
  "$(awk -v p="${rr[2]}" -v m="${rr[3]}" -v r="${rr[6]}" -v l="$limit" 'BEGIN { print (p <= l && m <= 5000 && r == 0) ? "met" : "MISSED" }')"
if [ -n "$tp" ] && [ -n "$tr" ] && [ "$early" -eq 0 ] && [ "$probing" -eq 1 ]; then
  printf '  the probe covered the resync: first request queued %s s after the heal; the compaction logged (the read begins) %s s after the heal; still sending when the revision was reached\n' \
    "$(secs "$th" "$tp")" "$(secs "$th" "$tr")"
else
  printf '  the probe did NOT cover the whole resync: first request queued %s after the heal; compaction logged %s; still sending at the revision: %s\n' \
    "${tp:+$(secs "$th" "$tp") s}${tp:-never}" "$([ "$early" -gt 0 ] && echo "before it" || echo "${tr:+$(secs "$th" "$tr") s after the heal}${tr:-never}")" \
    "$([ "$probing" -eq 1 ] && echo yes || echo no)"
fi
echo "propagation from etcd's acknowledgement to the verdict on 3 gates: bench/etcd_propagation.sh"

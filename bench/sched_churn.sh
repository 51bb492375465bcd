#!/usr/bin/env bash
# Verdict latency under 100 connections of allow/deny churn, the two ways
# lorv could be scheduled, against the naive loop under the same churn:
#   - lorv as the unit runs it: the packet loops under SCHED_FIFO at the
#     lowest priority (the unit's LimitRTPRIO=1; here root's CAP_SYS_NICE
#     permits the same call), the control connections at nice 10;
#   - lorv with only what an unprivileged process may do: started without
#     CAP_SYS_NICE and with no real-time limit, so its packet loops keep the
#     ordinary policy at nice 0 and only the control connections step back
#     (nice 10);
#   - bench/naive_loop, while the same churn runs against a lorv of its own
#     in the naive loop's namespace (on another queue), so the machine
#     carries the same load.
# A probe sends 5 000 stamped requests/s of listed addresses, one per call,
# and verdict_sink reads the stamp of each accepted one. The probe and the
# receiver are the measuring instruments: each has a CPU and runs under
# SCHED_FIFO where the machine has four or more; lorv, the churn driver and
# the naive loop are not pinned. Each of REPS repetitions measures all three
# in turn for LORV_BENCH_LATENCY_SECONDS.
#
# Run as root from the top of a clone: bench/sched_churn.sh LIST EXPECTED
# (a list file for `lorvctl load` with EXPECTED entries, 6-byte addresses
# drawn as probes); scripts/bench passes its list of 1 000 000 tagged
# entries and 1 000 prefixes. Builds what is missing in $LORV_BENCH_BUILD
# (default build-release); namespaces of its own, removed on exit.
# Environment: LORV_BENCH_REPS (default 5), LORV_BENCH_LATENCY_SECONDS
# (default 4), LORV_BENCH_BEFORE (another build's directory: its daemon as
# the unit runs it, loaded with its own lorvctl, is a fourth row measured
# next to this one's in each repetition).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
LIST=${1:?usage: bench/sched_churn.sh LIST EXPECTED}
EXPECTED=${2:?usage: bench/sched_churn.sh LIST EXPECTED}
REPS=${LORV_BENCH_REPS:-5}
SECS=${LORV_BENCH_LATENCY_SECONDS:-4}
BEFORE=${LORV_BENCH_BEFORE:-}
RATE=5000

bench_open sched_churn root="network namespaces and the kernel queue" cmake="-DLORV_TESTS=ON -DLORV_BENCH=ON" \
  needs="lorv tools/lorvctl bench/bootp_flood bench/verdict_sink bench/naive_loop tests/soak/soak_driver" \
  work=WORK:/tmp/lorv-schedchurn.XXXXXX
# shellcheck source=bench/queue_lib.sh
source bench/queue_lib.sh
LORV=$BUILD/lorv
LORVCTL=$BUILD/tools/lorvctl

mapfile -t CPUS < <(awk '/^Cpus_allowed_list/ {
  n = split($2, parts, ",")
  for (i = 1; i <= n; i++) {
    if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) print c } else print parts[i]
  }
}' /proc/self/status)
INSTRUMENT=()
if [ "${#CPUS[@]}" -ge 4 ] && chrt -f 1 true 2>/dev/null; then
  PROBE_AT=(chrt -f 1 taskset -c "${CPUS[2]}") SINK_AT=(chrt -f 1 taskset -c "${CPUS[3]}")
  INSTRUMENT=(1)
else
  PROBE_AT=() SINK_AT=()
fi

awk -v n=4096 'BEGIN { for (i = 0; i < n; i++) printf "04:00:00:00:%02X:%02X churn-%d\n", int(i / 256), i % 256, i % 100 }' \
  >"$WORK/churn-pool"

start_lorv() {  # start_lorv NS LOG [WRAPPER...] [-- OPTION...]: sets LORV_PID once it answers
  local ns=$1 log=$2 wrap=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do wrap+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ip netns exec "$ns" "${wrap[@]}" "$LORV" "$@" >"$log" 2>&1 &
  LORV_PID=$!
  on_exit "kill $LORV_PID"
  wait_port "$ns" 5341 10 || fail "lorv did not open its control port in $ns: $(cat "$log")"
}
packet_tids() { grep -lx lorv-packets /proc/"$1"/task/*/comm | cut -d/ -f5; }

say "starting the consumers"
make_queue_ns NS_NAIVE
make_queue_ns NS_NICE
make_queue_ns NS_RT
ip netns exec "$NS_NAIVE" "$BUILD/bench/naive_loop" --queue-maxlen=65536 --rcvbuf=$((64 * 1024 * 1024)) \
  >"$WORK/naive.log" 2>&1 &
on_exit "kill $!"
# The churn's own target in the naive loop's namespace, on a queue nothing fills.
start_lorv "$NS_NAIVE" "$WORK/lorv-naive.log" -- --queue-num=1
NO_RT=(setpriv --bounding-set=-sys_nice)
start_lorv "$NS_NICE" "$WORK/lorv-nice.log" "${NO_RT[@]}"
NICE_PID=$LORV_PID
start_lorv "$NS_RT" "$WORK/lorv-rt.log"
RT_PID=$LORV_PID
for ns in "$NS_NICE" "$NS_RT"; do
  out=$(ip netns exec "$ns" "$LORVCTL" --port=5341 load "$LIST")
  [ "$out" = "loaded $EXPECTED entries from $LIST" ] || fail "unexpected load result: $out"
done
# policy_of PID: the policies (0 ordinary, 1 FIFO) of its lorv-packets threads
policy_of() { for t in $(packet_tids "$1"); do awk '{ print $41 }' "/proc/$1/task/$t/stat"; done | sort -u | paste -sd' '; }
[ "$(policy_of "$RT_PID")" = 1 ] || fail "the packet loops of lorv $RT_PID are not under SCHED_FIFO"
if [ -n "$BEFORE" ]; then
  make_queue_ns NS_RTB
  LORV=$BEFORE/lorv start_lorv "$NS_RTB" "$WORK/lorv-rt-before.log"
  out=$(ip netns exec "$NS_RTB" "$BEFORE/tools/lorvctl" --port=5341 load "$LIST")
  [ "$out" = "loaded $EXPECTED entries from $LIST" ] || fail "unexpected load result (before): $out"
  [ "$(policy_of "$LORV_PID")" = 1 ] || fail "the packet loops of lorv $LORV_PID (before) are not under SCHED_FIFO"
fi
[ "$(policy_of "$NICE_PID")" = 0 ] || fail "the packet loops of lorv $NICE_PID are not at the ordinary policy"

FAILURES=()
# row NS: one measurement under churn; prints "p50 p99 p999 max"
row() {
  local ns=$1 sink probe sent got churn
  ip netns exec "$ns" "${SINK_AT[@]}" "$BUILD/bench/verdict_sink" --latency >"$WORK/sink.out" 2>"$WORK/sink.err" &
  sink=$!
  for ((i = 0; i < 100; i++)); do grep -q listening "$WORK/sink.err" && break; sleep 0.05; done
  ip netns exec "$ns" "$BUILD/tests/soak/soak_driver" --pool="$WORK/churn-pool" --churn --connections=100 \
    --think-ms=0 --seconds=$((SECS + 1)) >"$WORK/churn.out" 2>&1 &
  churn=$!
  sleep 0.5
  ip netns exec "$ns" "${PROBE_AT[@]}" "$BUILD/bench/bootp_flood" --duration="$SECS" --rate=$RATE --batch=1 --stamp \
    --file="$LIST" --listed=1 --seed=$((RANDOM + 1)) --drain >"$WORK/probe.out"
  wait "$churn" || FAILURES+=("the churn driver failed in $ns: $(tail -3 "$WORK/churn.out")")
  sleep 0.3
  kill -INT "$sink" 2>/dev/null || true
  wait "$sink" 2>/dev/null || true
  sent=$(tr ' ' '\n' <"$WORK/probe.out" | sed -n 's/^sent=//p')
  got=$(tr ' ' '\n' <"$WORK/sink.out" | sed -n 's/^received=//p')
  [ "$sent" = "$got" ] || FAILURES+=("$ns: $got of $sent probe requests arrived")
  tr ' ' '\n' <"$WORK/sink.out" | awk -F= '$1 == "p50_us" { a = $2 } $1 == "p99_us" { b = $2 }
    $1 == "p999_us" { c = $2 } $1 == "max_us" { d = $2 } END { print a, b, c, d }'
}

NAMES=("naive loop" "lorv as the unit runs it (packet loops SCHED_FIFO 1, control nice 10)"
  "lorv unprivileged (packet loops ordinary, control nice 10)")
NSS=("$NS_NAIVE" "$NS_RT" "$NS_NICE")
ROWS=(0 1 2) ORDER=(0 1 2)
if [ -n "$BEFORE" ]; then
  NAMES+=("lorv before ($BEFORE), as the unit runs it") NSS+=("$NS_RTB") ROWS=(0 1 3 2)
fi
declare -A P50 P99 P999 MAX
for ((rep = 1; rep <= REPS; rep++)); do
  say "repetition $rep of $REPS"
  # The before build's row next to this one's, first in odd repetitions.
  if [ -n "$BEFORE" ]; then
    if ((rep % 2)); then ORDER=(0 3 1 2); else ORDER=(0 1 3 2); fi
  fi
  for k in "${ORDER[@]}"; do
    read -r a b c d <<<"$(row "${NSS[$k]}")"
    P50[$k]+="$a " P99[$k]+="$b " P999[$k]+="$c " MAX[$k]+="$d "
  done
done

fmt() { runs_fmt %.1f "$@"; }
median() { runs_median "$@"; }
# shellcheck disable=SC2086
{
  echo
  echo "Verdict latency under 100 connections of allow/deny churn, µs, at $RATE requests/s; $REPS runs of ${SECS} s each,"
  echo "median (minimum to maximum) of the runs; probe and receiver${INSTRUMENT:+ on CPUs of their own under SCHED_FIFO},"
  echo "lorv and the churn unpinned; $EXPECTED entries listed. Command: \`bench/sched_churn.sh LIST $EXPECTED\`."
  echo
  echo "| Consumer under the churn | p50 | p99 | p99.9 | max | p99.9 / naive's |"
  echo "|---|---|---|---|---|---|"
  for k in "${ROWS[@]}"; do
    q=$(awk -v a="$(median ${P999[$k]})" -v b="$(median ${P999[0]})" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    echo "| ${NAMES[$k]} | $(fmt ${P50[$k]}) | $(fmt ${P99[$k]}) | $(fmt ${P999[$k]}) | $(fmt ${MAX[$k]}) | $q |"
  done
  if [ ${#FAILURES[@]} -gt 0 ]; then
    echo
    printf -- '- %s\n' "${FAILURES[@]}"
  fi
}
[ ${#FAILURES[@]} -eq 0 ]

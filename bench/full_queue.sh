#!/usr/bin/env bash
# Throughput with the kernel queue kept full: several bootp_flood senders
# per consumer, each sending as fast as it can, so that the consumer never
# waits for a packet and the kernel drops what does not fit the queue. The
# consumers, each in a network namespace of its own with the same queue
# length and socket buffer: lorv with LIST loaded (every request listed, so
# each is looked up through every table and tagged), the same with its
# table of askers off (--refused-table=0; the senders draw from a million
# addresses, so nearly every request places a newcomer in the table), and
# the two independent C loops bench/naive_loop and bench/batched_loop. Each
# repetition measures all four in turn for SECONDS seconds; the figure is
# verdicts per second from the kernel's queue counters (id_sequence less the
# requests the socket buffer lost and those still waiting) over a window
# that opens once the queue is full. Nothing is pinned to a CPU: the
# daemon and the senders run where the scheduler puts them.
#
# Run as root from the top of a clone: bench/full_queue.sh LIST EXPECTED,
# where LIST is a file for `lorvctl load` holding EXPECTED entries (6-byte
# addresses are what the senders draw from). scripts/bench calls it with its
# list of 1 000 000 tagged entries and 1 000 prefixes. It builds what is
# missing in $LORV_BENCH_BUILD (default build-release); no traffic leaves the
# namespaces, which are removed on exit.
# Environment: LORV_BENCH_REPS (default 5), LORV_FULLQ_SENDERS (default 4),
# LORV_FULLQ_SECONDS (default 3), LORV_BENCH_BEFORE (the build directory of
# another tree: its lorv is a fifth consumer, measured in the same
# repetitions, and a second table gives this build's over that one's).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
LIST=${1:?usage: bench/full_queue.sh LIST EXPECTED}
EXPECTED=${2:?usage: bench/full_queue.sh LIST EXPECTED}
REPS=${LORV_BENCH_REPS:-5}
SENDERS=${LORV_FULLQ_SENDERS:-4}
SECONDS_RUN=${LORV_FULLQ_SECONDS:-3}
QUEUE_MAXLEN=65536
RCVBUF=$((64 * 1024 * 1024))
BEFORE=${LORV_BENCH_BEFORE:-}

bench_open full_queue root="network namespaces and the kernel queue" cmake="-DLORV_TESTS=ON -DLORV_BENCH=ON" \
  needs="lorv tools/lorvctl bench/bootp_flood bench/verdict_sink bench/naive_loop bench/batched_loop" \
  work=WORK:/tmp/lorv-fullq.XXXXXX
# shellcheck source=bench/queue_lib.sh
source bench/queue_lib.sh

# queue_counters NS: "id_sequence user_dropped queue_total queue_dropped" of queue 0
queue_counters() {
  ip netns exec "$1" awk '$1 == 0 { print $8, $7, $3, $6 }' /proc/net/netfilter/nfnetlink_queue
}
wait_bound() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ -n "$(queue_counters "$1")" ] && return 0
    sleep 0.1
  done
  fail "nothing bound queue 0 in $1"
}
wait_full() {  # wait_full NS: until at least half the queue waits (10 s at most)
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$(queue_counters "$1" | awk '{ print $3 }')" -ge $((QUEUE_MAXLEN / 2)) ] && return 0
    sleep 0.1
  done
  fail "the senders did not fill the queue in $1"
}

say "starting the consumers"
make_queue_ns NS_NAIVE
make_queue_ns NS_BATCHED
make_queue_ns NS_LORV
make_queue_ns NS_LORV_OFF
ip netns exec "$NS_NAIVE" "$BUILD/bench/naive_loop" --queue-maxlen=$QUEUE_MAXLEN --rcvbuf=$RCVBUF >"$WORK/naive.log" 2>&1 &
on_exit "kill $!"
ip netns exec "$NS_BATCHED" "$BUILD/bench/batched_loop" --queue-maxlen=$QUEUE_MAXLEN --rcvbuf=$RCVBUF >"$WORK/batched.log" 2>&1 &
on_exit "kill $!"
ip netns exec "$NS_LORV" "$BUILD/lorv" >"$WORK/lorv.log" 2>&1 &
on_exit "kill $!"
ip netns exec "$NS_LORV_OFF" "$BUILD/lorv" --refused-table=0 >"$WORK/lorv-off.log" 2>&1 &
on_exit "kill $!"
for ns in "$NS_LORV" "$NS_LORV_OFF"; do
  wait_port "$ns" 5341 10 || fail "lorv did not open its control port: $(cat "$WORK"/lorv*.log)"
  out=$(ip netns exec "$ns" "$BUILD/tools/lorvctl" --port=5341 load "$LIST")
  [ "$out" = "loaded $EXPECTED entries from $LIST" ] || fail "unexpected load result: $out"
done
if [ -n "$BEFORE" ]; then
  make_queue_ns NS_BEFORE
  ip netns exec "$NS_BEFORE" "$BEFORE/lorv" >"$WORK/lorv-before.log" 2>&1 &
  on_exit "kill $!"
  wait_port "$NS_BEFORE" 5341 10 || fail "lorv (before) did not open its control port: $(cat "$WORK/lorv-before.log")"
  out=$(ip netns exec "$NS_BEFORE" "$BEFORE/tools/lorvctl" --port=5341 load "$LIST")
  [ "$out" = "loaded $EXPECTED entries from $LIST" ] || fail "unexpected load result (before): $out"
fi
for ns in "$NS_NAIVE" "$NS_BATCHED" "$NS_LORV" "$NS_LORV_OFF" ${BEFORE:+"$NS_BEFORE"}; do wait_bound "$ns"; done

# measure NS SEED: one window; prints "verdicts/s queue-drops/s arrivals/s"
# (arrivals: what the senders got into the queue or had dropped at it)
measure() {
  local ns=$1 seed=$2 pids=() i t0 t1 c0 c1
  ip netns exec "$ns" "$BUILD/bench/verdict_sink" >/dev/null 2>&1 &
  local sink=$!
  for ((i = 0; i < SENDERS; i++)); do
    ip netns exec "$ns" "$BUILD/bench/bootp_flood" --duration=$((SECONDS_RUN + 12)) --file="$LIST" --listed=1 \
      --seed=$((seed * 100 + i)) >/dev/null &
    pids+=($!)
  done
  wait_full "$ns"
  c0=$(queue_counters "$ns")
  t0=$(date +%s.%N)
  sleep "$SECONDS_RUN"
  c1=$(queue_counters "$ns")
  t1=$(date +%s.%N)
  for i in "${pids[@]}"; do kill -INT "$i" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  local k
  for ((k = 0; k < 300; k++)); do
    [ "$(queue_counters "$ns" | awk '{ print $3 }')" = 0 ] && break
    sleep 0.1
  done
  kill -INT "$sink" 2>/dev/null || true
  wait "$sink" 2>/dev/null || true
  awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    # id_sequence counts each request handed to the socket; those the socket
    # buffer lost, and the growth of what waits, got no verdict in the window.
    v = (y[1] - x[1]) - (y[2] - x[2]) - (y[3] - x[3])
    printf "%.0f %.0f %.0f\n", v / (t1 - t0), (y[4] - x[4]) / (t1 - t0), (y[1] - x[1] + y[4] - x[4]) / (t1 - t0)
  }'
}

NSS=("$NS_NAIVE" "$NS_BATCHED" "$NS_LORV" "$NS_LORV_OFF")
LORVS=(2 3)
if [ -n "$BEFORE" ]; then NSS+=("$NS_BEFORE") LORVS+=(4); fi
declare -A RATE DROP SENT
# last K: consumer K's figure of the repetition just measured
last() { echo ${RATE[$1]} | awk '{ print $NF }'; }
ratio() { awk -v a="$(last "$1")" -v b="$(last "$2")" 'BEGIN { printf "%.3f", a / b }'; }
for ((rep = 1; rep <= REPS; rep++)); do
  say "repetition $rep of $REPS"
  # The lorvs take turns at going first, one place further each
  # repetition, so that a drift of the machine's load favours none of them.
  order="0 1"
  for ((i = 0; i < ${#LORVS[@]}; i++)); do order+=" ${LORVS[$(((i + rep) % ${#LORVS[@]}))]}"; done
  for k in $order; do
    read -r v d a <<<"$(measure "${NSS[$k]}" $((rep * 10 + k)))"
    RATE[$k]+="$v " DROP[$k]+="$d " SENT[$k]+="$a "
  done
  Q_NAIVE+="$(ratio 2 0) "
  Q_BATCHED+="$(ratio 2 1) "
  Q_TABLE+="$(ratio 2 3) "
  if [ -n "$BEFORE" ]; then
    Q_BEFORE+="$(ratio 2 4) " QB_NAIVE+="$(ratio 4 0) " QB_BATCHED+="$(ratio 4 1) "
  fi
done
grep -q 'ENOBUFS\|No buffer space' "$WORK"/*.log && say "a consumer reported lost messages (ENOBUFS)"

# fmt VALUES...: "median (min to max)"
fmt() { runs_fmt %s "$@"; }
median() { runs_median "$@"; }
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v >= g ? "met" : "MISSED") }'; }
# shellcheck disable=SC2086
{
  echo
  echo "Full queue: $SENDERS senders per consumer, a queue of $QUEUE_MAXLEN kept full, $EXPECTED entries listed,"
  echo "every request listed and tagged; ${SECONDS_RUN} s windows, $REPS repetitions, median (minimum to maximum);"
  echo "nothing pinned; load average before the last window: $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Command: \`bench/full_queue.sh LIST $EXPECTED\` (LORV_FULLQ_SENDERS=$SENDERS)."
  echo
  echo "| Full queue | lorv | lorv, table of askers off | naive loop | batched loop | lorv / naive | lorv / batched | lorv / table off | goal |"
  echo "|---|---|---|---|---|---|---|---|---|"
  echo "| Verdicts/s | $(fmt ${RATE[2]}) | $(fmt ${RATE[3]}) | $(fmt ${RATE[0]}) | $(fmt ${RATE[1]}) | $(fmt $Q_NAIVE) | $(fmt $Q_BATCHED) | $(fmt $Q_TABLE) | >= 1.6 naive: $(met "$(median $Q_NAIVE)" 1.6); >= 0.9 batched: $(met "$(median $Q_BATCHED)" 0.9); >= 0.95 table off: $(met "$(median $Q_TABLE)" 0.95) |"
  echo "| Requests/s from the $SENDERS senders (verdicts + drops) | $(fmt ${SENT[2]}) | $(fmt ${SENT[3]}) | $(fmt ${SENT[0]}) | $(fmt ${SENT[1]}) | | | | |"
  echo "| Kernel queue drops/s (queue full) | $(fmt ${DROP[2]}) | $(fmt ${DROP[3]}) | $(fmt ${DROP[0]}) | $(fmt ${DROP[1]}) | | | | |"
  echo "| Per repetition, verdicts/s (lorv; table off; naive; batched) | ${RATE[2]% }; ${RATE[3]% }; ${RATE[0]% }; ${RATE[1]% } | | | | | | | |"
  if [ -n "$BEFORE" ]; then
    echo
    echo "Before and after, the same windows: lorv of $BUILD (after) and of $BEFORE (before)."
    echo
    echo "| Full queue | after | before | after / before (per repetition) | before / naive | before / batched |"
    echo "|---|---|---|---|---|---|"
    echo "| Verdicts/s | $(fmt ${RATE[2]}) | $(fmt ${RATE[4]}) | $(fmt $Q_BEFORE) | $(fmt $QB_NAIVE) | $(fmt $QB_BATCHED) |"
    echo "| Kernel queue drops/s | $(fmt ${DROP[2]}) | $(fmt ${DROP[4]}) | | | |"
    echo "| Per repetition, verdicts/s (after; before) | ${RATE[2]% }; ${RATE[4]% } | | | | |"
  fi
}

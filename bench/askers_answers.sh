#!/usr/bin/env bash
# How long `explain` and `refused` take to answer with 1 000 000 entries
# listed while requests flow: two bootp_flood senders keep the queue busy
# for the whole run, half their requests from listed addresses and half
# from random unlisted ones, so both receive loops' tables of askers are
# full and keep taking newcomers while they are read. answer_times sends
# each request LORV_ASKERS_COUNT times on one connection and prints the
# median, p99 and maximum time to its last reply line. The baseline in the
# same run is line_echo, a small C server that answers every line at once
# with "ok": the cost of the round trip alone.
#
# Run as root from the top of a clone: bench/askers_answers.sh. It builds
# what is missing in $LORV_BENCH_BUILD (default build-release) and measures
# in a network namespace of its own, removed on exit; no traffic leaves it.
# Environment: LORV_BENCH_REPS (runs, default 5), LORV_ASKERS_COUNT
# (requests of each kind per run, default 500).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
REPS=${LORV_BENCH_REPS:-5}
COUNT=${LORV_ASKERS_COUNT:-500}
PORT=5341
ECHO_PORT=5399
ENTRIES=1000000

bench_open askers_answers root="network namespaces and the kernel queue" cmake="-DLORV_TESTS=OFF -DLORV_BENCH=ON" \
  needs="lorv tools/lorvctl bench/answer_times bench/line_echo bench/bootp_flood" work=WORK:/tmp/lorv-askers.XXXXXX
LORVCTL=$BUILD/tools/lorvctl
TIMES=$BUILD/bench/answer_times

# shellcheck source=bench/queue_lib.sh
source bench/queue_lib.sh

make_queue_ns NS
ip netns exec "$NS" "$BUILD/lorv" </dev/null >"$WORK/lorv.log" 2>&1 &
on_exit "kill -9 $!"
ip netns exec "$NS" "$BUILD/bench/line_echo" $ECHO_PORT >/dev/null 2>&1 &
on_exit "kill -9 $!"
wait_port "$NS" $PORT 10 || fail "lorv does not accept on port $PORT: $(cat "$WORK/lorv.log")"
wait_port "$NS" $ECHO_PORT 10 || fail "line_echo does not accept on port $ECHO_PORT"

say "loading $ENTRIES tagged addresses"
awk -v n=$ENTRIES 'BEGIN {
  for (i = 0; i < n; i++)
    printf "02:%02x:%02x:%02x:%02x:01 t%d\n", int(i / 16777216) % 256, int(i / 65536) % 256, int(i / 256) % 256, i % 256, i % 100
}' >"$WORK/list"
out=$(ip netns exec "$NS" "$LORVCTL" --port=$PORT load "$WORK/list") || fail "lorvctl load failed: $out"

LISTED=02:00:00:07:01:01
UNLISTED=0e:00:00:00:00:07
seconds=$((REPS * 30 + 30))
for seed in 1 2; do
  ip netns exec "$NS" "$BUILD/bench/bootp_flood" --duration=$seconds --file="$WORK/list" --listed=0.5 \
    --seed=$seed >/dev/null 2>&1 &
  on_exit "kill -9 $!"
done
# The tables are full once as many addresses as their slots were refused.
full() { [ "$(ip netns exec "$NS" "$LORVCTL" --port=$PORT counters | sed -n 's/^refused_table_addresses //p')" -ge 4096 ]; }
eventually 20 full || fail "the table of askers did not fill"

: >"$WORK/runs"
for ((rep = 1; rep <= REPS; rep++)); do
  say "run $rep of $REPS"
  ip netns exec "$NS" "$TIMES" --port=$PORT --count="$COUNT" "explain $LISTED" "explain $UNLISTED" "refused" \
    "refused 100000" >>"$WORK/runs" || fail "answer_times failed"
  ip netns exec "$NS" "$TIMES" --port=$ECHO_PORT --count="$COUNT" "explain $LISTED" >"$WORK/echo" ||
    fail "answer_times against line_echo failed"
  sed 's/^.*: median_us=/echo: median_us=/' "$WORK/echo" >>"$WORK/runs"
done
requests=$(ip netns exec "$NS" "$LORVCTL" --port=$PORT counters | sed -n 's/^requests //p')
tablerows=$(ip netns exec "$NS" "$LORVCTL" --port=$PORT counters | grep '^refused_table')

# row NAME LABEL: median (minimum to maximum) over the runs of the run
# medians, and the same of the p99s.
row() {
  local med p99
  med=$(grep -F "$1: " "$WORK/runs" | sed -n 's/.*median_us=\([0-9.]*\).*/\1/p')
  p99=$(grep -F "$1: " "$WORK/runs" | sed -n 's/.*p99_us=\([0-9.]*\).*/\1/p')
  lines=$(grep -F "$1: " "$WORK/runs" | tail -n 1 | sed -n 's/.*lines=\([0-9]*\).*/\1/p')
  # shellcheck disable=SC2086
  echo "| $2 | $lines | $(runs_fmt %s $med) | $(runs_fmt %s $p99) |"
}
echo
echo "Answer times with $ENTRIES entries listed while two senders flood the queue (half listed, half"
echo "random unlisted addresses), $REPS runs of $COUNT requests each, microseconds, median (minimum to"
echo "maximum) of the runs' medians and p99s; nothing pinned; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
echo "Requests judged by the end: $requests; $(tr '\n' ' ' <<<"$tablerows")."
echo "Command: \`bench/askers_answers.sh\` (LORV_BENCH_REPS=$REPS LORV_ASKERS_COUNT=$COUNT)."
echo
echo "| Request | reply lines | median, us | p99, us |"
echo "|---|---|---|---|"
row "explain $LISTED" "\`explain\` of a listed address"
row "explain $UNLISTED" "\`explain\` of an unlisted address that never asked"
row "refused" "\`refused\` (20 lines)"
row "refused 100000" "\`refused 100000\` (every refused address held)"
row "echo" "baseline: line_echo answers \"ok\" at once"

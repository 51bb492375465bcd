#!/usr/bin/env bash
# What a small transaction costs as the list grows: on one daemon loaded
# with 1 000, 100 000, 1 000 000 and 3 000 000 full addresses in turn, the
# time of the `commit` line of a one-entry transaction (begin, allow,
# commit) against a plain `allow` on the same connection in the same run
# (goal at 1 000 000: the commit within 2x the allow), and the whole
# transaction; as baselines from outside lorv, one insert into a plain
# std::unordered_map of as many keys and one copy of it (what a commit that
# copies its table costs at the least). On the 3 000 000 list: eight
# connections looping one-entry transactions, commits per second, against
# eight looping plain allows.
#
# Run as root from the top of a clone: bench/commit_cost.sh. It builds what
# is missing in $LORV_BENCH_BUILD (default build-release) and measures in a
# network namespace of its own, removed on exit; no traffic leaves it.
# Environment: LORV_COMMIT_REPS (runs per size, default 5; each run the
# median of 200 transactions), LORV_COMMIT_DAEMON (the daemon to measure,
# default the build's lorv: another build's, for a figure before a change).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
REPS=${LORV_COMMIT_REPS:-5}
PORT=5341
SIZES=(1000 100000 1000000 3000000)

bench_open commit_cost root="network namespaces and the kernel queue" cmake="-DLORV_TESTS=OFF -DLORV_BENCH=ON" \
  needs="lorv tools/lorvctl bench/commit_cost" work=WORK:/tmp/lorv-commitcost.XXXXXX
LORV=${LORV_COMMIT_DAEMON:-$BUILD/lorv}
LORVCTL=$BUILD/tools/lorvctl
COST=$BUILD/bench/commit_cost
COMMAND="bench/commit_cost.sh  (LORV_COMMIT_REPS=$REPS${LORV_COMMIT_DAEMON:+ LORV_COMMIT_DAEMON=$LORV_COMMIT_DAEMON})"

new_netns NS
ip netns exec "$NS" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"
ip netns exec "$NS" "$LORV" </dev/null >"$WORK/lorv.log" 2>&1 &
LORV_PID=$!
on_exit "kill -9 $LORV_PID"
wait_port "$NS" $PORT 10 || fail "lorv does not accept on port $PORT: $(cat "$WORK/lorv.log")"

# median_of KEY FILE: the median (minimum to maximum) of KEY=value over the lines of FILE.
median_of() {
  grep -o "$1=[0-9.]*" "$2" | cut -d= -f2 | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.1f (%.1f to %.1f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
med() { grep -o "$1=[0-9.]*" "$2" | cut -d= -f2 | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

say "writing ${SIZES[-1]} addresses"
awk -v n="${SIZES[-1]}" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "02:%02x:%02x:%02x:%02x:01\n", int(i / 16777216) % 256, int(i / 65536) % 256, int(i / 256) % 256, i % 256
}' >"$WORK/all"

ROWS=()
loaded=0
salt=1
for size in "${SIZES[@]}"; do
  sed -n "$((loaded + 1)),${size}p" "$WORK/all" >"$WORK/slice"
  out=$(ip netns exec "$NS" "$LORVCTL" --port=$PORT load "$WORK/slice") || fail "lorvctl load failed: $out"
  loaded=$size
  say "$size entries: $REPS runs"
  : >"$WORK/runs-$size"
  for ((rep = 0; rep < REPS; rep++)); do
    ip netns exec "$NS" "$COST" --port=$PORT --samples=200 --entries="$size" --salt=$salt | tr '\n' ' ' >>"$WORK/runs-$size"
    echo >>"$WORK/runs-$size"
    salt=$((salt + 1))
  done
  f=$WORK/runs-$size
  ratio=$(awk -v c="$(med commit_us "$f")" -v a="$(med allow_us "$f")" 'BEGIN { printf "%.2f", c / a }')
  goal=""
  if [ "$size" = 1000000 ]; then
    goal=$(awk -v r="$ratio" 'BEGIN { print (r <= 2 ? "<= 2x allow: met" : "<= 2x allow: missed") }')
  fi
  ROWS+=("| $size | $(median_of commit_us "$f") | $(median_of allow_us "$f") | $ratio | $(median_of txn_us "$f") | $(median_of map_insert_ns "$f") | $(median_of map_copy_us "$f") | $goal |")
done

say "eight committers and eight plain allowers on ${SIZES[-1]} entries"
: >"$WORK/committers"
: >"$WORK/allowers"
for ((rep = 0; rep < REPS; rep++)); do
  ip netns exec "$NS" "$COST" --port=$PORT --committers=8 --seconds=3 --salt=$salt >>"$WORK/committers"
  ip netns exec "$NS" "$COST" --port=$PORT --committers=8 --seconds=3 --allows --salt=$((salt + 1)) >>"$WORK/allowers"
  salt=$((salt + 2))
done
kill -0 "$LORV_PID" 2>/dev/null || fail "lorv ended during the run: $(cat "$WORK/lorv.log")"

echo
echo "One-entry transactions against plain allows, µs (median of $REPS runs, minimum to maximum; each run the"
echo "median of 200). Command: \`$COMMAND\`. Load average before the last row: $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| Entries listed | \`commit\` line | plain \`allow\` | commit / allow | begin, allow, commit | map insert, ns (baseline) | map copy (baseline) | goal |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
echo "| Eight connections on ${SIZES[-1]} entries | per second | median µs | p99 µs |"
echo "|---|---|---|---|"
echo "| one-entry transactions | $(median_of commits_per_s "$WORK/committers") | $(median_of median_us "$WORK/committers") | $(median_of p99_us "$WORK/committers") |"
echo "| plain allows (baseline) | $(median_of allows_per_s "$WORK/allowers") | $(median_of median_us "$WORK/allowers") | $(median_of p99_us "$WORK/allowers") |"

#!/usr/bin/env bash
# Memory of the daemon while slow listings span clear/load cycles: each
# cycle clears the list, loads LORV_SLOWLIST_ENTRIES entries again (every
# cycle makes new tables), then opens one more reader that sends `list` and
# takes 64 KB of its reply every LORV_SLOWLIST_INTERVAL seconds, slow enough
# never to finish, fast enough to stay under the stall limit. A listing that
# kept the tables it started on alive would pin one generation per reader.
# The baseline, in the same run, is the same daemon doing the same cycles
# with no reader. Figures: lorv's resident memory after the last cycle and
# its peak, both runs.
#
# Run as root from the top of a clone: bench/slow_listings.sh. It builds
# what is missing in $LORV_BENCH_BUILD (default build-release) and measures
# in network namespaces of its own, removed on exit; no traffic leaves them.
# Environment: LORV_SLOWLIST_ENTRIES (default 300000), LORV_SLOWLIST_CYCLES
# (default 6: one reader per cycle), LORV_SLOWLIST_INTERVAL (default 15).
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
ENTRIES=${LORV_SLOWLIST_ENTRIES:-300000}
CYCLES=${LORV_SLOWLIST_CYCLES:-6}
INTERVAL=${LORV_SLOWLIST_INTERVAL:-15}
PORT=5341
COMMAND="bench/slow_listings.sh  (LORV_SLOWLIST_ENTRIES=$ENTRIES LORV_SLOWLIST_CYCLES=$CYCLES LORV_SLOWLIST_INTERVAL=$INTERVAL LORV_BENCH_BUILD=$BUILD)"

bench_open slow_listings root="network namespaces" cmake="-DLORV_TESTS=OFF" needs="lorv tools/lorvctl" jobs=6 \
  work=WORK:/tmp/lorv-slowlist.XXXXXX
LORV=$BUILD/lorv
LORVCTL=$BUILD/tools/lorvctl

awk -v n="$ENTRIES" 'BEGIN {
  for (i = 0; i < n; i++)
    printf "02:%02x:%02x:%02x:%02x:%02x t%d\n", int(i / 16777216) % 256, int(i / 65536) % 256,
      int(i / 256) % 256, i % 256, (i * 7) % 256, i % 1000
}' >"$WORK/list"

# run READERS(yes|no): one daemon through the cycles; sets AFTER and PEAK in kB.
run() {
  local readers=$1 ns pid peak=0 r i
  new_netns ns
  ip netns exec "$ns" "$LORV" </dev/null >"$WORK/lorv-$readers.log" 2>&1 &
  pid=$!
  on_exit "kill -9 $pid"
  wait_port "$ns" $PORT 10 || fail "lorv does not accept on port $PORT: $(cat "$WORK/lorv-$readers.log")"
  rss() { awk '/^VmRSS/ { print $2 }' "/proc/$pid/status"; }
  local holders=()
  rm -f "$WORK"/reader-*
  for ((i = 0; i < CYCLES; i++)); do
    ip netns exec "$ns" "$LORVCTL" --port=$PORT clear >/dev/null || fail "clear failed"
    ip netns exec "$ns" "$LORVCTL" --port=$PORT load "$WORK/list" >/dev/null || fail "load failed"
    if [ "$readers" = yes ]; then
      # Sends list, takes its first 64 KB at once, then 64 KB each interval.
      ip netns exec "$ns" bash -c '
        exec 3<>/dev/tcp/127.0.0.1/'$PORT' || exit 1
        printf "list\n" >&3
        dd bs=65536 count=1 iflag=fullblock <&3 >/dev/null 2>&1 || exit 1
        : >"$2"
        while sleep "$1" && dd bs=65536 count=1 iflag=fullblock <&3 >/dev/null 2>&1; do :; done' _ "$INTERVAL" "$WORK/reader-$i" &
      holders+=($!)
      on_exit "kill ${holders[-1]}"
      # Its listing is under way once its first piece is taken.
      eventually 30 test -e "$WORK/reader-$i" || fail "reader $i got no reply"
    fi
    r=$(rss)
    [ "$r" -gt "$peak" ] && peak=$r
    say "readers=$readers cycle $((i + 1)): VmRSS $r kB"
  done
  # The readers take one more piece each; the daemon has freed what it may.
  sleep "$INTERVAL"
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
  ip netns exec "$ns" "$LORVCTL" --port=$PORT ping >/dev/null || fail "lorv does not answer after the cycles"
  for h in "${holders[@]}"; do kill "$h" 2>/dev/null || true; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  AFTER=$r
  PEAK=$peak
}

say "baseline: $CYCLES clear/load cycles of $ENTRIES entries, no reader"
run no
BASE_AFTER=$AFTER BASE_PEAK=$PEAK
say "with one slow reader more per cycle"
run yes
WITH_AFTER=$AFTER WITH_PEAK=$PEAK

echo "Slow listings across clear/load: $ENTRIES entries, $CYCLES cycles, one reader per cycle taking 64 KB every $INTERVAL s"
echo "Command: $COMMAND"
echo
echo "| lorv VmRSS, kB | no reader (baseline) | $CYCLES slow readers | ratio |"
echo "|---|---|---|---|"
echo "| after the last cycle | $BASE_AFTER | $WITH_AFTER | x$(awk -v a="$WITH_AFTER" -v b="$BASE_AFTER" 'BEGIN { printf "%.2f", a / b }') |"
echo "| peak over the cycles | $BASE_PEAK | $WITH_PEAK | x$(awk -v a="$WITH_PEAK" -v b="$BASE_PEAK" 'BEGIN { printf "%.2f", a / b }') |"

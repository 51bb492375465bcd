#!/usr/bin/env bash
# Figures of the state file (--state), each against a baseline of the same
# run, repeated (three times by default; median, minimum and maximum):
#   1. `lorvctl load` of 1 000 000 entries with --state on the machine's
#      disk, against the same load without --state (goal <= 2 s and <= 1.5x);
#   2. restart with 1 000 000 entries in the state file: start to "lorv
#      ready", against awk reading the same addresses into a plain map
#      (goal <= 2 s);
#   3. 10 000 000 random allow/deny changes over 100 000 addresses (4
#      pipelining connections): the largest state file seen during the run
#      and at its end, against the size of a fresh snapshot of the list it
#      leaves (goal < 3x);
#   4. resident memory per entry at 1 000 000 entries, with and without
#      --state (goal <= 64 bytes);
#   5. the longest wait of a single change while a compaction of 1 000 000
#      entries runs, against the same probe while changes run without one
#      (goal <= 50 ms).
# Run as root from the top of a clone: bench/state_figures.sh. It builds in
# build-state-bench (Release), keeps the state files in $LORV_STATE_DIR
# (default /var/tmp, the machine's disk) and measures in a network namespace
# of its own, removed on exit. The table goes to standard output.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
REPS=${LORV_BENCH_REPS:-3}
BUILD=${LORV_STATE_BENCH_BUILD:-$ROOT/build-state-bench}
ENTRIES=1000000

bench_open state_figures root="network namespaces" work=WORK:"${LORV_STATE_DIR:-/var/tmp}/lorv-state-bench.XXXXXX"

say "building (Release) in $BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target lorv lorvctl state_driver >/dev/null
LORV=$BUILD/lorv
LORVCTL=$BUILD/tools/lorvctl
DRIVER=$BUILD/tests/e2e/tools/state_driver

new_netns NS

now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
stats() {  # "median min max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR] }'
}
fmt() { local f=$1 s; shift; read -r -a s <<<"$(stats "$@")"
  # shellcheck disable=SC2059
  printf "$f ($f to $f)" "${s[0]}" "${s[1]}" "${s[2]}"; }
median() { stats "$@" | awk '{ print $1 }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
goal() { awk "BEGIN { print ($1) ? \"met\" : \"MISSED\" }"; }

PID=
start() {  # start LOG [ARGS...]: starts lorv, waits for "lorv ready" and its port
  local log=$1
  shift
  ip netns exec "$NS" "$LORV" "$@" >"$log" 2>&1 &
  PID=$!
  wait_port "$NS" 5341 30 || fail "lorv did not start: $(cat "$log")"
}
stop() { kill -9 "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }

say "writing 1 000 000 addresses"
awk -v n="$ENTRIES" 'BEGIN { srand(20263)
  for (i = 0; i < n; i++) printf "%02X:%02X:%02X:%02X:%02X:%02X\n", 2, int(i / 65536) % 256, int(i / 256) % 256, i % 256, int(rand() * 256), int(rand() * 256) }' \
  >"$WORK/list1m"

# --- 1, 2, 4: load, restart, memory.
L_STATE=() L_PLAIN=() L_RATIO=() READY=() AWK=() M_STATE=() M_PLAIN=() SIZE1M=
for ((rep = 1; rep <= REPS; rep++)); do
  say "load and restart, repetition $rep of $REPS"
  for mode in plain state; do
    args=()
    [ "$mode" = state ] && { rm -f "$WORK/allow.state"; args=(--state="$WORK/allow.state"); }
    start "$WORK/lorv.log" "${args[@]}"
    sleep 0.2
    rss0=$(rss_kb "$PID")
    t0=$(now)
    out=$(ip netns exec "$NS" "$LORVCTL" --port=5341 load "$WORK/list1m")
    t1=$(now)
    [ "$out" = "loaded $ENTRIES entries from $WORK/list1m" ] || fail "unexpected load result: $out"
    rss1=$(rss_kb "$PID")
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    m=$(awk -v a="$rss0" -v b="$rss1" -v n="$ENTRIES" 'BEGIN { printf "%.1f", (b - a) * 1024 / n }')
    if [ "$mode" = state ]; then L_STATE+=("$t") M_STATE+=("$m"); else L_PLAIN+=("$t") M_PLAIN+=("$m"); fi
    stop
  done
  L_RATIO+=("$(div "${L_STATE[-1]}" "${L_PLAIN[-1]}")")
  SIZE1M=$(stat -c %s "$WORK/allow.state")
  # Restart: from the exec to "lorv ready" in its log.
  : >"$WORK/lorv.log"
  t0=$(now)
  ip netns exec "$NS" "$LORV" --state="$WORK/allow.state" >"$WORK/lorv.log" 2>&1 &
  PID=$!
  until grep -q 'lorv ready' "$WORK/lorv.log"; do
    kill -0 "$PID" 2>/dev/null || fail "lorv did not restart: $(cat "$WORK/lorv.log")"
    sleep 0.005
  done
  t1=$(now)
  READY+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
  grep -q "StateJournal: loaded $ENTRIES entries" "$WORK/lorv.log" || fail "restart did not load $ENTRIES entries"
  stop
  t0=$(now)
  awk '{ m[$1] = $2 } END { print length(m) }' "$WORK/list1m" >/dev/null
  t1=$(now)
  AWK+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
done

# --- 3: 10 000 000 changes over 100 000 addresses.
say "10 000 000 changes over 100 000 addresses"
rm -f "$WORK/allow.state"
start "$WORK/lorv.log" --state="$WORK/allow.state"
( max=0; while kill -0 "$PID" 2>/dev/null; do
    s=$(stat -c %s "$WORK/allow.state" 2>/dev/null || echo 0)
    [ "$s" -gt "$max" ] && { max=$s; echo "$max" >"$WORK/maxsize"; }
    sleep 0.05
  done ) &
SAMPLER=$!
on_exit "kill $SAMPLER"
CHURN=$(ip netns exec "$NS" "$DRIVER" churn --shared --conns=4 --ops=2500000 --addrs=100000 --seed=11)
ip netns exec "$NS" "$LORVCTL" list >"$WORK/churn.list"
FINAL=$(stat -c %s "$WORK/allow.state")
sleep 0.1
MAXSIZE=$(cat "$WORK/maxsize")
COMPACTIONS=$(grep -c 'StateJournal: compacted' "$WORK/lorv.log" || true)
stop
kill "$SAMPLER" 2>/dev/null || true
# A fresh snapshot of that list: the header, one line per entry, and a
# checksum line per group of 4096 entries.
# ("# crc " 8 hex digits, a space, the count, a line feed). All entries here
# are of one length, so they form one run of groups.
SNAP=$(awk '$1 != "ok" { n++; b += length($1) + ($2 != "" ? 1 + length($2) : 0) + 1 }
  END { r = n % 4096; printf "%d", 15 + b + int(n / 4096) * 20 + (r > 0 ? 16 + length(r "") : 0) }' \
  "$WORK/churn.list")

# --- 5: a compaction of 1 000 000 entries under a probe.
say "compaction of 1 000 000 entries under a probe"
rm -f "$WORK/allow.state"
start "$WORK/lorv.log" --state="$WORK/allow.state"
# The baseline first, on the fresh file: fewer changes than would start a
# compaction.
QUIET=$(ip netns exec "$NS" "$DRIVER" churn --conns=4 --ops=15000 --addrs=250000 --seed=5 --probe)
ip netns exec "$NS" "$DRIVER" churn --load --conns=4 --ops=250000 >/dev/null
before=$(grep -c 'StateJournal: compacted' "$WORK/lorv.log" || true)
BUSY=$(ip netns exec "$NS" "$DRIVER" churn --conns=4 --ops=500000 --addrs=250000 --seed=6 --probe)
after=$(grep -c 'StateJournal: compacted' "$WORK/lorv.log" || true)
stop
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }

echo "## lorv state file figures"
echo
echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), state files on $(df -P "$WORK" | awk 'NR == 2 { print $1 }')."
echo "Command: bench/state_figures.sh ($REPS repetitions; median (minimum to maximum))."
echo
echo "| Figure | lorv | baseline | ratio | goal |"
echo "|---|---|---|---|---|"
echo "| Load of 1 000 000 entries, s (with --state / without) | $(fmt %.3f "${L_STATE[@]}") | $(fmt %.3f "${L_PLAIN[@]}") | $(fmt %.3f "${L_RATIO[@]}") | <= 2 s and <= 1.5: $(goal "$(median "${L_STATE[@]}") <= 2 && $(median "${L_RATIO[@]}") <= 1.5") |"
echo "| Restart with 1 000 000 entries to \"lorv ready\", s (/ awk into a map) | $(fmt %.3f "${READY[@]}") | $(fmt %.3f "${AWK[@]}") | | <= 2 s: $(goal "$(median "${READY[@]}") <= 2") |"
echo "| State file after 10 000 000 changes over 100 000 addresses, bytes: largest seen / at the end (/ fresh snapshot) | $MAXSIZE / $FINAL | $SNAP | $(div "$MAXSIZE" "$SNAP") / $(div "$FINAL" "$SNAP") | < 3: $(goal "$(div "$MAXSIZE" "$SNAP") < 3") |"
echo "| Memory per entry at 1 000 000 entries, bytes (with --state / without) | $(fmt %.1f "${M_STATE[@]}") | $(fmt %.1f "${M_PLAIN[@]}") | | <= 64: $(goal "$(median "${M_STATE[@]}") <= 64") |"
echo "| Longest wait of one change, ms, while 1 000 000 entries compact ($((after - before)) compactions) / without | $(field probe_max_ms "$BUSY") | $(field probe_max_ms "$QUIET") | | <= 50: $(goal "$(field probe_max_ms "$BUSY") <= 50 && $after > $before") |"
echo
echo "10 000 000 changes: $CHURN; $COMPACTIONS compactions."
echo "State file of 1 000 000 loaded entries (all journal records): $SIZE1M bytes."
echo "Probe with compaction: $BUSY"
echo "Probe without: $QUIET"

#!/usr/bin/env bash
# A gate (lorv with --etcd and its default settings) against a gateway of
# the tests' own that speaks etcd's JSON gateway and misbehaves on demand
# (tests/etcd/fake_gateway, the misbehaviours of tests/etcd/Misbehaviours.cpp),
# each misbehaviour with a fresh gate that first syncs 100 000 keys. Prints:
#   - for a watch that falls silent while the store moves, trickles, or is
#     never confirmed: the seconds from the change (or from the misbehaviour)
#     until the gate abandons the watch and opens another (goal <= 30 s);
#   - for every misbehaviour: the gate's peak resident memory while it lasts,
#     over the idle gate's after its sync, the baseline (goal <= 128 MiB);
#   - for revisions that jump and a compaction loop: the most log lines of
#     one kind in one second (goal <= 1) and the full reads a second after
#     the first ten seconds (goal <= 1).
# The list in force is checked at the end of each run: the keys it synced,
# whatever the gateway sent meanwhile.
#
# Run as root from the top of a clone: bench/etcd_hostile.sh. It builds what
# is missing in $LORV_BENCH_BUILD (default build-release) and runs the gate
# and the gateway on the loopback of a network namespace of its own, removed
# on exit. LORV_HOSTILE_SECONDS (20): how long each misbehaviour lasts;
# LORV_HOSTILE_ONLY: only the misbehaviours whose name holds this text.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
SECS=${LORV_HOSTILE_SECONDS:-20}
KEYS=100000
bench_open etcd_hostile root="a network namespace" needs="tests/etcd/fake_gateway lorv tools/lorvctl" jobs=6 \
  netns=NS work=DIR:/tmp/lorv-etcd-hostile-XXXXXX
P=/lorv/allow/
PORT=5343
echo "command: bench/etcd_hostile.sh (LORV_HOSTILE_SECONDS=$SECS), $(nproc) CPUs shared with other work, load $(cut -d' ' -f1-3 /proc/loadavg)"

GW_PID=0 LORV_PID=0
stop_run() {
  [ "$LORV_PID" -gt 0 ] && kill -TERM "$LORV_PID" 2>/dev/null && wait "$LORV_PID" 2>/dev/null || true
  exec 3>&- || true
  [ "$GW_PID" -gt 0 ] && wait "$GW_PID" 2>/dev/null || true
  GW_PID=0 LORV_PID=0
}
on_exit stop_run
logged() { grep -qF -- "$1" "$DIR/lorv.log" 2>/dev/null; }
kib() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
# The list in force: how many entries, and whether the first key's is one.
entries() { ctl "$NS" $PORT list | awk '$1 ~ /^02:/ { n++; if ($1 == "02:00:00:00:00:00") f = 1 } END { print n + 0 (f ? "" : " (without 02:00:00:00:00:00)") }'; }

# start_run: a sane gateway with KEYS keys and a gate synced from it.
start_run() {
  rm -f "$DIR/port" "$DIR/cmd" "$DIR/lorv.log" "$DIR/gw.out"
  mkfifo "$DIR/cmd"
  ip netns exec "$NS" "$BUILD/tests/etcd/fake_gateway" "$DIR/port" $P $KEYS <"$DIR/cmd" >"$DIR/gw.out" 2>&1 &
  GW_PID=$!
  exec 3>"$DIR/cmd"
  eventually 60 test -s "$DIR/port" || { echo "the gateway did not start" >&2; exit 1; }
  ip netns exec "$NS" "$BUILD/lorv" --port=$PORT --etcd="http://127.0.0.1:$(cat "$DIR/port")" >"$DIR/lorv.log" 2>&1 &
  LORV_PID=$!
  eventually 60 logged "EtcdFollower: synced, $KEYS entries" || { tail "$DIR/lorv.log" >&2; exit 1; }
  sleep 1  # the watch opens after the sync
  echo 5 >"/proc/$LORV_PID/clear_refs"  # the peak from here on
}
lines_at_least() { [ "$(wc -l <"$1")" -ge "$2" ]; }
gw_stats() {
  local n=$(($(wc -l <"$DIR/gw.out") + 1))
  echo stats >&3
  eventually 10 lines_at_least "$DIR/gw.out" "$n"
  tail -1 "$DIR/gw.out"
}
# failed_watches_at_least LINE N: N lines past LINE of the log say a watch failed.
failed_watches_at_least() { [ "$(tail -n +$(($1 + 1)) "$DIR/lorv.log" | grep -c 'the watch failed')" -ge "$2" ]; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

printf '%-40s %12s %12s %12s %s\n' "misbehaviour" "idle KiB" "peak KiB" "over idle" "figure"
mapfile -t NAMES < <(printf '%s\n' \
  "old events" "endless pages" "a count of 10^12" "a 100 MiB answer" "a 100 MiB watch event" \
  "a watch that trickles" "a watch that never confirms" "a watch silent while the store moves" \
  "revisions that jump" "a compaction loop" "etcd's texts with control characters")
worst_over=0
for name in "${NAMES[@]}"; do
  case "$name" in *"${LORV_HOSTILE_ONLY:-}"*) ;; *) continue ;; esac
  start_run
  idle=$(kib "$LORV_PID" VmRSS)
  before=$(grep -c "" "$DIR/lorv.log")
  t0=$(now)
  echo "$name" >&3
  figure=""
  case "$name" in
    "a watch silent while the store moves" | "a watch that trickles" | "a watch that never confirms")
      [ "$name" = "a watch that never confirms" ] || echo "put ${P}02:AA:00:00:00:01 late" >&3
      # The watch open at the misbehaviour's start is ended by it; the next
      # one is the one to notice.
      eventually 60 failed_watches_at_least "$before" 2 ||
        { tail "$DIR/lorv.log" >&2; echo "$name: never noticed" >&2; exit 1; }
      figure="noticed and reopened in $(since "$t0") s (goal <= 30 s)"
      sleep 2
      ;;
    "revisions that jump" | "a compaction loop")
      sleep 10
      r10=$(gw_stats | awk '{ print $4 }')
      sleep $((SECS - 10))
      r20=$(gw_stats | awk '{ print $4 }')
      busiest=$(tail -n +$((before + 1)) "$DIR/lorv.log" |
        awk '{ t = $3; sub(/^.*lorv\[[0-9]+\]: /, ""); split($0, w, " "); n[t " " w[1] " " w[2] " " w[3] " " w[4]]++ }
             END { m = 0; for (k in n) if (n[k] > m) m = n[k]; print m }')
      figure="busiest second: $busiest line(s) of one kind (goal <= 1); full reads $(awk -v a="$r10" -v b="$r20" -v s=$((SECS - 10)) 'BEGIN { printf "%.2f", (b - a) / s }')/s after 10 s (goal <= 1)"
      ;;
    *)
      sleep "$SECS"
      ;;
  esac
  kill -0 "$LORV_PID" || { echo "$name: lorv is gone" >&2; exit 1; }
  peak=$(kib "$LORV_PID" VmHWM)
  [ "$(entries)" = "$KEYS" ] || figure="$figure; LIST CHANGED: $(entries) entries"
  over=$((peak > idle ? peak - idle : 0))
  [ "$over" -gt "$worst_over" ] && worst_over=$over
  printf '%-40s %12s %12s %9s KiB %s\n' "$name" "$idle" "$peak" "$over" "$figure"
  stop_run
done
printf 'worst peak over the idle gate: %d KiB = %.1f MiB (goal <= 128 MiB)\n' "$worst_over" "$(awk -v k="$worst_over" 'BEGIN { print k / 1024 }')"

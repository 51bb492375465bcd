#!/usr/bin/env bash
# The watchdog under a storm: lorv runs with a NOTIFY_SOCKET this script
# reads and a watchdog interval, while several bootp_flood senders keep its
# kernel queue full; every WATCHDOG=1 is stamped as it arrives. Prints the
# largest gap between two WATCHDOG=1 during the flood against half the
# watchdog interval (systemd aborts lorv after a whole interval without
# one), with the requests queued meanwhile. Goal: max_gap_ms <= limit_ms.
#
# Run as root: bench/watchdog_gaps.sh. Environment: LORV_BUILD_DIR (the
# build, default build), LORV_WATCHDOG_SEC (default 20, the unit's
# WatchdogSec=), LORV_FLOOD_SECONDS (default 60), LORV_FLOOD_SENDERS
# (default 6). One line on standard output, progress on standard error.
# Exit status 1 when the goal is missed or lorv did not survive the flood.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export LORV_BUILD_DIR=${LORV_BUILD_DIR:-$here/../build}
# shellcheck source=tests/e2e/lib.sh
source "$here/../tests/e2e/lib.sh"
lorv_test_open root built=lorv built=tests/e2e/tools/notify_listen built=bench/bootp_flood built=bench/line_stamp \
  work=work:/tmp/lorv-watchdog.XXXXXX netns=NS

WATCHDOG_SEC=${LORV_WATCHDOG_SEC:-20}
SECONDS_OF_FLOOD=${LORV_FLOOD_SECONDS:-60}
SENDERS=${LORV_FLOOD_SENDERS:-6}
LORV=$(lorv_bin)
TOOLS=$LORV_BUILD_DIR/tests/e2e/tools
FLOOD=$LORV_BUILD_DIR/bench/bootp_flood
STAMP=$LORV_BUILD_DIR/bench/line_stamp
say() { printf '[watchdog-gaps] %s\n' "$*" >&2; }

ip netns exec "$NS" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"
# The listener prints each assignment; line_stamp puts its arrival time first.
"$TOOLS/notify_listen" "$work/notify" > >(exec "$STAMP" >"$work/notify.out" 2>/dev/null) 2>"$work/notify.err" &
on_exit "kill -9 $!"
eventually 5 test -S "$work/notify" || fail "the notify listener did not start"
ip netns exec "$NS" env NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=$((WATCHDOG_SEC * 1000000)) \
  "$LORV" --pid="$work/lorv.pid" </dev/null >"$work/lorv.log" 2>&1 &
lorv_pid=$!
on_exit "kill -9 $lorv_pid"
eventually 10 grep -q " READY=1$" "$work/notify.out" || fail "no READY=1: $(cat "$work/lorv.log")"

queued() { # requests the kernel has queued in the namespace so far
  ip netns exec "$NS" awk '$1 == 0 { print $8 }' /proc/net/netfilter/nfnetlink_queue
}
say "$SENDERS senders for $SECONDS_OF_FLOOD s, WatchdogSec=$WATCHDOG_SEC"
before=$(queued)
start=$("$STAMP" --now)
pids=()
for ((i = 0; i < SENDERS; i++)); do
  ip netns exec "$NS" "$FLOOD" --duration="$SECONDS_OF_FLOOD" --seed=$((i + 1)) >"$work/flood.$i" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || fail "a sender failed: $(cat "$work"/flood.*)"; done
end=$("$STAMP" --now)
requests=$(($(queued) - before))
# The pet just before the flood and the one just after close its gaps.
sleep "$((WATCHDOG_SEC / 4 + 1))"
kill -0 "$lorv_pid" 2>/dev/null || fail "lorv did not survive the flood: $(tail -5 "$work/lorv.log")"
alive=yes
grep -q "no progress of the" "$work/lorv.log" && alive=no

awk -v start="$start" -v end="$end" -v limit=$((WATCHDOG_SEC * 500)) -v secs="$SECONDS_OF_FLOOD" \
  -v senders="$SENDERS" -v wd="$WATCHDOG_SEC" -v requests="$requests" -v alive="$alive" '
  $2 == "WATCHDOG=1" {
    t = $1
    if (t <= start) { last = t; next }
    if (last == "") last = start
    if (t - last > gap) gap = t - last
    if (t > end) { closed = 1; exit }
    last = t; pets++
  }
  END {
    if (!closed && end - last > gap) gap = end - last
    gap_ms = int(gap / 1000000)
    printf "watchdog_sec=%d flood_seconds=%d senders=%d requests=%d per_second=%d pets=%d max_gap_ms=%d limit_ms=%d stall_reported=%s goal=%s\n",
      wd, secs, senders, requests, requests / secs, pets, gap_ms, limit, alive == "yes" ? "no" : "yes",
      gap_ms <= limit && alive == "yes" ? "met" : "missed"
    exit !(gap_ms <= limit && alive == "yes")
  }' "$work/notify.out"

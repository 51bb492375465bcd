#!/usr/bin/env bash
# The watchdog tells busy from stuck. Under a flood longer than the watchdog
# interval (several bootp_flood senders keeping the queue full) WATCHDOG=1
# still comes at least every half interval. A loop frozen on purpose (one
# thread stopped with ptrace, the rest of lorv running) gets no WATCHDOG=1
# a few seconds into the stall, one line naming it, and a run that ends in
# order with exit status 1 once the loop can be stopped.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tests/e2e/tools/notify_listen built=tests/e2e/tools/thread_freeze \
  work=work:/tmp/lorv-watchdog.XXXXXX

LORV=$(lorv_bin)
TOOLS=$LORV_BUILD_DIR/tests/e2e/tools

# --- A flood of 10 s with WatchdogSec=4s ---------------------------------------
LORV_WATCHDOG_SEC=4 LORV_FLOOD_SECONDS=10 LORV_FLOOD_SENDERS=6 "$LORV_SOURCE_DIR/bench/watchdog_gaps.sh" \
  >"$work/gaps.out" 2>&1 || fail "the watchdog went unpetted under a flood: $(cat "$work/gaps.out")"
out=$(grep "goal=met" "$work/gaps.out") || fail "no figures: $(cat "$work/gaps.out")"
pass "WATCHDOG=1 at least every 2 s through 10 s of flood: $out"

# --- A frozen loop stops lorv ----------------------------------------------------
# frozen_run THREAD LOOP_TEXT ARG...: lorv ARG... with WatchdogSec=4s; THREAD
# frozen for 10 s once it has been petted.
frozen_run() {
  local thread=$1 loop_text=$2 run=$3
  shift 3
  local ns notify=$work/notify.$run log=$work/lorv.$run.log
  new_netns ns
  "$TOOLS/notify_listen" "$notify" >"$notify.out" &
  on_exit "kill -9 $!"
  eventually 5 test -S "$notify" || fail "the notify listener did not start"
  ip netns exec "$ns" env NOTIFY_SOCKET="$notify" WATCHDOG_USEC=4000000 "$LORV" --pid="$work/$run.pid" "$@" \
    </dev/null >"$log" 2>&1 &
  local pid=$!
  on_exit "kill -9 $pid"
  pets() { grep -cx WATCHDOG=1 "$notify.out" || true; }
  more_pets_than() { [ "$(pets)" -gt "$1" ]; }
  eventually 10 more_pets_than 2 || fail "lorv was not petted before the freeze: $(cat "$log")"
  local tid
  tid=$(grep -lx "$thread" /proc/"$pid"/task/*/comm | head -1 | cut -d/ -f5)
  [ -n "$tid" ] || fail "no thread named $thread"
  "$TOOLS/thread_freeze" "$tid" 10 >"$work/freeze.$run" &
  local freezer=$!
  eventually 5 grep -q frozen "$work/freeze.$run" || fail "cannot freeze $thread"
  local at_freeze
  at_freeze=$(pets)
  eventually 9 grep -q "ServiceNotifier: no progress of the $loop_text for [0-9]* ms; stopping" "$log" ||
    fail "a frozen $loop_text went unnoticed: $(cat "$log")"
  local at_stall
  at_stall=$(pets)
  # An idle loop comes round every two seconds: three seconds without
  # progress end the petting, long before the stall limit of six.
  [ $((at_stall - at_freeze)) -le 4 ] || fail "petted $((at_stall - at_freeze)) times into the stall of the $loop_text"
  exited() { [ ! -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }
  eventually 15 exited "$pid" || fail "lorv still runs after a stuck $loop_text was reported"
  local rc=0
  wait "$pid" || rc=$?
  wait "$freezer" || true
  [ "$rc" = 1 ] || fail "lorv ended with $rc after a stuck $loop_text: $(cat "$log")"
  [ "$(pets)" = "$at_stall" ] || fail "WATCHDOG=1 after the stall of the $loop_text was reported"
  grep -q "Some service has stopped. Exiting..." "$log" || fail "no orderly stop: $(cat "$log")"
  eventually 5 grep -qx STOPPING=1 "$notify.out" || fail "no STOPPING=1 after the stall"
  [ ! -e "$work/$run.pid" ] || fail "the pid file outlived the run"
  pass "a frozen $loop_text: $((at_stall - at_freeze)) WATCHDOG=1 into the stall, then one line, none after, exit 1 in order"
}
frozen_run lorv-packets "packet loop" packets
frozen_run lorv-journal "journal writer" journal --state="$work/j.state"

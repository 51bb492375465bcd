#!/usr/bin/env bash
# A connection that leaves its reply unread for 60 seconds is closed, logged
# once; a connection that reads its replies may sit idle past that and is
# still served. Takes a little over a minute.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl work=work:/tmp/lorv-stall.XXXXXX netns=NS

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
PORT=5341

ip netns exec "$NS" "$LORV" </dev/null >"$work/lorv.log" 2>&1 &
lorv_pid=$!
on_exit "kill -9 $lorv_pid"
wait_port "$NS" $PORT 10 || { cat "$work/lorv.log" >&2; fail "lorv does not accept on port $PORT"; }
# A listing of about 25 MB: more than the socket buffers of both ends hold.
awk 'BEGIN { for (i = 0; i < 1000000; i++) printf "02:00:%02x:%02x:%02x:%02x\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, 7 }' \
  >"$work/list"
ip netns exec "$NS" "$LORVCTL" --port=$PORT load "$work/list" >/dev/null || fail "load failed"

got=$(ip netns exec "$NS" bash -c '
  exec 3<>/dev/tcp/127.0.0.1/$1 4<>/dev/tcp/127.0.0.1/$1
  printf "ping\n" >&4
  IFS= read -r -t 5 reply <&4 && echo "idle one first: $reply"
  start=$(date +%s)
  printf "list\n" >&3
  for ((i = 0; i < 1000; i++)); do
    grep -q "reply not read for 60 seconds" "$2" && break
    sleep 0.1
  done
  took=$(($(date +%s) - start))
  [ $took -ge 60 ] && [ $took -le 80 ] && echo "closed after 60 to 80 s"
  # What the kernel still holds of the listing, then the end of the stream.
  timeout 30 cat <&3 >/dev/null && echo "stalled one: end of stream"
  printf "ping\n" >&4
  IFS= read -r -t 5 reply <&4 && echo "idle one after $took s: $reply"
' _ $PORT "$work/lorv.log")
want="idle one first: ok
closed after 60 to 80 s
stalled one: end of stream"
[ "${got%$'\n'idle one after*}" = "$want" ] && [[ $got == *$'\n'"idle one after "*" s: ok" ]] ||
  fail "got: $got"
pass "an unread reply is closed after 60 s; the idle connection that read its replies is still served"
[ "$(grep -c 'Client connection closed: reply not read for 60 seconds' "$work/lorv.log")" = 1 ] ||
  fail "the close is not logged exactly once: $(grep -c 'reply not read' "$work/lorv.log")"
pass "and the close is logged once"

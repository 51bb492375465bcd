#!/usr/bin/env bash
# What a hostile local peer can and cannot do to the control port: reach it
# on any address but 127.0.0.1, get its text run as a format or mangled in
# the reply and the log, drive commands from a web page through a browser
# (an HTTP request to 127.0.0.1), or keep the daemon from shutting down
# cleanly by loading it when SIGTERM arrives.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=bench/bootp_flood built=tests/soak/soak_driver \
  work=work:/tmp/lorv-sec.XXXXXX netns=NS

LORV=$(lorv_bin)
FLOOD=$LORV_BUILD_DIR/bench/bootp_flood
DRIVER=$LORV_BUILD_DIR/tests/soak/soak_driver
PORT=5341

inns() { ip netns exec "$NS" "$@"; }
# A second address in the namespace besides loopback, so that "any other
# address" includes one of a real interface (a veth pair: this kernel has
# no dummy devices).
inns ip link add sec0 type veth peer name sec1
inns ip addr add 10.231.0.1/24 dev sec0
inns ip link set sec0 up
inns ip link set sec1 up

lorv_pid=""
start_lorv() {
  ip netns exec "$NS" "$LORV" --debug --port=$PORT --pid="$work/lorv.pid" </dev/null >"$work/lorv.log" 2>&1 &
  lorv_pid=$!
  on_exit "kill -9 $lorv_pid"
  wait_port "$NS" $PORT 10 || { cat "$work/lorv.log" >&2; fail "lorv does not accept on port $PORT"; }
}
alive() { kill -0 "$lorv_pid" 2>/dev/null; }
show_logs() { echo "--- lorv log (last 20 lines)" >&2; tail -n 20 "$work/lorv.log" >&2; }

# exchange BYTES: sends BYTES on a fresh connection, then reads until the
# daemon closes or is quiet for a second; the reply is left in $work/reply
# and the fate of the connection in $work/end ("closed" or "open").
exchange() {
  inns bash -c '
    exec 3<>/dev/tcp/127.0.0.1/$1 || exit 2
    printf "%s" "$2" >&3
    : >"$3/reply"
    while :; do
      IFS= read -r -t 1 line <&3
      rc=$?
      [ $rc -eq 0 ] || break
      printf "%s\n" "$line" >>"$3/reply"
    done
    # A time-out (status above 128) leaves the connection open.
    if [ $rc -gt 128 ]; then echo open; else echo closed; fi >"$3/end"
  ' _ $PORT "$1" "$work"
}

start_lorv

# --- Only 127.0.0.1 is served --------------------------------------------------
refused() { # refused ADDR: a connection to ADDR:PORT is refused
  ! inns bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" $PORT 2>/dev/null
}
check "the control port listens on 127.0.0.1 only" \
  test "$(inns ss -Htln "sport = :$PORT" | awk '{ print $4 }')" = "127.0.0.1:$PORT"
check "a connection to 127.0.0.2 (loopback, not 127.0.0.1) is refused" refused 127.0.0.2
check "a connection to the interface address 10.231.0.1 is refused" refused 10.231.0.1
check "a connection to the IPv6 loopback ::1 is refused" refused ::1
check "127.0.0.1 is served" test "$(ctl "$NS" $PORT ping)" = ok

# --- Client text is data, never a format ---------------------------------------
fmt='allow %s%n%x%p%%'
exchange "$fmt"$'\n'
want="error in command '$fmt': ascii hardware address contains invalid characters"
check "printf conversions come back verbatim in the error line" test "$(cat "$work/reply")" = "$want"
check "and are logged verbatim" eventually 5 grep -qF -- "$want" "$work/lorv.log"

# Every control byte but the line feed (and NUL, which ends the C text the
# error line is made from), then DEL and 0xFF; the white-space bytes among
# them are inside the line, so trimming leaves them alone.
ctrl=""
for b in $(seq 1 31) 127 255; do
  [ "$b" -eq 10 ] && continue
  ctrl+=$(printf "\\x$(printf %02x "$b")")
done
ctrl="x${ctrl}"
exchange "$ctrl"$'\n'
want="error in command '$ctrl': syntax error"
check "control bytes, DEL and 0xFF come back verbatim in the error line" \
  test "$(cat "$work/reply")" = "$want"
check "and are logged verbatim" eventually 5 grep -qF -- "$want" "$work/lorv.log"
check "the daemon still runs and answers" test "$(ctl "$NS" $PORT ping)" = ok

# --- An HTTP request ends the connection before any line of it runs -------------
before=$(grep -c 'HTTP' "$work/lorv.log" || true)
exchange $'POST /x HTTP/1.1\r\nHost: 127.0.0.1:5341\r\nContent-Type: text/plain\r\n\r\nallow 02:77:00:00:00:01\nclear\n'
check "an HTTP request line gets no reply" test ! -s "$work/reply"
check "and the daemon closes the connection" test "$(cat "$work/end")" = closed
check "nothing after it ran: the body's allow did not list anything" test "$(ctl "$NS" $PORT list)" = ok
http_logged_once() { test $(($(grep -c 'HTTP' "$work/lorv.log") - before)) -eq 1; }
check "the closing is logged once" eventually 5 http_logged_once
ctl "$NS" $PORT "allow 02:77:00:00:00:02" >/dev/null
exchange $'ping\nHost: 127.0.0.1:5341\r\nclear\n'
check "a header line after a command: the command is answered, then the connection ends" \
  test "$(cat "$work/reply") $(cat "$work/end")" = "ok closed"
check "and the clear after the header line did not run" \
  test "$(ctl "$NS" $PORT list | head -n 1)" = "02:77:00:00:00:02 "

# --- SIGTERM under full load ---------------------------------------------------
inns iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 || fail "cannot add the NFQUEUE rule"
for ((i = 0; i < 64; i++)); do printf '02:78:00:00:00:%02x\n' "$i"; done >"$work/pool"
ip netns exec "$NS" "$FLOOD" --duration=60 --rate=5000 --file="$work/pool" --listed=0.5 >/dev/null 2>&1 &
flood_pid=$!
on_exit "kill $flood_pid"
# Without the descriptor exhaustion rounds: the daemon's limit here is
# whatever the test runs with, and the soak covers running out of them.
ip netns exec "$NS" "$DRIVER" --pool="$work/pool" --port=$PORT --seconds=60 --connections=100 \
  --think-ms=0 --no-exhaust >/dev/null 2>&1 &
driver_pid=$!
on_exit "kill $driver_pid"
sleep 3
check "the daemon runs under the load" alive
busy=$(awk '/^Threads:/ { print $2 }' /proc/$lorv_pid/status)
kill -TERM "$lorv_pid"
start=$(date +%s%N)
while alive && [ $(($(date +%s%N) - start)) -lt 10000000000 ]; do sleep 0.02; done
took_ms=$((($(date +%s%N) - start) / 1000000))
rc=0
alive || wait "$lorv_pid" || rc=$?
check "SIGTERM with $busy threads busy ends the daemon within 3 s (took ${took_ms} ms)" test "$took_ms" -le 3000
check "with exit status 0 (was $rc)" test "$rc" -eq 0
check "and the pid file removed" test ! -e "$work/lorv.pid"

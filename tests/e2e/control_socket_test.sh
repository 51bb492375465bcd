#!/usr/bin/env bash
# Who may change the list: the control socket (root, or its group) and a
# read-only TCP port that no local user can use to change anything; the
# socket file's life (stale, in use, too long, removed at exit); room for a
# newcomer when the TCP port is full; over-long HTTP lines that hide a
# command past the line length.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl needs=setpriv work=work:/tmp/lorv-ctlsock.XXXXXX

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
PORT=5341
# A group number of its own: members of it may open the socket.
GID=65533

# The unprivileged user must be able to reach the socket files.
chmod 0755 "$work"

# start_lorv NS LOG ARG...: the daemon in NS, its pid in $lorv_pid.
start_lorv() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$LORV" "$@" </dev/null >"$log" 2>&1 &
  lorv_pid=$!
  on_exit "kill -9 $lorv_pid"
}
# nobody NS [GROUP] CMD...: runs CMD in NS as user 65534, in no group but
# GROUP when it is a number.
nobody() {
  local ns=$1 groups=(--clear-groups)
  shift
  if [[ $1 =~ ^[0-9]+$ ]]; then groups=(--groups="$1"); shift; fi
  ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 "${groups[@]}" "$@"
}
# tcp_lines: sends the lines given on standard input on one TCP connection
# and prints every reply line until the daemon is quiet for a second.
tcp_lines='exec 3<>/dev/tcp/127.0.0.1/'$PORT' || exit 2
  cat >&3
  while IFS= read -r -t 1 line <&3; do printf "%s\n" "$line"; done'

# --- A read-only port and a socket with a group ---------------------------------
new_netns NS
ro_sock=$work/ro.sock
start_lorv "$NS" "$work/ro.log" --debug --socket="$ro_sock" --socket-group=$GID --port-readonly
ro_pid=$lorv_pid
wait_port "$NS" $PORT 10 || { cat "$work/ro.log" >&2; fail "lorv does not accept on port $PORT"; }
check "the socket is mode 0660, owned by root and group $GID" \
  test "$(stat -c '%a %u %g %F' "$ro_sock")" = "660 0 $GID socket"

check "root changes the list over the socket" \
  test "$(ip netns exec "$NS" "$LORVCTL" --socket="$ro_sock" allow 02:10:00:00:00:01 kept; echo "rc $?")" = "rc 0"

want_refused() { printf "error in command '%s': not permitted on the TCP port (use the control socket)\n" "$@"; }
got=$(printf 'clear\nallow 02:10:00:00:00:02\ndeny 02:10:00:00:00:01\ndebug off\ndebug on\ndebug x\nnosuch\n' |
  nobody "$NS" bash -c "$tcp_lines")
check "every changing command on the TCP port gets the one error line" \
  test "$got" = "$(want_refused clear 'allow 02:10:00:00:00:02' 'deny 02:10:00:00:00:01' 'debug off' \
    'debug on' 'debug x' nosuch)"
got=$(printf 'ping\nlist\nstats 6\ndebug\nhelp\n?\n' | nobody "$NS" bash -c "$tcp_lines")
check "read-only commands are served on the TCP port" \
  test "$(grep -cx ok <<<"$got") $(grep -c '^02:10:00:00:00:01 *kept$' <<<"$got") $(grep -cx 'Debug mode is on' <<<"$got") $(grep -c 'Valid commands are:' <<<"$got")" = "6 1 1 2"
check "and nothing changed: the list and the debug switch are as they were" \
  test "$(ip netns exec "$NS" "$LORVCTL" --socket="$ro_sock" dump) $(ip netns exec "$NS" "$LORVCTL" --socket="$ro_sock" debug)" = "02:10:00:00:00:01 kept Debug mode is on"

nobody "$NS" "$LORVCTL" --socket="$ro_sock" clear >"$work/out" 2>&1 && fail "a user outside the group opened the socket"
check "a user outside the group cannot open the socket" \
  grep -qx "lorvctl: cannot reach lorv at $ro_sock: Permission denied" "$work/out"
check "a member of group $GID changes the list over the socket" \
  nobody "$NS" $GID "$LORVCTL" --socket="$ro_sock" allow 02:10:00:00:00:03
peer_logged() { grep -A1 'Client connection opened' "$work/ro.log" | grep -qE 'Client peer uid 65534 pid [0-9]+$'; }
check "the peer's uid is logged on its own line after the connection is opened" eventually 5 peer_logged
printf '02:10:00:00:00:04 t4\n# comment\n02:10:00:00:00:05\n' >"$work/load.list"
check "lorvctl load works over the socket" \
  test "$(ip netns exec "$NS" "$LORVCTL" --socket="$ro_sock" load "$work/load.list")" = "loaded 2 entries from $work/load.list"
ip netns exec "$NS" "$LORVCTL" --port=$PORT load "$work/load.list" >"$work/out" 2>&1 && fail "load over the read-only port succeeded"
check "and is refused line by line over the read-only port" \
  grep -qF "$work/load.list:1: error in command 'allow 02:10:00:00:00:04 t4': not permitted on the TCP port" "$work/out"

# --- Room for the operator ------------------------------------------------------
# 256 connections that each got their answer, then three more: each is
# answered, the first in the place of the connection idle longest, which is
# closed; the socket answers meanwhile.
got=$(ip netns exec "$NS" bash -c '
  trap "" PIPE
  fds=()
  for ((i = 0; i < 256; i++)); do
    exec {fd}<>/dev/tcp/127.0.0.1/'$PORT' || { echo "connect $i failed"; exit 1; }
    printf "ping\n" >&$fd
    IFS= read -r -t 5 reply <&$fd && [ "$reply" = ok ] || { echo "no answer on $i"; exit 1; }
    fds+=("$fd")
  done
  for ((i = 0; i < 3; i++)); do
    exec {extra}<>/dev/tcp/127.0.0.1/'$PORT'
    printf "ping\n" >&$extra 2>/dev/null || true
    IFS= read -r -t 5 reply <&$extra && echo "extra $i: $reply"
    exec {extra}>&-
  done
  rc=0
  IFS= read -r -t 5 reply <&${fds[0]} || rc=$?
  [ $rc -eq 1 ] && echo "the first held one is closed"
  [ $rc -eq 0 ] && echo "the first held one got: $reply"
  # At most three were closed, the oldest first.
  rc=0
  IFS= read -r -t 0.2 reply <&${fds[255]} || rc=$?
  [ $rc -gt 128 ] && echo "the last one stays open"
  "$1" --socket="$2" ping && echo "socket answers"
' _ "$LORVCTL" "$ro_sock")
check "with 256 TCP connections held a newcomer takes the place of the one idle longest; the socket answers" \
  test "$got" = $'extra 0: ok\nextra 1: ok\nextra 2: ok\nthe first held one is closed\nthe last one stays open\nsocket answers'
check "the eviction is logged" \
  eventually 5 grep -q 'SocketServer closed the TCP control connection idle longest: 256 are open' "$work/ro.log"

# --- The socket file's life ------------------------------------------------------
new_netns NS2
start_lorv "$NS2" "$work/second.log" --socket="$ro_sock"
rc=0
wait "$lorv_pid" || rc=$?
check "a second daemon on a socket a running lorv answers on exits 1" test "$rc" = 1
check "with a clear line" grep -qF "Control socket '$ro_sock' is in use: a running lorv answers on it" "$work/second.log"
check "and the first one's socket still works" ip netns exec "$NS" "$LORVCTL" --socket="$ro_sock" ping

kill -9 "$ro_pid"
wait "$ro_pid" 2>/dev/null || true
check "a killed daemon leaves its socket file behind" test -S "$ro_sock"
start_lorv "$NS2" "$work/stale.log" --socket="$ro_sock"
for ((i = 0; i < 50; i++)); do ip netns exec "$NS2" "$LORVCTL" --socket="$ro_sock" ping 2>/dev/null && break; sleep 0.1; done
check "a stale socket file is replaced: the new daemon answers on it" \
  ip netns exec "$NS2" "$LORVCTL" --socket="$ro_sock" ping
check "and logs the replacement" grep -qF "Removed stale control socket '$ro_sock'" "$work/stale.log"
check "without --socket-group the socket is root's alone, mode 0600" \
  test "$(stat -c '%a %u %g' "$ro_sock")" = "600 0 0"
nobody "$NS2" $GID "$LORVCTL" --socket="$ro_sock" ping >/dev/null 2>&1 && fail "user 65534 opened a mode 0600 socket"
pass "which user 65534 cannot open, whatever its groups"
kill -TERM "$lorv_pid"
rc=0
wait "$lorv_pid" || rc=$?
check "after SIGTERM the daemon exits 0 and its socket file is gone" test "$rc $(test -e "$ro_sock" && echo left)" = "0 "

long=$work/$(printf 'd%.0s' $(seq 1 120)).sock
: >"$work/plain"
while read -r path want; do
  start_lorv "$NS2" "$work/bad.log" --socket="$path"
  rc=0
  wait "$lorv_pid" || rc=$?
  check "--socket=${path:0:40}... exits 1 with '$want'" test "$rc $(grep -cF "$want" "$work/bad.log")" = "1 1"
done <<EOF
$long Control socket path '$long' is too long (at most 107 bytes)
$work/plain Control socket path '$work/plain' exists and is not a socket
$work/none/x.sock Cannot create control socket '$work/none/x.sock': Socket::bindUnix(): No such file or directory
EOF
check "a path that is not a socket is left alone" test -f "$work/plain"
start_lorv "$NS2" "$work/bad.log" --socket="$work/g.sock" --socket-group=no-such-group-here
rc=0
wait "$lorv_pid" || rc=$?
check "an unknown group exits 1 with a clear line" \
  test "$rc $(cat "$work/bad.log")" = "1 Unknown socket group given (no-such-group-here)."

# --- Over-long HTTP lines ------------------------------------------------------
# A writable port, so that a command slipping through would show.
new_netns NS3
start_lorv "$NS3" "$work/http.log" --debug
wait_port "$NS3" $PORT 10 || { cat "$work/http.log" >&2; fail "lorv does not accept on port $PORT"; }
ctl "$NS3" $PORT "allow 02:20:00:00:00:01" >/dev/null
# send BYTES: the replies on a fresh connection and whether it was closed.
send() {
  ip netns exec "$NS3" bash -c '
    exec 3<>/dev/tcp/127.0.0.1/$1 || exit 2
    # The daemon may close while the rest of the bytes are still going out.
    trap "" PIPE
    printf "%s" "$2" >&3 2>/dev/null
    while :; do IFS= read -r -t 1 line <&3; rc=$?; [ $rc -eq 0 ] || break; printf "%s|" "$line"; done
    if [ $rc -gt 128 ]; then echo open; else echo closed; fi
  ' _ $PORT "$1"
}
# "clear HTTP/1.1" starting at every byte from 16 before the cut at 1024
# bytes to 16 after it (at 1024 it is the reproduction: "GET /", 1019 bytes
# of padding, "clear HTTP/1.1"). Up to 1008 the whole line fits and is no
# request line (four words): it is refused as a command, and the header
# after it ends the connection. Past that only the head is judged.
for ((at = 1008; at <= 1040; at++)); do
  pad=$(printf 'a%.0s' $(seq 1 $((at - 6))))
  got=$(send "GET /${pad} clear HTTP/1.1"$'\r\n'"Host: x"$'\r\n\r\n')
  want=closed
  [ $at -le 1008 ] && want="error in command 'GET /${pad} clear HTTP/1.1': syntax error|closed"
  [ "$got" = "$want" ] || fail "GET with 'clear' at byte $at: '$got'"
done
pass "a GET with 'clear HTTP/1.1' at every byte around the cut runs nothing and is closed"
got=$(send "X-Pad: $(printf 'b%.0s' $(seq 1 1100))"$'\r\n'"clear"$'\n'"ping"$'\n')
check "a header line past 1024 bytes ends the connection before the next line runs" test "$got" = closed
check "nothing of them ran: the entry is still listed" test "$(ctl "$NS3" $PORT list)" = $'02:20:00:00:00:01 \nok'
check "each closing is logged" \
  test "$(grep -c 'Client connection closed: HTTP request line received' "$work/http.log")" -ge 34
got=$(send "allow 02:20:00:00:00:09 $(printf 'c%.0s' $(seq 1 1100))"$'\n'"ping"$'\n')
check "an over-long command line still has its tail read as a line of its own" \
  test "$got" = "error in command '$(printf 'c%.0s' $(seq 1 100))': syntax error|ok|open"

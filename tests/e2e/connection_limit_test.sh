#!/usr/bin/env bash
# A hostile local user (uid 65534) holding or cycling control connections:
# it must neither lock others out of the TCP port nor out of the control
# socket, where root keeps places of its own, nor flood the log, and a
# connection in the middle of a listing keeps its place. The daemon runs with
# the descriptor limit of the packaged unit and without debug mode, whose
# log writes every line.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl built=tests/e2e/tools/conn_hold needs=setpriv \
  work=work:/tmp/lorv-limit.XXXXXX

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
HOLD=$LORV_BUILD_DIR/tests/e2e/tools/conn_hold
PORT=5341
GID=65533  # members may open the control socket
NOFILE=1024

chmod 0755 "$work"
sock=$work/lorv.sock
log=$work/lorv.log

new_netns NS
inns() { ip netns exec "$NS" "$@"; }
# nobody CMD...: CMD as uid 65534, a member of the socket's group.
nobody() { inns setpriv --reuid=65534 --regid=65534 --groups=$GID "$@"; }
nobody_tcp() { inns setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
show_logs() { echo "--- lorv log (last 20 lines)" >&2; tail -n 20 "$log" >&2; }

ip netns exec "$NS" prlimit --nofile=$NOFILE:$NOFILE "$LORV" --port=$PORT --socket="$sock" --socket-group=$GID </dev/null >"$log" 2>&1 &
lorv_pid=$!
on_exit "kill -9 $lorv_pid"
wait_port "$NS" $PORT 10 || { cat "$log" >&2; fail "lorv does not accept on port $PORT"; }
eventually 10 test -S "$sock" || fail "no control socket"
alive() { kill -0 "$lorv_pid" 2>/dev/null; }
fds() { ls /proc/$lorv_pid/fd | wc -l; }

# holder_start NAME RUNNER... : runs conn_hold through RUNNER until
# holder_end NAME; its output is in $work/NAME.out.
holder_start() {
  local name=$1 fd
  shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  on_exit "kill -9 $!"
  printf -v "${name}_pid" %s $!
  exec {fd}>"$work/$name.in"
  printf -v "${name}_fd" %s "$fd"
}
holder_end() {
  local pid=${1}_pid fd=${1}_fd
  eval "exec ${!fd}>&-"
  wait "${!pid}" || true
}
held() { grep -q "^held $2\$" "$work/$1.out"; }  # held NAME N
field() { sed -n "s/^$2 //p" "$work/$1.out"; }   # field NAME WORD
closings() { grep -c 'SocketServer closed' "$log" || true; }

# --- 256 idle TCP connections of one user ------------------------------------------
holder_start tcp nobody_tcp "$HOLD" --port=$PORT --count=256
check "uid 65534 holds 256 answered TCP connections" eventually 60 held tcp 256
check "a new TCP client still runs ping" test "$(ctl "$NS" $PORT ping)" = ok
check "and stats" test "$(ctl "$NS" $PORT stats | tail -n 1)" = ok
check "and lorvctl too" inns timeout 10 "$LORVCTL" --port=$PORT ping
check "root runs stats on the socket" eval 'inns timeout 10 "$LORVCTL" --socket="$sock" stats >/dev/null'
holder_end tcp
# A newcomer that finds a place left by an earlier one that has gone needs
# to close nobody.
open=$(field tcp open)
check "newcomers took the places of $((256 - open)) held connections (one to three)" test "$open" -ge 253 -a "$open" -le 255
check "which is logged" grep -q 'SocketServer closed the TCP control connection idle longest: 256 are open' "$log"

# --- A cycling connector beside 255 held ones --------------------------------------
before=$(closings)
holder_start cycle nobody_tcp "$HOLD" --port=$PORT --count=255 --cycle=5
check "uid 65534 holds 255 TCP connections" eventually 60 held cycle 255
eventually 30 grep -q '^cycled' "$work/cycle.out" || fail "the cycling did not end"
cycled=$(field cycle cycled)
lines=$(($(closings) - before))
holder_end cycle
check "$cycled connections cycled in 5 s made $lines closing lines, at most two a second" \
  test "$cycled" -gt 0 -a "$lines" -le 12
check "the port serves after the cycling" test "$(ctl "$NS" $PORT ping)" = ok

# --- 1 200 connections of a group member on the control socket ---------------------
holder_start unix nobody "$HOLD" --socket="$sock" --count=1200
check "uid 65534 opened 1200 socket connections, each answered in its turn" eventually 120 held unix 1200
check "root still runs ping on the socket" inns timeout 10 "$LORVCTL" --socket="$sock" ping
check "and stats" eval 'inns timeout 10 "$LORVCTL" --socket="$sock" stats >/dev/null'
check "TCP clients too" test "$(ctl "$NS" $PORT ping)" = ok
n=$(fds)
check "the daemon holds $n descriptors (its limit is $NOFILE)" test "$n" -lt 600
holder_end unix
check "at most 240 of them stayed open ($(field unix open))" test "$(field unix open)" -le 240
check "the daemon never ran out of descriptors" eval '! grep -q "Too many open files" "$log"'
check "evictions on the socket name the users" \
  grep -q 'SocketServer closed the control socket connection idle longest, of uid 65534, for one of uid 65534: 240 are open' "$log"

# --- Root's places on the control socket --------------------------------------------
holder_start root inns "$HOLD" --socket="$sock" --count=250
check "root holds 250 socket connections" eventually 60 held root 250
before=$(closings)
holder_start refused nobody "$HOLD" --socket="$sock" --count=0 --cycle=3
eventually 30 grep -q '^cycled' "$work/refused.out" || fail "the cycling did not end"
lines=$(grep -c 'SocketServer closed a new connection of uid 65534: 240 control socket connections are open' "$log" || true)
holder_end refused
check "another user cycling $(field refused cycled) connections is refused, in $lines lines" \
  test "$lines" -ge 1 -a "$lines" -le 5 -a "$(($(closings) - before))" -eq "$lines"
check "and cannot run anything" eval '! nobody timeout 10 "$LORVCTL" --socket="$sock" ping 2>/dev/null'
check "while root still can" inns timeout 10 "$LORVCTL" --socket="$sock" ping
holder_end root
check "and root's connections were left alone" test "$(field root open)" = 250

# --- A listing in progress keeps its place --------------------------------------------
for ((i = 0; i < 100000; i++)); do printf '02:%02x:%02x:%02x:00:01\n' $((i >> 16)) $(((i >> 8) & 255)) $((i & 255)); done >"$work/list"
inns timeout 60 "$LORVCTL" --socket="$sock" load "$work/list" >/dev/null || fail "cannot load the list"
# The cycled connections are kept too: every one of them makes room.
holder_start busy nobody_tcp "$HOLD" --port=$PORT --busy --count=255 --cycle=3 --keep
check "uid 65534 holds 255 TCP connections beside a listing it does not read" eventually 60 held busy 255
before=$(closings)
from=$(($(wc -l <"$log") + 1))
eventually 30 grep -q '^cycled' "$work/busy.out" || fail "the cycling did not end"
lines=$(($(closings) - before))
holder_end busy
cycled=$(field busy cycled)
check "each of $cycled newcomers closed one connection idle longest ($(field busy open) of the 255 held left)" \
  test "$cycled" -ge 10 -a "$(field busy open)" -eq $((cycled >= 255 ? 0 : 255 - cycled))
check "in $lines lines, at most one a second" test "$lines" -ge 1 -a "$lines" -le 5
check "which say how many they stand for" \
  eval 'tail -n +$from "$log" | grep "SocketServer closed the TCP control connection idle longest" | tail -n +2 |
    grep -q "more since the last line)"'
check "but not the one in the middle of its listing, which ends with ok" test "$(field busy busy)" = 100001

check "the daemon still runs" alive

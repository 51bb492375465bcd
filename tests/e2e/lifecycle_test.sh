#!/usr/bin/env bash
# The daemon's life under a service manager and next to a hostile local
# user (uid 65534): sockets passed by systemd (systemd-socket-activate) and
# held across a restart, readiness and watchdog messages on NOTIFY_SOCKET (a stuck loop:
# watchdog_test.sh), a
# start that cannot hold every resource (exit 1, the running lorv's pid file
# untouched), a control socket directory others can write, and lorvctl's
# rules: no change through the TCP port for want of the default socket,
# metrics over --socket, a reply time-out.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
require_root
export LC_ALL=C

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
TOOLS=$LORV_BUILD_DIR/tests/e2e/tools
for p in "$LORV" "$LORVCTL" "$TOOLS/notify_listen"; do [ -x "$p" ] || fail "not built: $p"; done
for t in setpriv systemd-socket-activate busybox; do command -v "$t" >/dev/null || fail "$t is needed (scripts/setup)"; done
PORT=5341

work=$(mktemp -d /tmp/lorv-life.XXXXXX)
on_exit "rm -rf '$work'"
chmod 0755 "$work"

check() { # check DESCRIPTION CMD...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
hostile() { local ns=$1; shift; ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# start_lorv NS LOG ARG...: the daemon in NS, its pid in $lorv_pid.
start_lorv() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$LORV" "$@" </dev/null >"$log" 2>&1 &
  lorv_pid=$!
  on_exit "kill -9 $lorv_pid"
}
# exits_with NS LOG STATUS ARG...: lorv ARG... in NS ends by itself with STATUS.
exits_with() {
  local ns=$1 log=$2 want=$3 rc=0
  shift 3
  ip netns exec "$ns" timeout -s KILL 20 "$LORV" "$@" </dev/null >"$log" 2>&1 || rc=$?
  [ "$rc" = "$want" ] || { cat "$log" >&2; return 1; }
}
logged() { grep -qF -- "$2" "$1"; }
listening() { ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q LISTEN; }

# --- Socket activation: the port is held across a restart --------------------
new_netns NS
mkdir -m 0755 "$work/run"
sock=$work/run/lorv.sock
# The holder stands in for systemd: it keeps both sockets and starts lorv
# twice, as Restart= would; between the two runs it waits for the squatter.
cat >"$work/holder.sh" <<'HOLDER'
work=$1 lorv=$2
for run in 1 2; do
  sh -c 'LISTEN_PID=$$ exec "$@"' _ "$lorv" --socket="$work/run/lorv.sock" --port-readonly \
    --pid="$work/run$run.pid" --state="$work/act.state" >>"$work/activated.log" 2>&1 </dev/null
  echo "run $run exit $?" >>"$work/exits"
  [ "$run" = 1 ] && while [ ! -e "$work/squatted" ]; do sleep 0.1; done
done
HOLDER
ip netns exec "$NS" systemd-socket-activate -l 127.0.0.1:$PORT -l "$sock" bash "$work/holder.sh" "$work" "$LORV" \
  >"$work/holder.out" 2>&1 &
on_exit "kill -9 $!"
# Like systemd, it starts the service at the first connection.
wait_port "$NS" $PORT 10 || fail "systemd-socket-activate does not listen: $(cat "$work/holder.out")"
eventually 10 test -s "$work/run1.pid" || fail "the activated lorv did not start: $(cat "$work/activated.log")"
check "the activated lorv answers on the passed port and socket" \
  ip netns exec "$NS" sh -c "'$LORVCTL' --port=$PORT --wait=5 ping && '$LORVCTL' --socket='$sock' allow 02:00:00:00:00:01"
logged "$work/activated.log" "Using the control port passed by the service manager" \
  && logged "$work/activated.log" "Using the control socket passed by the service manager" \
  || fail "lorv did not take the passed sockets: $(cat "$work/activated.log")"
kill -TERM "$(cat "$work/run1.pid")"
eventually 10 grep -qs "run 1 exit 0" "$work/exits" || fail "the first run did not end: $(cat "$work/exits" "$work/activated.log")"
# The squatter, retrying as fast as it can while lorv is away.
squat=0
for i in $(seq 20); do
  # A bind that works listens until the time-out ends it.
  hostile "$NS" timeout 0.2 busybox nc -l -p $PORT >/dev/null 2>>"$work/squat.err" || true
  grep -q "Address already in use" "$work/squat.err" || { squat=1; cat "$work/squat.err"; ip netns exec "$NS" ss -ltnp; }
  : >"$work/squat.err"
done
: >"$work/squatted"
check "while lorv restarts, another user cannot bind the port" test "$squat" = 0
check "the socket file outlives the first run" test -S "$sock"
eventually 10 test -s "$work/run2.pid" || fail "the second run did not start: $(cat "$work/activated.log")"
check "the restarted lorv answers on the same port and socket, with the same list" \
  test "$(ip netns exec "$NS" "$LORVCTL" --port=$PORT --wait=5 dump)" = "02:00:00:00:00:01"
kill -TERM "$(cat "$work/run2.pid")"

# A passed socket that serves neither endpoint is refused, not left unserved.
new_netns NS2
ip netns exec "$NS2" timeout -s KILL 20 systemd-socket-activate -l 127.0.0.1:5999 \
  sh -c 'exec "$0" --port=5341' "$LORV" >"$work/stray.log" 2>&1 &
stray=$!
wait_port "$NS2" 5999 10 || fail "systemd-socket-activate does not listen on 5999"
wait "$stray" && rc=0 || rc=$?
check "a passed socket lorv does not serve ends the start with exit 1" test "$rc" = 1
logged "$work/stray.log" "Passed socket descriptor 3 (127.0.0.1:5999) is neither the control port 127.0.0.1:5341" \
  || fail "no clear line: $(cat "$work/stray.log")"

# --- A server that cannot start ends the daemon --------------------------------
new_netns NS3
hostile "$NS3" busybox nc -ll -p $PORT -e true >/dev/null 2>&1 &
on_exit "kill -9 $!"
eventually 5 listening "$NS3" $PORT || fail "nothing listens on port $PORT"
check "lorv with a control socket exits 1 when its port is taken" \
  exits_with "$NS3" "$work/taken.log" 1 --socket="$work/taken.sock" --pid="$work/taken.pid"
logged "$work/taken.log" "SocketServer failed to initialize: Socket::bind(): Address already in use" \
  || fail "no bind failure logged: $(cat "$work/taken.log")"
! logged "$work/taken.log" "lorv ready" || fail "a lorv without its port said it was ready"
check "and leaves neither socket file nor pid file" test ! -e "$work/taken.sock" -a ! -e "$work/taken.pid"

# --- A second lorv never touches the running one's pid file ---------------------
new_netns NS4
start_lorv "$NS4" "$work/first.log" --pid="$work/shared.pid"
first=$lorv_pid
eventually 10 logged "$work/first.log" "lorv ready" || fail "first lorv: $(cat "$work/first.log")"
check "a second lorv whose port is in use exits 1" exits_with "$NS4" "$work/second.log" 1 --pid="$work/shared.pid"
check "and the first one's pid file is as it was" test "$(cat "$work/shared.pid")" = "$first"
new_netns NS5
start_lorv "$NS5" "$work/third.log" --pid="$work/shared.pid"
third=$lorv_pid
eventually 10 logged "$work/third.log" "lorv ready" || fail "third lorv: $(cat "$work/third.log")"
logged "$work/third.log" "Could not write pid file '$work/shared.pid': locked by another running lorv" \
  || fail "the locked pid file was not reported: $(cat "$work/third.log")"
kill -TERM "$third"
wait "$third" || true
check "a lorv that found the pid file locked leaves it alone, also at its exit" test "$(cat "$work/shared.pid")" = "$first"
kill -TERM "$first"
wait "$first" || true
check "the owner removes it at its exit" test ! -e "$work/shared.pid"

# --- The control socket's directory ----------------------------------------------
new_netns NS6
# mode owner: each must be refused; the last one is accepted.
for c in "0777 0" "1777 0" "0775 0" "0755 65534" "0755 0"; do
  set -- $c
  d=$work/dir-$1-$2
  mkdir "$d" && chmod "$1" "$d" && chown "$2" "$d"
  if [ "$c" = "0755 0" ]; then
    start_lorv "$NS6" "$work/dir.log" --socket="$d/s"
    eventually 10 logged "$work/dir.log" "lorv ready" || fail "a root-only directory was refused: $(cat "$work/dir.log")"
    check "the socket is made mode 0600 at once" test "$(stat -c %a "$d/s")" = 600
    kill -TERM "$lorv_pid"
    wait "$lorv_pid" || true
  else
    exits_with "$NS6" "$work/dir.log" 1 --socket="$d/s" || fail "directory $c was accepted"
    logged "$work/dir.log" "Control socket directory '$d' can be written by users other than root: refusing to make '$d/s' there" \
      || fail "no clear line for $c: $(cat "$work/dir.log")"
    [ ! -e "$d/s" ] || fail "a socket was made in directory $c"
  fi
done
pass "a socket directory that others can write (also sticky, or group-writable, or not root's) ends the start with exit 1"

# --- Readiness, status and the watchdog ------------------------------------------
new_netns NS7
"$TOOLS/notify_listen" "$work/notify" >"$work/notify.out" &
on_exit "kill -9 $!"
eventually 5 test -S "$work/notify" || fail "the notify listener did not start"
ip netns exec "$NS7" env NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=4000000 "$LORV" --socket="$work/n.sock" \
  --state="$work/n.state" </dev/null >"$work/n.log" 2>&1 &
npid=$!
on_exit "kill -9 $npid"
eventually 10 grep -qx READY=1 "$work/notify.out" || fail "no READY=1: $(cat "$work/notify.out" "$work/n.log")"
check "READY=1 comes with the number of entries, after 'lorv ready'" \
  grep -qx "STATUS=0 entries in the allow-list" "$work/notify.out"
logged "$work/n.log" "lorv ready" || fail "READY=1 before 'lorv ready'"
ip netns exec "$NS7" "$LORVCTL" --socket="$work/n.sock" allow 02:00:00:00:00:07 >/dev/null
check "STATUS= follows the list" eventually 10 grep -qx "STATUS=1 entry in the allow-list" "$work/notify.out"
pets() { grep -cx WATCHDOG=1 "$work/notify.out"; }
more_pets_than() { [ "$(pets)" -gt "$1" ]; }
check "the watchdog is petted while the loops come round" eventually 10 more_pets_than 2
kill -TERM "$npid"
check "STOPPING=1 at shutdown" eventually 10 grep -qx STOPPING=1 "$work/notify.out"
wait "$npid" || true

# --- lorvctl ---------------------------------------------------------------------
new_netns NS8
# An impostor on the TCP port answers ok to anything.
hostile "$NS8" busybox nc -ll -p $PORT -e yes ok >/dev/null 2>&1 &
on_exit "kill -9 $!"
wait_port "$NS8" $PORT 5 || fail "the impostor does not listen"
# lorvctl with the default control socket missing: /run of its own.
no_socket() { ip netns exec "$NS8" unshare -m sh -c 'mount -t tmpfs none /run && exec "$@"' _ "$@"; }
rc=0; out=$(no_socket "$LORVCTL" --wait=5 allow 02:00:00:00:00:08 2>&1) || rc=$?
check "a change is refused (exit 2) when the default control socket is missing" test "$rc" = 2
[[ $out == *"the control socket /run/lorv/lorv.sock is missing or may not be opened by this user; changes go only through it"* ]] \
  || fail "unclear refusal: $out"
printf '02:00:00:00:00:09\n' >"$work/one.list"
rc=0; out=$(no_socket "$LORVCTL" --wait=5 load "$work/one.list" 2>&1) || rc=$?
check "so is a load, which reports nothing as loaded" test "$rc" = 2 -a "${out/loaded/}" = "$out"
check "a read-only command still falls back to the port" no_socket "$LORVCTL" --wait=5 ping

# --socket is used by metrics, which the port (taken here) would not give.
new_netns NS9
start_lorv "$NS9" "$work/m.log" --port=5399 --socket="$work/m.sock"
eventually 10 logged "$work/m.log" "lorv ready" || fail "metrics lorv: $(cat "$work/m.log")"
check "lorvctl --socket=PATH metrics reads the counters over the socket" \
  sh -c "ip netns exec $NS9 '$LORVCTL' --socket='$work/m.sock' metrics | grep -q '^lorv_requests_total'"

# A daemon that never answers: a clear message and exit 2 after --timeout.
new_netns NS10
hostile "$NS10" sh -c "sleep 30 | busybox nc -l -p $PORT" >/dev/null 2>&1 &
on_exit "kill -9 $!"
eventually 5 listening "$NS10" $PORT || fail "nothing listens on port $PORT"
rc=0; out=$(ip netns exec "$NS10" timeout -s KILL 10 "$LORVCTL" --port=$PORT --timeout=1 ping 2>&1) || rc=$?
check "a silent daemon ends lorvctl with exit 2" test "$rc" = 2
[[ $out == *"no reply within 1 s (see --timeout)"* ]] || fail "unclear time-out: $out"
# A reply that keeps coming, slower in total than the time-out, is read whole.
hostile "$NS10" sh -c "(for i in 1 2 3 4; do echo line\$i; sleep 0.6; done; echo ok) | busybox nc -l -p 5342" >/dev/null 2>&1 &
on_exit "kill -9 $!"
eventually 5 listening "$NS10" 5342 || fail "nothing listens on port 5342"
check "a reply that keeps coming never times out" \
  test "$(ip netns exec "$NS10" timeout -s KILL 10 "$LORVCTL" --port=5342 --timeout=1 ping | tr '\n' ' ')" = "line1 line2 line3 line4 "

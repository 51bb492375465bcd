#!/usr/bin/env bash
# The daemon's life under a service manager and next to a hostile local
# user (uid 65534): sockets passed by systemd (systemd-socket-activate) and
# held across a restart, readiness and watchdog messages on NOTIFY_SOCKET (a stuck loop:
# watchdog_test.sh), a
# start that cannot hold every resource (exit 1, the running lorv's pid file
# untouched), a control socket directory others can write, and lorvctl's
# rules: no change, dump or counters through the TCP port unless root owns
# the socket there, metrics over --socket, a reply time-out; and the form
# of log lines when standard error is the journal.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl built=tests/e2e/tools/notify_listen \
  needs=setpriv needs=systemd-socket-activate needs=busybox work=work:/tmp/lorv-life.XXXXXX

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
TOOLS=$LORV_BUILD_DIR/tests/e2e/tools
PORT=5341

chmod 0755 "$work"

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
# As the unit runs it: no CAP_SYS_NICE, real-time priority 1 at most. Where
# this root may not raise a resource limit (no CAP_SYS_RESOURCE), lorv keeps
# CAP_SYS_NICE instead, which permits the same call.
as_unit=(prlimit --rtprio=1 setpriv --bounding-set=-sys_nice)
"${as_unit[@]}" true 2>/dev/null || as_unit=()
ip netns exec "$NS7" "${as_unit[@]}" env NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=4000000 "$LORV" --socket="$work/n.sock" \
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
sched_of() {  # sched_of NAME: "policy,rt-priority,nice" of each of lorv's threads named NAME
  local t
  for t in $(grep -lx "$1" /proc/"$npid"/task/*/comm | cut -d/ -f5); do
    awk '{ print $41 "," $40 "," $19 }' "/proc/$npid/task/$t/stat"
  done | paste -sd' '
}
# A connection held open has its thread; it steps back for the packet loops,
# which run under SCHED_FIFO (policy 1) at priority 1.
ip netns exec "$NS7" bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT; sleep 10" &
holder=$!
control_at() { [ "$(sched_of lorv-control)" = "$1" ]; }
check "a control connection runs at the ordinary policy, nice 10" eventually 5 control_at 0,0,10
# Two loops where lorv may use more than two CPUs, else one (its own
# affinity decides, as lorv reads it).
lorv_cpus=$(awk '/^Cpus_allowed_list:/ { n = 0; k = split($2, parts, ",")
  for (i = 1; i <= k; i++) { if (split(parts[i], r, "-") == 2) n += r[2] - r[1] + 1; else n++ }
  print n }' "/proc/$npid/status")
loops="1,1,0 1,1,0"
[ "$lorv_cpus" -gt 2 ] || loops="1,1,0"
check "the packet loops run under SCHED_FIFO at priority 1" test "$(sched_of lorv-packets)" = "$loops"
kill "$holder"
wait "$holder" 2>/dev/null || true
kill -TERM "$npid"
check "STOPPING=1 at shutdown" eventually 10 grep -qx STOPPING=1 "$work/notify.out"
wait "$npid" || true

# --- lorvctl ---------------------------------------------------------------------
new_netns NS8
# An impostor on the TCP port, of user 65534, answers a planted entry and ok
# to anything.
hostile "$NS8" busybox nc -ll -p $PORT -e sh -c 'while read -r l; do printf "02:00:00:00:00:66 planted\nok\n"; done' \
  >/dev/null 2>&1 &
on_exit "kill -9 $!"
wait_port "$NS8" $PORT 5 || fail "the impostor does not listen"
# lorvctl with the default control socket missing: /run of its own.
no_socket() { ip netns exec "$NS8" unshare -m sh -c 'mount -t tmpfs none /run && exec "$@"' _ "$@"; }
printf '02:00:00:00:00:09\n' >"$work/one.list"
notlorv="lorvctl: the socket at 127.0.0.1:$PORT belongs to user 65534, not root, so it is not lorv; nothing was sent"
# A change, a load, and every read whose output becomes a file or a metric:
# exit 2 with that line and nothing else, whether the port is the fallback
# or named.
for args in "allow 02:00:00:00:00:08" "load $work/one.list" "dump" "counters" "metrics" \
  "--port=$PORT clear" "--port=$PORT dump"; do
  rc=0; out=$(no_socket "$LORVCTL" --wait=5 $args 2>&1) || rc=$?
  [ "$rc" = 2 ] && [ "$out" = "$notlorv" ] \
    || fail "lorvctl $args to an impostor on the port: exit $rc, [$out]; want exit 2, [$notlorv]"
  pass "lorvctl $args to an impostor on the port: exit 2, \"$notlorv\""
done
check "a read for the terminal still falls back to the port" no_socket "$LORVCTL" --wait=5 ping
# One that answers at once and closes: its end then lingers as a kernel
# remnant, shown as root's, which must not pass for lorv either.
hostile "$NS8" busybox nc -ll -p 5343 -e printf '02:00:00:00:00:67 planted\nok\n' >/dev/null 2>&1 &
on_exit "kill -9 $!"
wait_port "$NS8" 5343 5 || fail "the closing impostor does not listen"
for round in 1 2 3; do
  rc=0; out=$(no_socket "$LORVCTL" --port=5343 dump 2>&1) || rc=$?
  [ "$rc" = 2 ] && { [ "$out" = "lorvctl: cannot tell who owns the socket at 127.0.0.1:5343 (socket diagnostics: the socket there is closing), so it may not be lorv; nothing was sent" ] \
    || [ "$out" = "lorvctl: the socket at 127.0.0.1:5343 belongs to user 65534, not root, so it is not lorv; nothing was sent" ]; } \
    || fail "dump from an impostor that answers and closes (round $round): exit $rc, [$out]"
done
pass "an impostor that answers and closes gets no dump through either"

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

# --- Log lines under the journal ---------------------------------------------------
# systemd names the journal stream in JOURNAL_STREAM (DEVICE:INODE of standard
# error); a file stands in for it. A bad --pid gives an error line beside the
# routine ones.
new_netns NS11
for form in journal inherited; do
  log=$work/$form.log
  : >"$log"
  if [ $form = journal ]; then stream=$(stat -c '%d:%i' "$log"); else stream=$(stat -c '%d:%i' "$work/one.list"); fi
  JOURNAL_STREAM=$stream start_lorv "$NS11" "$log" --pid="$work/none/lorv.pid"
  eventually 10 logged "$log" "lorv ready" || fail "$form lorv: $(cat "$log")"
  kill -TERM "$lorv_pid"
  wait "$lorv_pid" || true
  if [ $form = journal ]; then
    check "standard error the journal: the priority and no stamp of lorv's own" \
      grep -qx '<6>lorv ready' "$log"
    check "... an error at <3>" grep -qx "<3>Could not write pid file '$work/none/lorv.pid': No such file or directory" "$log"
    check "... every line with its priority" test -z "$(grep -v '^<[367]>[^<]' "$log")"
  else
    # A JOURNAL_STREAM inherited by a lorv whose standard error is elsewhere.
    check "standard error not the journal: the foreground form" \
      test -z "$(grep -vE '^[A-Z][a-z]{2} [0-9]{2} [0-9:]{8} lorv\[[0-9]+\]: [^<]' "$log")"
    check "... the same texts" grep -qE "lorv\[[0-9]+\]: Could not write pid file '$work/none/lorv.pid'" "$log"
  fi
done

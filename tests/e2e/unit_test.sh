#!/usr/bin/env bash
# The systemd unit and the install rules: cmake --install into a scratch
# prefix puts every file in its place, the installed unit (naming the
# programs and manual pages just installed) passes systemd-analyze verify
# without a warning, a DESTDIR install for /usr ships the unit unchanged,
# and the allow-list restore step behaves as documented.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open optional=systemd-analyze optional=man work=work

UNIT=$LORV_SOURCE_DIR/packaging/lorv.service

# --- Installed layout ---------------------------------------------------------

prefix=$work/prefix
cmake --install "$LORV_BUILD_DIR" --prefix "$prefix" >"$work/install.log" 2>&1 \
  || fail "cmake --install failed: $(cat "$work/install.log")"
for f in sbin/lorv bin/lorvctl lib/systemd/system-generators/lorv-etcd-generator; do
  [ -x "$prefix/$f" ] || fail "not installed: $f"
done
for f in lib/systemd/system/lorv.service lib/systemd/system/lorv.socket lib/systemd/system/lorv-metrics.service \
  lib/systemd/system/lorv-metrics.timer lib/systemd/system/lorv@.service lib/systemd/system/lorv@.socket \
  share/lorv/lorv-alerts.yml share/man/man8/lorv.8 share/man/man1/lorvctl.1; do
  [ -s "$prefix/$f" ] || fail "not installed: $f"
done
pass "cmake --install puts lorv, lorvctl, the units, the generator and both manual pages in place"

installed=$prefix/lib/systemd/system/lorv.service
grep -q "^ExecStart=/bin/sh -c '.*exec $prefix/sbin/lorv " "$installed" || fail "installed unit does not start $prefix/sbin/lorv"
grep -q "$prefix/bin/lorvctl --socket=" "$installed" || fail "installed unit does not run $prefix/bin/lorvctl"
pass "the installed unit names the programs where they were installed"

# --- systemd-analyze verify ---------------------------------------------------

# verify also runs man on every Documentation= page, hence MANPATH.
(cd "$prefix/lib/systemd/system" &&
  MANPATH=$prefix/share/man systemd-analyze verify lorv.service lorv.socket) >"$work/verify.log" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "systemd-analyze verify failed ($rc): $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify warned: $(cat "$work/verify.log")"
pass "systemd-analyze verify accepts the unit and its socket unit without a warning"

# What the service relies on: systemd holds both endpoints, with the mode and
# group the socket had, and the service is told it is ready and watched.
sock_unit=$LORV_SOURCE_DIR/packaging/lorv.socket
for line in ListenStream=127.0.0.1:5341 ListenStream=/run/lorv/lorv.sock SocketGroup=lorv SocketMode=0660; do
  grep -qx "$line" "$sock_unit" || fail "lorv.socket lacks $line"
done
for line in Requires=lorv.socket After=lorv.socket Type=notify LimitNOFILE=1024; do
  grep -qx "$line" "$UNIT" || fail "lorv.service lacks $line"
done
grep -q '^WatchdogSec=' "$UNIT" || fail "lorv.service has no watchdog"
! grep -q '^RuntimeDirectory=' "$UNIT" || fail "a RuntimeDirectory= would remove the socket at each restart"
pass "lorv.socket holds the port and the socket; the service is Type=notify with a watchdog and LimitNOFILE=1024"

grep -q "$prefix/bin/lorvctl --port=" "$prefix/lib/systemd/system/lorv-metrics.service" \
  || fail "installed metrics unit does not run $prefix/bin/lorvctl"
(cd "$prefix/lib/systemd/system" &&
  MANPATH=$prefix/share/man systemd-analyze verify lorv-metrics.service lorv-metrics.timer) >"$work/verify2.log" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "systemd-analyze verify of the metrics units failed ($rc): $(cat "$work/verify2.log")"
[ ! -s "$work/verify2.log" ] || fail "systemd-analyze verify warned on the metrics units: $(cat "$work/verify2.log")"
grep -qx 'OnUnitActiveSec=15s' "$LORV_SOURCE_DIR/packaging/lorv-metrics.timer" || fail "the timer does not run every 15 s"
pass "systemd-analyze verify accepts the metrics service and timer without a warning"

# --- A package build: DESTDIR, prefix /usr ------------------------------------

DESTDIR=$work/dest cmake --install "$LORV_BUILD_DIR" --prefix /usr >"$work/install2.log" 2>&1 \
  || fail "DESTDIR install failed: $(cat "$work/install2.log")"
cmp -s "$UNIT" "$work/dest/usr/lib/systemd/system/lorv.service" \
  || fail "a /usr install changed the unit: $(diff "$UNIT" "$work/dest/usr/lib/systemd/system/lorv.service")"
[ -x "$work/dest/usr/sbin/lorv" ] && [ -x "$work/dest/usr/bin/lorvctl" ] || fail "DESTDIR install misplaced the programs"
cmp -s "$LORV_SOURCE_DIR/packaging/lorv-etcd-generator" "$work/dest/usr/lib/systemd/system-generators/lorv-etcd-generator" \
  || fail "a /usr install misplaced or changed the generator"
for u in lorv.socket lorv@.service lorv@.socket lorv-metrics.service lorv-metrics.timer; do
  cmp -s "$LORV_SOURCE_DIR/packaging/$u" "$work/dest/usr/lib/systemd/system/$u" || fail "a /usr install changed $u"
done
pass "a DESTDIR install for /usr ships the unit as written, with no staging path in it"

# --- The restore step ---------------------------------------------------------

# The ExecStartPost command as systemd hands it to sh: the quotes taken off
# and $$ turned into $. The list path, the state directory and lorvctl are
# pointed at stand-ins. The step before the start marks a first start.
mkdir -p "$work/state"
unit_sh() {  # unit_sh KEY: the command of KEY=/bin/sh -c '...', as sh gets it
  local cmd
  cmd=$(sed -n "s/^$1=\/bin\/sh -c '\(.*\)'$/\1/p" "$UNIT")
  [ -n "$cmd" ] || fail "no $1=/bin/sh -c '...' line in the unit"
  cmd=${cmd//\$\$/\$}
  cmd=${cmd//\/etc\/lorv\/allow.list/$work/allow.list}
  cmd=${cmd//\/var\/lib\/lorv/$work/state}
  printf '%s\n' "${cmd//\/usr\/bin\/lorvctl/$work/lorvctl}"
}
pre=$(unit_sh ExecStartPre)
post=$(unit_sh ExecStartPost)
grep -q '^ExecStart=.*/usr/sbin/lorv .*--state=/var/lib/lorv/allow.state' "$UNIT" || fail "the unit does not keep the list in /var/lib/lorv/allow.state"
grep -q '^StateDirectory=lorv$' "$UNIT" || fail "the unit has no StateDirectory=lorv"

sh -c "$pre" || fail "the step before the start failed"
[ -e "$work/state/seed-pending" ] || fail "no state file yet, but the first start was not marked"
rm -f "$work/state/seed-pending"
: >"$work/state/allow.state"
sh -c "$pre" || fail "the step before the start failed"
[ ! -e "$work/state/seed-pending" ] || fail "a state file exists, yet the start was marked as the first"
pass "only a start without a state file is marked as the first one"

cat >"$work/lorvctl" <<'STUB'
#!/bin/sh
printf '%s\n' "$*" >"$STUB_ARGS"
echo "stand-in report" >&2
exit "$STUB_RC"
STUB
chmod +x "$work/lorvctl"

# --- The start command ---------------------------------------------------------

# The ExecStart command as sh gets it, with lorv pointed at a stand-in that
# prints its arguments, and the group it looks for renamed to one that
# exists (root) or to one that does not.
start=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$UNIT")
[ -n "$start" ] || fail "no ExecStart=/bin/sh -c '...' line in the unit"
start=${start//\$\$/\$}
start=${start//\/usr\/sbin\/lorv/$work/lorv}
printf '#!/bin/sh\necho "$*"\n' >"$work/lorv"
chmod +x "$work/lorv"
for group in root no-such-group-here; do
  got=$(LORV_PORT=5399 LORV_ARGS="--queue-num=3 --reverse" sh -c "${start//group lorv /group $group }")
  want="--port=5399 --socket=/run/lorv/lorv.sock --port-readonly --state=/var/lib/lorv/allow.state --queue-num=3 --reverse"
  [ "$group" = root ] && want="--port=5399 --socket=/run/lorv/lorv.sock --port-readonly --socket-group=lorv --state=/var/lib/lorv/allow.state --queue-num=3 --reverse"
  [ "$got" = "$want" ] || fail "start with group '$group': '$got'"
done
pass "lorv gets the socket, a read-only port, the state file, and --socket-group=lorv only when the group exists"

# restore RC [later]: runs the step with the stand-in exiting RC, on a first
# start unless "later"; sets status, args.
restore() {
  rm -f "$work/args"
  if [ "${2:-}" = later ]; then rm -f "$work/state/seed-pending"; else : >"$work/state/seed-pending"; fi
  STUB_RC=$1 STUB_ARGS=$work/args LORV_PORT=5399 sh -c "$post" >"$work/post.out" 2>&1
  status=$?
  args=$(cat "$work/args" 2>/dev/null)
}

restore 0
[ "$status" = 0 ] && [ -z "$args" ] || fail "without a list file: status $status, lorvctl ran with '$args'"
pass "no list file: nothing is run and the start succeeds"

: >"$work/allow.list"
restore 0
[ "$status" = 0 ] || fail "clean load: status $status"
[ "$args" = "--socket=/run/lorv/lorv.sock --wait=30 load $work/allow.list" ] || fail "lorvctl arguments: '$args'"
[ ! -e "$work/state/seed-pending" ] || fail "the first start stays marked after a successful seeding"
pass "a list file is loaded through the control socket, waiting for the daemon"

restore 0 later
[ "$status" = 0 ] && [ -z "$args" ] || fail "later start: status $status, lorvctl ran with '$args'"
pass "once the state file exists, the list file is not loaded again"

restore 1
[ "$status" = 0 ] || fail "rejected lines: status $status"
grep -q "stand-in report" "$work/post.out" && grep -q "rejected lines of $work/allow.list" "$work/post.out" \
  || fail "rejected lines: output $(cat "$work/post.out")"
pass "rejected lines are reported and the daemon keeps running"

restore 2
[ "$status" = 2 ] || fail "unreachable daemon: status $status"
[ -e "$work/state/seed-pending" ] || fail "a failed seeding is not tried again at the next start"
pass "a load that cannot reach the daemon fails the start, and the next start seeds again"

# --- The metrics writer -------------------------------------------------------

# The ExecStart command of lorv-metrics.service, pointed at a scratch
# directory and a stand-in lorvctl that writes slowly, so that a reader
# would catch a half-written file if the service wrote it in place.
mcmd=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$LORV_SOURCE_DIR/packaging/lorv-metrics.service")
[ -n "$mcmd" ] || fail "no ExecStart=/bin/sh -c '...' line in lorv-metrics.service"
mcmd=${mcmd//\$\$/\$}
mcmd=${mcmd//%%/%}
mcmd=${mcmd//\/var\/lib\/prometheus\/node-exporter/$work/textfile}
mcmd=${mcmd//\/usr\/bin\/lorvctl/$work/lorvctl}
mkdir -p "$work/textfile"
cat >"$work/lorvctl" <<'STUB'
#!/bin/sh
printf '%s\n' "$*" >"$STUB_ARGS"
[ "$STUB_RC" = 0 ] || { echo "lorvctl: cannot reach lorv" >&2; exit "$STUB_RC"; }
echo '# HELP lorv_requests_tagged_total x'
sleep 0.3
echo '# TYPE lorv_requests_tagged_total counter'
echo "lorv_requests_tagged_total $STUB_VALUE"
STUB
chmod +x "$work/lorvctl"
metrics_run() {  # metrics_run RC VALUE: one run of the service's command
  STUB_RC=$1 STUB_VALUE=$2 STUB_ARGS=$work/args LORV_PORT=5398 sh -c "$mcmd" >"$work/metrics.out" 2>&1
}

metrics_run 0 7 || fail "metrics run failed: $(cat "$work/metrics.out")"
[ "$(cat "$work/args")" = "--port=5398 metrics" ] || fail "lorvctl arguments: '$(cat "$work/args")'"
# up_lines VALUE: what every run ends the file with.
up_lines() {
  printf '# HELP lorv_up Whether lorv answered the last run of lorv-metrics.service (1) or not (0).\n'
  printf '# TYPE lorv_up gauge\nlorv_up %s\n' "$1"
}
[ "$(cat "$work/textfile/lorv.prom")" = "# HELP lorv_requests_tagged_total x
# TYPE lorv_requests_tagged_total counter
lorv_requests_tagged_total 7
$(up_lines 1)" ] || fail "metrics file: $(cat "$work/textfile/lorv.prom")"
pass "the metrics service writes lorvctl metrics and lorv_up 1 to lorv.prom through the configured port"

metrics_run 0 8 &
writer=$!
seen_partial=0
while kill -0 "$writer" 2>/dev/null; do
  [ "$(wc -l <"$work/textfile/lorv.prom")" = 6 ] || seen_partial=1
done
wait "$writer" || fail "second metrics run failed"
[ "$seen_partial" = 0 ] || fail "lorv.prom was seen half-written"
[ "$(sed -n 3p "$work/textfile/lorv.prom")" = "lorv_requests_tagged_total 8" ] || fail "metrics file not replaced"
[ "$(ls -A "$work/textfile")" = "lorv.prom" ] || fail "temporary files left: $(ls -A "$work/textfile")"
pass "lorv.prom is replaced whole (temporary file, then rename), nothing left behind"

metrics_run 2 9 && fail "a run that cannot reach lorv succeeded"
[ "$(cat "$work/textfile/lorv.prom")" = "$(up_lines 0)" ] || fail "a failed run wrote: $(cat "$work/textfile/lorv.prom")"
[ "$(ls -A "$work/textfile")" = "lorv.prom" ] || fail "a failed run left files: $(ls -A "$work/textfile")"
metrics_run 0 10 || fail "a run after lorv came back failed"
[ "$(tail -n 1 "$work/textfile/lorv.prom")" = "lorv_up 1" ] || fail "lorv back, yet: $(cat "$work/textfile/lorv.prom")"
pass "a run that cannot reach lorv fails and leaves lorv_up 0 alone in lorv.prom, with no counters of before"
grep -q '^PartOf=' "$LORV_SOURCE_DIR/packaging/lorv-metrics.timer" && fail "the timer stops with lorv, so a stopped lorv would not be written"
grep -qx 'WantedBy=timers.target' "$LORV_SOURCE_DIR/packaging/lorv-metrics.timer" || fail "the timer is not wanted by timers.target"

#!/usr/bin/env bash
# The Debian package, on this machine: scripts/package builds it from a clean
# copy of the tree and lintian finds neither error nor warning; dpkg -i puts
# exactly the expected files in place (units pass systemd-analyze verify) and
# makes the lorv group; the installed lorv, started by hand in a namespace,
# answers the installed lorvctl; and the maintainer scripts, run by dpkg with
# a stand-in for a running systemd, start nothing on installation, try-restart
# on upgrade and stop every unit on removal. dpkg -r keeps configuration and
# state, dpkg -P takes them. The package is purged at the end, whatever
# happens, and a group the test made is removed.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root optional=dpkg-buildpackage optional=lintian optional=systemd-analyze optional=unshare

# What dpkg -i must install, beside one file per unit in packaging/; extend
# the list when the package ships more.
PACKAGE_FILES=(
  /usr/sbin/lorv
  /usr/bin/lorvctl
  /lib/systemd/system-generators/lorv-etcd-generator
  /usr/share/man/man8/lorv.8.gz
  /usr/share/lorv/lorv-alerts.yml
  /usr/share/man/man1/lorvctl.1.gz
  /etc/default/lorv
  /etc/lorv/allow.list
  /usr/lib/sysusers.d/lorv.conf
  /usr/share/doc/lorv/README.Debian
  /usr/share/doc/lorv/README.md.gz
  /usr/share/doc/lorv/deployment.md.gz
  /usr/share/doc/lorv/state-file.md.gz
  /usr/share/doc/lorv/changelog.Debian.gz
  /usr/share/doc/lorv/copyright
  /usr/share/lintian/overrides/lorv
)
CONFFILES=(/etc/default/lorv /etc/lorv/allow.list)
STATE_DIR=/var/lib/lorv

UNITS=()
RESTARTED=()
for u in "$LORV_SOURCE_DIR"/packaging/*.service "$LORV_SOURCE_DIR"/packaging/*.socket "$LORV_SOURCE_DIR"/packaging/*.timer; do
  [ -e "$u" ] && UNITS+=("$(basename "$u")")
  # A socket unit holds lorv's endpoints across restarts; an upgrade leaves it.
  # Templates are installed alone; their running instances are restarted
  # (and stopped) by pattern.
  [ -e "$u" ] && [[ $u != *.socket ]] && [[ $u != *@.* ]] && RESTARTED+=("$(basename "$u")")
done
[ ${#UNITS[@]} -gt 0 ] || fail "no unit in $LORV_SOURCE_DIR/packaging"
for u in "${UNITS[@]}"; do PACKAGE_FILES+=("/lib/systemd/system/$u"); done

# Never replace or purge a lorv that is not this test's own.
if dpkg-query -W -f='${Status}' lorv 2>/dev/null | grep -qv 'not-installed'; then
  [ "${CI:-}" = "true" ] && fail "CI=true but a lorv package is already installed here"
  echo "SKIP: a lorv package is installed on this machine; the test installs and purges its own"
  exit 77
fi
for f in "${PACKAGE_FILES[@]}" "$STATE_DIR" /etc/lorv; do
  [ -e "$f" ] && fail "$f exists before the package is installed; remove it or run the test elsewhere"
done

work=$(mktemp -d)
on_exit "rm -rf $work"
on_exit "rm -rf $STATE_DIR /etc/lorv /etc/default/lorv"
group_before=$(getent group lorv || true)
[ -n "$group_before" ] || on_exit "getent group lorv >/dev/null && groupdel lorv"
on_exit "dpkg -P lorv >>$work/cleanup.log 2>&1"

# --- Build --------------------------------------------------------------------

DEB_BUILD_OPTIONS="nocheck parallel=4" "$LORV_SOURCE_DIR/scripts/package" --out="$work/out" \
  >"$work/package.log" 2>&1 || fail "scripts/package failed: $(tail -n 40 "$work/package.log")"
deb=$(tail -n 1 "$work/package.log")
[ -f "$deb" ] && [[ $deb == "$work/out/lorv_"*.deb ]] || fail "scripts/package did not end with the .deb: '$deb'"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
pass "scripts/package builds $(basename "$deb") and lintian finds no error or warning"

# --- A stand-in for a running systemd -----------------------------------------

# The maintainer scripts act only where /run/systemd/system exists. In a
# mount namespace of its own, dpkg sees that directory, a policy-rc.d that
# allows every action, and a systemctl that records what it is asked.
stub=$work/stub
mkdir -p "$stub"
cat >"$stub/systemctl" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"$SYSTEMCTL_LOG"
case " $* " in
  *" is-enabled "*) echo disabled; exit 1 ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
EOF
printf '#!/bin/sh\nexit 0\n' >"$stub/policy-rc.d"
chmod +x "$stub/systemctl" "$stub/policy-rc.d"

# dpkg_with_systemd ARG...: dpkg ARG... as if systemd ran; its systemctl
# calls are in $work/systemctl.log afterwards, and what is left in /run/lorv
# (where lorv.socket's control socket stays after the socket unit stopped;
# one stands in for it) in $work/run-lorv.
dpkg_with_systemd() {
  : >"$work/systemctl.log"
  SYSTEMCTL_LOG=$work/systemctl.log STUB=$stub WORK=$work unshare -m --propagation private sh -c '
    mount -t tmpfs lorv-test /run && mkdir -p /run/systemd/system /run/lorv || exit 99
    perl -MIO::Socket::UNIX -e "IO::Socket::UNIX->new(Local => \$ARGV[0], Listen => 1) or exit 1" /run/lorv/lorv.sock \
      || exit 99
    if [ -e /usr/sbin/policy-rc.d ]; then mount --bind "$STUB/policy-rc.d" /usr/sbin/policy-rc.d || exit 99; fi
    PATH=$STUB:$PATH dpkg "$@"
    rc=$?
    ls -A /run/lorv >"$WORK/run-lorv" 2>/dev/null
    exit $rc
  ' _ "$@" >"$work/dpkg.log" 2>&1
}

# systemctl_actions: the recorded calls that act on units, one per line.
systemctl_actions() { grep -Ev 'daemon-reload|is-enabled|is-active' "$work/systemctl.log"; }

# --- Install ------------------------------------------------------------------

dpkg_with_systemd -i "$deb" || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
actions=$(systemctl_actions)
[ -z "$actions" ] || fail "installation acted on units: $actions"
enabled=$(find /etc/systemd/system -name 'lorv*' 2>/dev/null)
[ -z "$enabled" ] || fail "installation enabled units: $enabled"
pass "a first installation neither enables nor starts any unit"

installed=$(dpkg-query -L lorv | while read -r p; do [ -d "$p" ] || echo "$p"; done | sort)
expected=$(printf '%s\n' "${PACKAGE_FILES[@]}" | sort)
[ "$installed" = "$expected" ] || fail "installed files differ from the expected ones:
$(diff <(echo "$expected") <(echo "$installed"))"
for f in /usr/sbin/lorv /usr/bin/lorvctl /lib/systemd/system-generators/lorv-etcd-generator; do
  [ -x "$f" ] || fail "$f is not executable"
done
conffiles=$(dpkg-query -W -f='${Conffiles}\n' lorv | awk 'NF { print $1 }' | sort)
[ "$conffiles" = "$(printf '%s\n' "${CONFFILES[@]}" | sort)" ] || fail "conffiles: $conffiles"
pass "dpkg -i installs exactly the expected files, with /etc/default/lorv and /etc/lorv/allow.list as conffiles"

group=$(getent group lorv) || fail "no lorv group after installation"
gid=$(echo "$group" | cut -d: -f3)
[ "$gid" -lt 1000 ] || fail "lorv is not a system group: $group"
pass "the lorv system group exists (gid $gid)"

for u in "${UNITS[@]}"; do
  cmp -s "$LORV_SOURCE_DIR/packaging/$u" "/lib/systemd/system/$u" \
    || fail "the package changed $u: $(diff "$LORV_SOURCE_DIR/packaging/$u" "/lib/systemd/system/$u")"
  systemd-analyze verify "/lib/systemd/system/$u" >"$work/verify.log" 2>&1 \
    || fail "systemd-analyze verify $u failed: $(cat "$work/verify.log")"
  [ ! -s "$work/verify.log" ] || fail "systemd-analyze verify $u warned: $(cat "$work/verify.log")"
done
pass "the package ships the units of packaging/ as written, and systemd-analyze verify accepts them: ${UNITS[*]}"

# --- The installed programs ---------------------------------------------------

new_netns NS
sock=$work/lorv.sock
args=("--socket=$sock" --port-readonly --socket-group=lorv)
ctl_args=("--socket=$sock")
# The state directory as systemd's StateDirectory= makes it.
mkdir -m 0755 "$STATE_DIR"
args+=("--state=$STATE_DIR/allow.state")

start_lorv() {
  ip netns exec "$NS" /usr/sbin/lorv "${args[@]}" 2>>"$work/lorv.log" &
  lorv_pid=$!
  on_exit "kill -9 $lorv_pid"
  ip netns exec "$NS" /usr/bin/lorvctl "${ctl_args[@]}" --wait=10 ping \
    || fail "the installed lorvctl cannot reach the installed lorv: $(cat "$work/lorv.log")"
}
stop_lorv() {
  kill -TERM "$lorv_pid"
  wait "$lorv_pid" || fail "lorv exited with status $? on SIGTERM: $(cat "$work/lorv.log")"
}

start_lorv
ip netns exec "$NS" /usr/bin/lorvctl "${ctl_args[@]}" allow 00:1a:2b:3c:4d:5e boot1 \
  || fail "allow through the installed lorvctl failed"
list=$(ip netns exec "$NS" /usr/bin/lorvctl --port=5341 list)
[ "$list" = "00:1A:2B:3C:4D:5E boot1" ] || fail "list over the TCP port: '$list'"
sock_group=$(stat -c %G "$sock")
[ "$sock_group" = lorv ] || fail "the socket's group is $sock_group, not lorv"
pass "the installed lorvctl changes the installed lorv's list over the control socket"

stop_lorv
start_lorv
list=$(ip netns exec "$NS" /usr/bin/lorvctl --port=5341 list)
[ "$list" = "00:1A:2B:3C:4D:5E boot1" ] || fail "the list after a restart: '$list'"
pass "the installed lorv keeps its list in $STATE_DIR across a restart"
stop_lorv
state_files=$(find "$STATE_DIR" -type f | sort)
[ -n "$state_files" ] || fail "nothing in $STATE_DIR"

# --- Upgrade ------------------------------------------------------------------

echo "00:1a:2b:3c:4d:5f operator" >>/etc/lorv/allow.list
dpkg_with_systemd -i "$deb" || fail "reinstalling failed: $(cat "$work/dpkg.log")"
actions=$(systemctl_actions)
want="try-restart $(printf '%s\n' "${RESTARTED[@]}" | sort | paste -sd ' ')
try-restart lorv@*.service"
[ "$actions" = "$want" ] || fail "an upgrade asked systemd for '$actions', not '$want'"
grep -q '^00:1a:2b:3c:4d:5f operator$' /etc/lorv/allow.list || fail "the upgrade replaced the operator's allow.list"
pass "an upgrade asks only for $want (what runs restarts, what is stopped stays so) and keeps the changed allow.list"

# --- Remove -------------------------------------------------------------------

# What lorv-metrics.service would have written for node_exporter: a removal
# leaves lorv_up 0 there instead of the last counters, and a purge nothing.
textfile_dir=/var/lib/prometheus/node-exporter
made_textfile_dir=no
[ -d "$textfile_dir" ] || { mkdir -p "$textfile_dir"; made_textfile_dir=yes; }
[ $made_textfile_dir = no ] || on_exit "rmdir -p --ignore-fail-on-non-empty $textfile_dir"
on_exit "rm -f $textfile_dir/lorv.prom"
printf 'lorv_requests_tagged_total 0\nlorv_up 1\n' >"$textfile_dir/lorv.prom"
dpkg_with_systemd -r lorv || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
stopped=$(systemctl_actions | grep -w stop)
for u in "${UNITS[@]}"; do
  case $u in *@.service) u=lorv@*.service ;; *@.socket) u=lorv@*.socket ;; esac
  [[ " $stopped " == *" $u "* ]] || fail "dpkg -r did not stop $u (systemctl was asked: '$stopped')"
done
[ "$(cat "$textfile_dir/lorv.prom")" = "$(printf '# HELP lorv_up Whether lorv answered the last run of lorv-metrics.service (1) or not (0).\n# TYPE lorv_up gauge\nlorv_up 0')" ] \
  || fail "after dpkg -r, lorv.prom holds: $(cat "$textfile_dir/lorv.prom")"
for f in "${PACKAGE_FILES[@]}"; do
  keep=no
  for c in "${CONFFILES[@]}"; do [ "$f" = "$c" ] && keep=yes; done
  if [ $keep = yes ]; then
    [ -f "$f" ] || fail "dpkg -r removed the conffile $f"
  else
    [ ! -e "$f" ] || fail "dpkg -r left $f behind"
  fi
done
[ "$(find "$STATE_DIR" -type f | sort)" = "$state_files" ] || fail "dpkg -r changed $STATE_DIR"
grep -q 'operator' /etc/lorv/allow.list || fail "dpkg -r lost the operator's allow.list"
getent group lorv >/dev/null || fail "dpkg -r removed the lorv group"
status=$(dpkg-query -W -f='${Status}' lorv)
[ "$status" = "deinstall ok config-files" ] || fail "status after dpkg -r: $status"
pass "dpkg -r stops every unit (${UNITS[*]}), removes the programs and keeps configuration, state and group"

# --- Purge --------------------------------------------------------------------

dpkg_with_systemd -P lorv || fail "dpkg -P failed: $(cat "$work/dpkg.log")"
for f in /etc/default/lorv /etc/lorv "$STATE_DIR" "$textfile_dir/lorv.prom"; do
  [ ! -e "$f" ] || fail "dpkg -P left $f behind"
done
[ ! -s "$work/run-lorv" ] || fail "dpkg -P left the control socket behind: /run/lorv holds $(cat "$work/run-lorv")"
left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
  /var/lib/systemd/deb-systemd-helper-masked -name 'lorv*' 2>/dev/null)
[ -z "$left" ] || fail "dpkg -P left systemd state behind: $left"
dpkg-query -W lorv >/dev/null 2>&1 && fail "dpkg still knows lorv after dpkg -P"
getent group lorv >/dev/null || fail "dpkg -P removed the lorv group"
pass "dpkg -P removes configuration and $STATE_DIR, and leaves only the lorv group (files may still belong to it)"

#!/usr/bin/env bash
# Two lorvs side by side the way the guide sets them up: lorv.service with
# its port moved as /etc/default/lorv says (LORV_PORT, daemon-reload), and
# the --reverse instance lorv@reverse from the settings file the guide
# writes (taken from docs/deployment.md). The generator makes both
# sockets' drop-ins, the units with them pass systemd-analyze verify, and
# each unit then runs as systemd would run it, without a booted systemd: the
# socket unit's ListenStream= lines (after the drop-in) bound and passed by
# systemd-socket-activate, the service's environment, ExecStartPre,
# ExecStart and ExecStartPost as sh gets them (%i and $$ expanded). Both
# answer, each with its own queue, port, control socket and state file.
#
# Everything runs in a network namespace of its own, inside a mount
# namespace with private /run, /var/lib and /etc/default, so the host's are
# never touched; the seed list's directory is a scratch one.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root needs=unshare needs=systemd-analyze needs=systemd-socket-activate needs=man \
  built=lorv built=tools/lorvctl work=work:/tmp/lorv-instance.XXXXXX
LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
PKG=$LORV_SOURCE_DIR/packaging
chmod 0755 "$work"

# --- The settings, as the files say ------------------------------------------------

mkdir -p "$work/default" "$work/etc-lorv" "$work/gen"
# lorv.service's port moved the way /etc/default/lorv tells.
sed 's/^#LORV_PORT=5341$/LORV_PORT=5350/' "$LORV_SOURCE_DIR/debian/lorv.default" >"$work/default/lorv"
grep -qx 'LORV_PORT=5350' "$work/default/lorv" || fail "debian/lorv.default has no '#LORV_PORT=5341' line to set"
# The instance's file, exactly as the guide writes it.
awk '/^  cat >\/etc\/default\/lorv-reverse <<.EOF.$/ { on = 1; next } on && /^  EOF$/ { exit } on { sub(/^  /, ""); print }' \
  "$LORV_SOURCE_DIR/docs/deployment.md" >"$work/default/lorv-reverse"
[ -s "$work/default/lorv-reverse" ] || fail "docs/deployment.md writes no /etc/default/lorv-reverse"
printf '02:00:00:00:00:01 seeded\n' >"$work/etc-lorv/allow.list"

# The generator, as systemd runs it at daemon-reload, on those files.
unshare -m --propagation private sh -c '
  mount -t tmpfs lorv-test /etc/default && cp "$1"/* /etc/default/ && shift && exec "$@"' \
  _ "$work/default" "$PKG/lorv-etcd-generator" "$work/gen" "$work/gen" "$work/gen" || fail "the generator failed"
for d in lorv.socket.d lorv@reverse.socket.d; do
  [ -s "$work/gen/$d/50-port.conf" ] || fail "no $d/50-port.conf: $(find "$work/gen" -type f)"
done
pass "the generator writes the port drop-ins of lorv.socket and lorv@reverse.socket"

units=$work/units
mkdir -p "$units" "$work/man/man8" "$work/man/man1"
cp "$PKG"/lorv.service "$PKG"/lorv.socket "$PKG"/lorv@.service "$PKG"/lorv@.socket "$units/"
cp "$LORV_SOURCE_DIR/docs/lorv.8" "$work/man/man8/" && cp "$LORV_SOURCE_DIR/docs/lorvctl.1" "$work/man/man1/"
(cd "$units" && SYSTEMD_UNIT_PATH=$work/gen:$units: MANPATH=$work/man \
  systemd-analyze verify lorv.service lorv.socket lorv@reverse.service lorv@reverse.socket) >"$work/verify.log" 2>&1 \
  || fail "systemd-analyze verify failed: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify warned: $(cat "$work/verify.log")"
pass "systemd-analyze verify accepts both units and both instances' sockets with the drop-ins"

# --- The template keeps the unit's sandbox ----------------------------------------
# lorv@.service is a copy of lorv.service (systemd has no include): apart
# from the lines that name the instance, every setting must be the same.
unit_settings() {
  grep -Ev '^(#|$)' "$1" | sed 's/lorv@%i/lorv/g; s/lorv-%i/lorv/g' |
    grep -Ev '^(Description|Environment|EnvironmentFile|ExecStartPre|ExecStart|ExecStartPost)='
}
drift=$(diff <(unit_settings "$PKG/lorv.service") <(unit_settings "$PKG/lorv@.service"))
[ -z "$drift" ] || fail "lorv@.service differs from lorv.service beyond the instance's own lines: $drift"
pass "lorv@.service holds every setting of lorv.service but the instance's own"

# --- The units, run as systemd runs them -----------------------------------------

# unit_lines FILE KEY INSTANCE: the values of KEY= in FILE, %i expanded.
unit_lines() { sed -n "s/^$2=//p" "$1" | sed "s/%i/$3/g"; }
# listens UNIT DROPIN INSTANCE: the socket's ListenStream= values, an empty
# one dropping those before it, as systemd reads a unit and its drop-in.
listens() {
  local v out=()
  while IFS= read -r v; do
    if [ -z "$v" ]; then out=(); else out+=("$v"); fi
  done < <(cat "$1" "$2" | sed -n 's/^ListenStream=//p' | sed "s/%i/$3/g")
  printf '%s\n' "${out[@]}"
}
# shell_of FILE KEY INSTANCE: the command of KEY=/bin/sh -c '...' as sh gets it.
shell_of() {
  local cmd
  cmd=$(sed -n "s/^$2=\/bin\/sh -c '\(.*\)'$/\1/p" "$1" | sed "s/%i/$3/g")
  [ -n "$cmd" ] || fail "no $2=/bin/sh -c '...' in $1"
  cmd=${cmd//\$\$/\$}
  cmd=${cmd//\/usr\/sbin\/lorv/$LORV}
  cmd=${cmd//\/usr\/bin\/lorvctl/$LORVCTL}
  printf '%s\n' "${cmd//\/etc\/lorv\//$work/etc-lorv/}"
}

# run_unit NAME SERVICE SOCKETUNIT DROPIN INSTANCE: one unit's start, in the
# mount namespace below.
run_unit() {
  local name=$1 service=$2 socket=$3 dropin=$4 inst=$5 args=() l d
  while IFS= read -r l; do
    args+=(-l "$l")
    case $l in /*) d=${l%/*}; mkdir -p -m 0755 "$d" ;; esac
  done < <(listens "$socket" "$dropin" "$inst")
  # Environment=, then the EnvironmentFile=, as the unit orders them.
  eval "$(unit_lines "$service" Environment "$inst" | sed 's/^/export /')"
  set -a
  # shellcheck disable=SC1090
  [ -f "$(unit_lines "$service" EnvironmentFile "$inst" | sed 's/^-//')" ] && . "$(unit_lines "$service" EnvironmentFile "$inst" | sed 's/^-//')"
  set +a
  mkdir -p "/var/lib/$(unit_lines "$service" StateDirectory "$inst")"
  sh -c "$(shell_of "$service" ExecStartPre "$inst")" || return 1
  systemd-socket-activate "${args[@]}" -E LORV_PORT -E LORV_ARGS -E PATH \
    /bin/sh -c "$(shell_of "$service" ExecStart "$inst")" >"$work/$name.log" 2>&1 </dev/null &
  echo $! >"$work/$name.pid"
  sh -c "$(shell_of "$service" ExecStartPost "$inst")" >"$work/$name.post" 2>&1
}

new_netns NS
export -f run_unit unit_lines listens shell_of fail
export LORV LORVCTL work
ip netns exec "$NS" unshare -m --propagation private bash -c '
  set -u
  mount -t tmpfs lorv-test /run && mount -t tmpfs lorv-test /var/lib && mount -t tmpfs lorv-test /etc/default \
    && cp "$work"/default/* /etc/default/ || exit 99
  units=$work/units
  ( run_unit lorv "$units/lorv.service" "$units/lorv.socket" "$work/gen/lorv.socket.d/50-port.conf" "" ) \
    || { echo "lorv.service did not start: $(cat "$work/lorv.log" "$work/lorv.post" 2>/dev/null)"; exit 1; }
  ( run_unit reverse "$units/lorv@.service" "$units/lorv@.socket" "$work/gen/lorv@reverse.socket.d/50-port.conf" reverse ) \
    || { echo "lorv@reverse did not start: $(cat "$work/reverse.log" "$work/reverse.post" 2>/dev/null)"; exit 1; }
  # Each takes its own change on its own socket.
  "$LORVCTL" --socket=/run/lorv/lorv.sock allow 02:00:00:00:00:0a first || exit 1
  "$LORVCTL" --socket=/run/lorv-reverse/lorv.sock allow 02:00:00:00:00:0b reverse || exit 1
  {
    echo "port 5350: $("$LORVCTL" --port=5350 list | tr -s " " | tr "\n" ";")"
    echo "port 5342: $("$LORVCTL" --port=5342 list | tr -s " " | tr "\n" ";")"
    # The address of each one'"'"'s change, in each state file.
    for f in /var/lib/lorv/allow.state /var/lib/lorv-reverse/allow.state; do
      echo "$f: 0a $(grep -aic 02:00:00:00:00:0a "$f"), 0b $(grep -aic 02:00:00:00:00:0b "$f")"
    done
    # The queues bound, one line per queue: its number first.
    echo "queues: $(awk "{ print \$1 }" /proc/net/netfilter/nfnetlink_queue | sort -n | tr "\n" " ")"
    for n in lorv reverse; do echo "$n: $(tr "\0" " " </proc/$(cat "$work/$n.pid")/cmdline)"; done
  } >"$work/seen"
' >"$work/run.log" 2>&1 || fail "the units did not run: $(cat "$work/run.log")"

seen() { grep -q -- "$1" "$work/seen" || fail "$2: $(cat "$work/seen")"; }
seen "^port 5350: 02:00:00:00:00:01 seeded;02:00:00:00:00:0A first;$" "lorv.service on its moved port, with its own list"
seen "^port 5342: 02:00:00:00:00:01 seeded;02:00:00:00:00:0B reverse;$" "lorv@reverse on its port, with its own list"
pass "both answer, each on its own port and its own control socket, each seeded from /etc/lorv/allow.list"
seen "^/var/lib/lorv/allow.state: 0a 1, 0b 0$" "lorv.service's state file"
seen "^/var/lib/lorv-reverse/allow.state: 0a 0, 0b 1$" "lorv@reverse's state file"
pass "each keeps its list in a state file of its own"
seen "^queues: 0 1 $" "the queues bound"
seen "^lorv: .*--port=5350 --socket=/run/lorv/lorv.sock .*--state=/var/lib/lorv/allow.state" "lorv.service's options"
seen "^reverse: .*--port=5342 --socket=/run/lorv-reverse/lorv.sock .*--state=/var/lib/lorv-reverse/allow.state --queue-num=1 --reverse" \
  "lorv@reverse's options"
pass "lorv.service reads queue 0, lorv@reverse queue 1 with --reverse"

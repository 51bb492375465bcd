#!/usr/bin/env bash
# A gate that logs in to a 3-member etcd cluster with a user, through the
# operator's routine work: a rolling restart of the members, a full
# restart, and the user's password rotated while the gate follows. After
# each, an address published in etcd must reach the gate's verdicts, and
# while every member is away the gate must say it is not in contact.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/etcd_lib.sh"
require_root
require_etcd
[ -x "$(lorv_bin)" ] || fail "lorv not built: $(lorv_bin)"
VPROBE=$LORV_BUILD_DIR/tests/e2e/tools/verdict_probe
[ -x "$VPROBE" ] || fail "$VPROBE is missing: build first"
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
P=/lorv/allow/
PORT=5341
W=$(mktemp -d /tmp/lorv-etcd-operations-XXXXXX)
on_exit "rm -rf '$W'"

etcd_cluster_start
etcd_gate_user "$P" "$W"
root() { etcdctl_c --user=root:rootpw "$@"; }
etcd_client_ns GATE
ip netns exec "$GATE" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"
ip netns exec "$GATE" "$(lorv_bin)" --port=$PORT --etcd="$(etcd_endpoints)" \
  --etcd-user=gate --etcd-password-file="$W/gate.pw" >>"$W/gate.log" 2>&1 &
GPID=$!
on_exit "kill -9 $GPID 2>/dev/null"

gfail() {
  tail -15 "$W/gate.log" >&2
  fail "$@"
}
counter() { ctl "$GATE" $PORT counters | awk -v k="$1" '$1 == k { print $2 }'; }
# admitted ADDRESS: one request from ADDRESS is let through by the gate.
admitted() {
  printf '%s\n' "$1" >"$W/addr"
  ip netns exec "$GATE" "$VPROBE" "$W/addr" 0 2>/dev/null | grep -qx "probes 1 refused 0"
}
# publish_reaches_gate WHAT ADDRESS: put ADDRESS as root, then wait until
# the gate admits it.
publish_reaches_gate() {
  eventually 60 root put "$P$2" "${1// /-}" >/dev/null || { etcd_logs; fail "$1: cannot put $2"; }
  eventually 30 admitted "$2" || gfail "$1: $2, published in etcd, is still refused by the gate"
}
healthy_all() {
  local i
  for i in 1 2 3; do
    ip netns exec "$ETCD_CLIENT_NS" etcdctl --endpoints="http://$ETCD_NET.1$i:2379" \
      --user=root:rootpw --command-timeout=3s endpoint health >/dev/null 2>&1 || return 1
  done
  etcd_leader >/dev/null
}
since_contact_at_least() {
  local s
  s=$(counter etcd_seconds_since_contact)
  [ -n "$s" ] && awk -v s="$s" -v m="$1" 'BEGIN { exit !(s >= m) }'
}

eventually 20 grep -qF "lorv ready" "$W/gate.log" || gfail "the gate did not start"
wait_port "$GATE" $PORT || gfail "no control port"
admitted 0E:00:00:00:00:01 && gfail "an address never published was admitted"
publish_reaches_gate "first sync" 0E:00:00:00:00:01
pass "a gate with a user follows the cluster"

for i in 1 2 3; do
  etcd_member_stop "$i"
  etcd_member_start "$i"
  eventually 60 healthy_all || { etcd_logs; fail "member $i did not rejoin"; }
done
publish_reaches_gate "rolling restart" 0E:00:00:00:00:02
pass "a rolling restart of the members: the gate logs in again"

for i in 1 2 3; do etcd_member_stop "$i"; done
eventually 30 test "$(counter etcd_connected)" = 0 || gfail "connected while every member is down"
eventually 30 since_contact_at_least 3 ||
  gfail "seconds since contact $(counter etcd_seconds_since_contact) while every member is down"
for i in 1 2 3; do etcd_member_start "$i"; done
eventually 60 healthy_all || { etcd_logs; fail "the cluster did not come back"; }
publish_reaches_gate "full restart" 0E:00:00:00:00:03
[ "$(counter etcd_connected)" = 1 ] || gfail "in sync again but not connected"
pass "a full restart of the members: the gate logs in again"

# The password rotated in etcd, then in the gate's file; the restart makes
# sure that no token from before survives.
printf 'gatepw2\n' | root user passwd gate --interactive=false >/dev/null || fail "user passwd"
printf 'gatepw2\n' >"$W/gate.pw"
for i in 1 2 3; do etcd_member_stop "$i"; done
for i in 1 2 3; do etcd_member_start "$i"; done
eventually 60 healthy_all || { etcd_logs; fail "the cluster did not come back"; }
publish_reaches_gate "password rotated" 0E:00:00:00:00:04
admitted 0E:00:00:00:00:01 || gfail "an address of the first sync is refused after the rotation"
pass "the password rotated while following: the gate logs in with the new one"

#!/usr/bin/env bash
# The guide's "Many gates, one list" followed as written: the commands of
# docs/deployment.md marked "<!-- commands: NAME -->" run as they stand, the
# guide's addresses 10.0.0.1N turned into the test cluster's. They make the
# CA and certificates that a 3-member cluster with client certificates then
# runs on, create the users and roles and enable authentication; a gate logs
# in with the guide's gate user and certificate, and the guide's publish
# command reaches its list. The gate's user may read and not write.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd built=lorv work=W:/tmp/lorv-etcd-guide-XXXXXX
GUIDE=$LORV_SOURCE_DIR/docs/deployment.md
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
PORT=5341
D=$W/pki
mkdir -p "$D"

# guide_commands NAME: the block after the NAME mark, for the test cluster.
guide_commands() {
  awk -v mark="<!-- commands: $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }' "$GUIDE" | sed "s/10\.0\.0\./$ETCD_NET./g"
}
for block in certificates users publish; do
  guide_commands "$block" >"$W/$block.sh"
  [ -s "$W/$block.sh" ] || fail "the guide has no commands marked '$block'"
done

(cd "$D" && bash -e "$W/certificates.sh") >"$W/certificates.log" 2>&1 ||
  fail "the guide's certificate commands: $(tail -5 "$W/certificates.log")"
# The names the test cluster uses, for the guide's files.
for i in 1 2 3; do ln -s "etcd$i.crt" "$D/m$i.crt"; ln -s "etcd$i.key" "$D/m$i.key"; done
ln -s admin.crt "$D/client.crt"
ln -s admin.key "$D/client.key"
etcd_cluster_start tls "$D"

ip netns exec "$ETCD_CLIENT_NS" bash -e -c "cd '$D' && . '$W/users.sh'" >"$W/users.log" 2>&1 ||
  fail "the guide's user commands: $(tail -5 "$W/users.log")"
# Authentication is on: the admin's certificate is root, and a certificate
# without a CN and without a user gets nowhere.
etcdctl_c user list | grep -qx inventory || fail "the admin's certificate is not root"
ETCDCTL_API=3 ip netns exec "$ETCD_CLIENT_NS" etcdctl --endpoints="$(etcd_endpoints)" --cacert="$D/ca.crt" \
  --cert="$D/gate.crt" --key="$D/gate.key" --command-timeout=10s get /lorv/allow/x >/dev/null 2>&1 &&
  fail "authentication is not on"

etcd_client_ns GATE
ip netns exec "$GATE" "$(lorv_bin)" --port=$PORT --etcd="$(etcd_endpoints)" --etcd-cacert="$D/ca.crt" \
  --etcd-cert="$D/gate.crt" --etcd-key="$D/gate.key" --etcd-user=gate --etcd-password-file="$D/gate.password" \
  >>"$W/gate.log" 2>&1 &
on_exit "kill -9 $! 2>/dev/null"
gfail() {
  tail -8 "$W/gate.log" >&2
  fail "$@"
}
eventually 20 grep -qsF "lorv ready" "$W/gate.log" || gfail "the gate did not start"
wait_port "$GATE" $PORT || gfail "no control port"
eventually 30 grep -qF "EtcdFollower: synced, 0 entries" "$W/gate.log" || gfail "the gate never read the prefix"

printf '00:1a:2b:3c:4d:5e boot1\n00:1a:2b\n02:00:00:00:00:01 lab\n' >"$D/allow.list"
ip netns exec "$ETCD_CLIENT_NS" bash -e -c "cd '$D' && PATH='$(dirname "$LORVCTL")':\$PATH && . '$W/publish.sh'" \
  >"$W/publish.out" 2>&1 || fail "the guide's publish command: $(cat "$W/publish.out")"
grep -qx "published 3 entries from allow.list to /lorv/allow/: 3 added, 0 changed, 0 removed" "$W/publish.out" ||
  fail "publish said: $(cat "$W/publish.out")"
gate_list() { ctl "$GATE" $PORT list | awk '$0 != "ok" { print $1, $2 }' | LC_ALL=C sort | tr '\n' ';'; }
want="00:1A:2B ;00:1A:2B:3C:4D:5E boot1;02:00:00:00:00:01 lab;"
holds_list() { [ "$(gate_list)" = "$want" ]; }
eventually 30 holds_list || gfail "the gate holds '$(gate_list)', not '$want'"
pass "the guide's certificates, users and publish command work as written"

# The gate's user reads and may not write; without a certificate nobody gets in.
gate_ctl() {
  ETCDCTL_API=3 ip netns exec "$ETCD_CLIENT_NS" etcdctl --endpoints="$(etcd_endpoints)" --cacert="$D/ca.crt" \
    --command-timeout=10s "$@"
}
gate_ctl --cert="$D/gate.crt" --key="$D/gate.key" --user="gate:$(cat "$D/gate.password")" \
  get --prefix /lorv/allow/ --keys-only | grep -qx "/lorv/allow/00:1A:2B" || fail "the gate user cannot read"
gate_ctl --cert="$D/gate.crt" --key="$D/gate.key" --user="gate:$(cat "$D/gate.password")" \
  put /lorv/allow/0E:0E:0E:0E:0E:0E x 2>"$W/denied" && fail "the gate user could write"
grep -q "permission denied" "$W/denied" || fail "the gate user's put: $(cat "$W/denied")"
gate_ctl --user="inventory:$(cat "$D/inventory.password")" get /lorv/allow/00:1A:2B >/dev/null 2>&1 &&
  fail "a client without a certificate got in"
pass "the gate's user reads and may not write; no certificate, no way in"

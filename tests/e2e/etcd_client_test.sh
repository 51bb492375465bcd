#!/usr/bin/env bash
# The etcd layer against a 3-member cluster in namespaces: the first read of
# 100 000 keys, puts and deletes, the leader killed during a stream of
# changes, a follower cut off while keys change and etcd compacts, a
# read-only user, TLS with client certificates, and what a client the
# members refuse is told. After every fault the follower's list must be
# exactly what `etcdctl get --prefix` shows.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd built=tests/etcd/etcd_probe work=W:/tmp/lorv-etcd-client-XXXXXX
PROBE=$LORV_BUILD_DIR/tests/etcd/etcd_probe
P=/lorv/allow/
PROBE_OPTS=()

probe() { ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" "${PROBE_OPTS[@]}" "$@"; }

# follow NS [OPTIONS...]: a follower of $P in NS, writing into $W.
FOLLOWER=
follow() {
  local ns=$1
  shift
  rm -f "$W/status" "$W/list"
  ip netns exec "$ns" "$PROBE" --endpoints="$(etcd_endpoints)" "$@" follow "$P" "$W" 2>>"$W/follower.log" &
  FOLLOWER=$!
  on_exit "kill $FOLLOWER"
}
stop_follower() { kill "$FOLLOWER" 2>/dev/null; wait "$FOLLOWER" 2>/dev/null; }
status() { awk -v k="$1" '$1 == k { print $2 }' "$W/status" 2>/dev/null; }
synced_to() { local r; r=$(status revision); [ -n "$r" ] && [ "$r" -ge "$1" ]; }
disconnected() { [ "$(status connected)" = 0 ]; }
events_at_least() { local e; e=$(status events); [ -n "$e" ] && [ "$e" -ge "$1" ]; }

# The follower's list equals etcd's content under the prefix, line by line.
same_as_etcd() {
  rm -f "$W/list"
  touch "$W/dump-request"
  eventually 30 test -f "$W/list" || fail "the follower wrote no list"
  etcdctl_c "$@" get --prefix "$P" | paste - - | sed "s|^$P||" >"$W/etcd"
  if ! cmp -s "$W/list" "$W/etcd"; then
    diff "$W/list" "$W/etcd" | head -20 >&2
    fail "the follower's list ($(wc -l <"$W/list") entries) differs from etcd's ($(wc -l <"$W/etcd"))"
  fi
}

etcd_cluster_start
etcd_client_ns GATE

# First read: 100 000 keys, paged, at one revision.
rev=$(probe fill "$P" 100000) || fail "fill"
follow "$GATE"
eventually 120 synced_to "$rev" || fail "no first sync to revision $rev"
same_as_etcd
[ "$(wc -l <"$W/list")" -eq 100000 ] || fail "first read: $(wc -l <"$W/list") entries"
[ "$(status resyncs)" = 0 ] || fail "a resync on the first read"
pass "first read of 100 000 keys"

# Puts, a retag, deletes of single keys and of a range.
etcdctl_c put "${P}00:1A:2B:3C:4D:5E" boot1 >/dev/null
etcdctl_c put "${P}02:00:00:00:00:05" retagged >/dev/null
etcdctl_c put "${P}0A:0B" "" >/dev/null
etcdctl_c del "${P}02:00:00:00:00:07" >/dev/null
etcdctl_c del "${P}02:00:00:00:01:" "${P}02:00:00:00:02:" >/dev/null
rev=$(probe put "${P}0E:0E:0E" sentinel) || fail "put"
eventually 30 synced_to "$rev" || fail "watch: not at revision $rev"
same_as_etcd
grep -qx $'00:1A:2B:3C:4D:5E\tboot1' "$W/list" || fail "put not applied"
[ "$(status events)" -ge 260 ] || fail "watch: $(status events) events"
pass "puts and deletes through the watch"

# The leader dies during a stream of changes; it comes back later.
probe churn "$P" 3000 >"$W/churn" 2>>"$W/churn.log" &
churn=$!
eventually 60 events_at_least 600 || fail "no stream of changes"
leader=$(etcd_leader) || fail "no leader"
etcd_member_kill "$leader"
wait "$churn" || fail "the stream of changes failed"
rev=$(cat "$W/churn")
eventually 60 synced_to "$rev" || fail "after the leader's death: not at revision $rev"
same_as_etcd
etcd_member_start "$leader"
eventually 60 _etcd_healthy || { etcd_logs; etcdctl_c endpoint health >&2; fail "member $leader did not rejoin"; }
pass "leader $leader killed during 3000 changes"

# Cut off while 10 000 keys change and etcd compacts: one full read again,
# to exactly etcd's content.
resyncs=$(status resyncs)
etcd_partition "$GATE"
eventually 30 disconnected || fail "the follower did not notice the partition"
etcdctl_c del "${P}02:00:00:00:1" "${P}02:00:00:00:3" >/dev/null  # 8192 keys
probe churn "$P" "5000+1900" >/dev/null || fail "changes while cut off"
rev=$(probe put "${P}0E:0E:0F" sentinel) || fail "put"
etcdctl_c compact "$rev" >/dev/null || fail "compact"
etcd_heal "$GATE"
eventually 60 synced_to "$rev" || fail "after the partition: not at revision $rev"
same_as_etcd
[ "$(status resyncs)" -eq $((resyncs + 1)) ] || fail "resyncs $(status resyncs), wanted $((resyncs + 1))"
pass "compaction while cut off: one resync, same content"
stop_follower

# A read-only user: reads and watches, may not write.
etcd_gate_user "$P" "$W"
follow "$GATE" --user=gate --password-file="$W/gate.pw"
PROBE_OPTS=(--user=root --password-file="$W/root.pw")
rev=$(probe put "${P}0E:0E:10" by-root) || fail "put as root"
eventually 60 synced_to "$rev" || fail "read-only user: not at revision $rev"
same_as_etcd --user=root:rootpw
printf 'gatepw\n' >"$W/gate2.pw"
PROBE_OPTS=(--user=gate --password-file="$W/gate2.pw")
probe put "${P}0E:0E:11" forbidden 2>"$W/denied"
[ $? -eq 3 ] || fail "the read-only user could write: $(cat "$W/denied")"
grep -q "permission denied" "$W/denied" || fail "no permission denied: $(cat "$W/denied")"
PROBE_OPTS=()
pass "read-only user reads, watches and is denied a put"
stop_follower
for i in 1 2 3; do etcd_member_kill "$i"; done

# TLS with client certificates, on a cluster of its own.
ETCD_CLIENT_NS=
etcd_cluster_start tls
etcd_client_ns GATE
T=$ETCD_TLS_DIR
PROBE_OPTS=(--cacert="$T/ca.crt" --cert="$T/client.crt" --key="$T/client.key")
rev=$(probe fill "$P" 1000) || fail "fill over TLS"
follow "$GATE" --cacert="$T/ca.crt" --cert="$T/client.crt" --key="$T/client.key"
eventually 60 synced_to "$rev" || fail "TLS: not at revision $rev"
rev=$(probe put "${P}0E:0E:12" tls) || fail "put over TLS"
eventually 30 synced_to "$rev" || fail "TLS watch: not at revision $rev"
same_as_etcd
PROBE_OPTS=(--cacert="$T/ca.crt")
probe put "${P}0E:0E:13" nocert 2>/dev/null && fail "a client without a certificate got in"
PROBE_OPTS=(--cacert="$T/ca.crt" --cert="$T/stranger.crt" --key="$T/stranger.key")
probe put "${P}0E:0E:13" stranger 2>/dev/null && fail "a certificate of another CA got in"
PROBE_OPTS=(--cert="$T/client.crt" --key="$T/client.key")
probe put "${P}0E:0E:13" nocheck 2>/dev/null && fail "a member with a certificate we cannot check was trusted"
PROBE_OPTS=()
pass "TLS with client certificates"
stop_follower

# What a client is told when the members refuse it: etcd's own reason where
# its answer gives one, else the member's TLS alert or reset with the hint
# that no certificate was given, never a bare status or "Failed sending data
# to the peer". The last row shows that the CN alone is
# what the first one is refused for.
etcd_gate_user "$P" "$W"
while IFS='|' read -r name cert want; do
  PROBE_OPTS=(--cacert="$T/ca.crt" --user=root --password-file="$W/root.pw")
  [ -n "$cert" ] && PROBE_OPTS+=(--cert="$T/$cert.crt" --key="$T/$cert.key")
  if probe put "${P}0E:0E:14" "$name" </dev/null 2>"$W/refused"; then
    [ -z "$want" ] || fail "$name: got in"
  else
    [ -n "$want" ] || fail "$name: refused: $(cat "$W/refused")"
    grep -Eq "$want" "$W/refused" || fail "$name: $(cat "$W/refused")"
  fi
done <<'CASES'
a certificate with a CN while users are on|client|/v3/auth/authenticate: HTTP status 400: CommonName of client sending a request against gateway will be ignored and not used as expected$
no client certificate||: .* \(no client certificate given\)$
a certificate without a CN|gate|
CASES
PROBE_OPTS=()
pass "a refused client is told why"

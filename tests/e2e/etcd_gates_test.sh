#!/usr/bin/env bash
# Three lorv gates follow one key prefix of a 3-member etcd cluster, every
# gate and member in a namespace of its own on one bridge. After the first
# sync of 100 000 keys, puts and deletes, the leader killed during a stream
# of changes, one gate cut off while keys change and etcd compacts, and a
# gate restarted while etcd is out of reach, each gate's `list` must be
# exactly what `etcdctl get --prefix` shows. While following, the control
# ports refuse changes, and bad keys are counted, logged and left out.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd built=tests/etcd/etcd_probe built=lorv built=tests/e2e/tools/verdict_probe \
  work=W:/tmp/lorv-etcd-gates-XXXXXX
PROBE=$LORV_BUILD_DIR/tests/etcd/etcd_probe
VPROBE=$LORV_BUILD_DIR/tests/e2e/tools/verdict_probe
P=/lorv/allow/
PORT=5341

probe() { ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" "$@"; }

GATE=()
GPID=()
# gate_start I: lorv in gate I's namespace, its state in $W/gI.state.
gate_start() {
  local i=$1
  ip netns exec "${GATE[$i]}" "$(lorv_bin)" --port=$PORT --socket="$W/g$i.sock" --state="$W/g$i.state" \
    --etcd="$(etcd_endpoints)" >>"$W/g$i.log" 2>&1 &
  GPID[$i]=$!
  on_exit "kill -9 ${GPID[$i]} 2>/dev/null"
}
gate_stop() {
  kill -TERM "${GPID[$1]}" 2>/dev/null
  wait "${GPID[$1]}" 2>/dev/null
}
gate_logs() {
  local i
  for i in 1 2 3; do
    printf -- '--- gate %s\n' "$i" >&2
    tail -8 "$W/g$i.log" >&2
  done
}
gfail() {
  gate_logs
  fail "$@"
}
counter() { ctl "${GATE[$1]}" $PORT counters | awk -v k="$2" '$1 == k { print $2 }'; }
at_revision() { local r; r=$(counter "$1" etcd_revision); [ -n "$r" ] && [ "$r" -ge "$2" ]; }
all_at_revision() { at_revision 1 "$1" && at_revision 2 "$1" && at_revision 3 "$1"; }
logged() { grep -qF -- "$2" "$W/g$1.log" 2>/dev/null; }

# Gate I's list and etcd's content, each as "ADDRESS TAG" lines, sorted.
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
gate_list() {
  ip netns exec "${GATE[$1]}" "$LORVCTL" --socket="$W/g$1.sock" list | awk '$0 != "ok" { print $1, $2 }' |
    LC_ALL=C sort
}
etcd_list() {
  etcdctl_c get --prefix "$P" | paste -d '\t' - - | sed "s|^$P||" |
    awk -F'\t' '{ print $1, $2 }' | LC_ALL=C sort
}
same_as_etcd() {
  local i=$1
  etcd_list >"$W/etcd" || fail "etcdctl get"
  gate_list "$i" >"$W/g$i.list"
  if ! cmp -s "$W/g$i.list" "$W/etcd"; then
    diff "$W/g$i.list" "$W/etcd" | head -10 >&2
    gfail "gate $i's list ($(wc -l <"$W/g$i.list") entries) differs from etcd's ($(wc -l <"$W/etcd"))"
  fi
}
all_same_as_etcd() { same_as_etcd 1 && same_as_etcd 2 && same_as_etcd 3; }

etcd_cluster_start
for i in 1 2 3; do
  etcd_client_ns ns
  GATE[$i]=$ns
done
# Gate 3 judges requests sent to 127.0.0.1:67 in its namespace (verdict_probe).
ip netns exec "${GATE[3]}" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"

# The first sync: 100 000 keys, then every gate serves them.
rev=$(probe fill "$P" 100000) || fail "fill"
for i in 1 2 3; do gate_start "$i"; done
for i in 1 2 3; do
  eventually 20 logged "$i" "lorv ready" || gfail "gate $i did not start"
  wait_port "${GATE[$i]}" $PORT
done
eventually 120 all_at_revision "$rev" || gfail "no first sync to revision $rev"
all_same_as_etcd
[ "$(wc -l <"$W/g1.list")" -eq 100000 ] || gfail "first sync: $(wc -l <"$W/g1.list") entries"
[ "$(counter 1 etcd_connected)" = 1 ] || gfail "gate 1 is synced but not connected"
# The follower's counters in lorvctl metrics, as Prometheus text promtool accepts.
ip netns exec "${GATE[1]}" "$LORV_BUILD_DIR/tools/lorvctl" --socket="$W/g1.sock" metrics >"$W/metrics" ||
  gfail "lorvctl metrics"
for m in "lorv_etcd_connected 1" "lorv_etcd_revision $rev" "lorv_etcd_resyncs_total 0" "lorv_etcd_rejected_keys_total 0"; do
  grep -qx "$m" "$W/metrics" || gfail "lorvctl metrics lacks '$m': $(grep etcd "$W/metrics")"
done
grep -q "^# TYPE lorv_etcd_events_applied_total counter$" "$W/metrics" || gfail "events applied is not a counter"
grep -q "^# TYPE lorv_etcd_seconds_since_contact gauge$" "$W/metrics" || gfail "seconds since contact is not a gauge"
if command -v promtool >/dev/null 2>&1; then
  promtool check metrics <"$W/metrics" >"$W/promtool" 2>&1 || gfail "promtool: $(cat "$W/promtool")"
fi
pass "first sync of 100 000 keys on 3 gates"

# Puts and deletes reach every gate.
etcdctl_c put "${P}0E:0E:0E:00:00:01" boot1 >/dev/null || fail "put"
etcdctl_c put "${P}0E:0E:0F" "" >/dev/null || fail "put a prefix, untagged"
rev=$(probe put "${P}0E:0E:0E:00:00:02" boot2) || fail "put"
etcdctl_c del "${P}0E:0E:0E:00:00:02" >/dev/null || fail "del"
rev=$(probe put "${P}0E:0E:0E:00:00:03" boot3) || fail "put"
eventually 20 all_at_revision "$rev" || gfail "the changes did not reach every gate"
all_same_as_etcd
grep -qx "0E:0E:0E:00:00:01 boot1" "$W/g2.list" || gfail "gate 2 lacks the put"
grep -q "^0E:0E:0E:00:00:02 " "$W/g2.list" && gfail "gate 2 kept the deleted key"
pass "puts and deletes reach every gate"

# While following, the control ports refuse changes; reading still works.
expect_reply() { # expect_reply I LINE REPLY
  local got
  got=$(ctl "${GATE[$1]}" $PORT "$2" | tail -1)
  [ "$got" = "$3" ] || gfail "'$2' on gate $1 answered '$got', not '$3'"
}
for line in "allow 0E:0E:0E:00:00:09" "deny 0E:0E:0E:00:00:01" "clear"; do
  expect_reply 1 "$line" "error in command '$line': the list follows etcd (change it there)"
done
expect_reply 1 "ping" "ok"
expect_reply 1 "debug" "ok"
expect_reply 1 "debug off" "ok"
expect_reply 1 "stats 6" "ok"
got=$(ip netns exec "${GATE[1]}" "$LORVCTL" --socket="$W/g1.sock" allow 0E:0E:0E:00:00:09 2>&1)
grep -qF "the list follows etcd (change it there)" <<<"$got" || gfail "the control socket took a change: $got"
same_as_etcd 1
pass "changes refused on the control port and socket while following"

# Bad keys and values: counted, logged with their key (one line a second:
# the first of a burst), never applied, and the sync goes on past them.
rejected0=$(counter 1 etcd_rejected_keys_total)
etcdctl_c put "${P}0e:0e:0e:00:00:04" lower >/dev/null
etcdctl_c put "${P}not-an-address" x >/dev/null
etcdctl_c put "${P}0E:0E:0E:00:00:05" "two words" >/dev/null
rev=$(probe put "${P}0E:0E:0E:00:00:06" good) || fail "put"
eventually 20 all_at_revision "$rev" || gfail "the gates stopped at the bad keys"
[ "$(counter 1 etcd_rejected_keys_total)" -ge $((rejected0 + 3)) ] || gfail "the bad keys were not counted"
eventually 5 logged 1 "'${P}0e:0e:0e:00:00:04'" || gfail "the bad key is not in the log"
gate_list 1 | grep -q "^0E:0E:0E:00:00:05" && gfail "a bad value was applied"
gate_list 1 | grep -qx "0E:0E:0E:00:00:06 good" || gfail "the key after the bad ones is missing"
etcdctl_c del "${P}0e:0e:0e:00:00:04" "${P}0e:0e:0e:00:00:05" >/dev/null
etcdctl_c del "${P}not-an-address" >/dev/null
etcdctl_c del "${P}0E:0E:0E:00:00:05" >/dev/null
pass "bad keys and values counted, logged and left out"

# Kill the leader during a stream of changes.
probe churn "$P" 3000 >"$W/churn" 2>>"$W/churn.log" &
churn=$!
on_exit "kill $churn 2>/dev/null"
sleep 1
leader=$(etcd_leader) || fail "no leader"
etcd_member_kill "$leader"
wait "$churn" || fail "the stream of changes failed"
etcd_member_start "$leader"
eventually 60 _etcd_healthy || fail "the cluster did not recover"
rev=$(probe put "${P}0E:0E:0E:00:00:07" after-kill) || fail "put"
eventually 60 all_at_revision "$rev" || gfail "not every gate reached revision $rev after the leader died"
all_same_as_etcd
pass "the leader killed during 3 000 changes: every gate equals etcd"

# Partition gate 3 while 10 000 keys change and etcd compacts, then heal.
etcd_partition "${GATE[3]}"
not_connected() { [ "$(counter "$1" etcd_connected)" = 0 ]; }
eventually 30 not_connected 3 || gfail "gate 3 still says it is connected while cut off"
probe churn "$P" "10000+10000" >/dev/null || fail "changes while cut off"
rev=$(probe put "${P}0E:0E:0E:00:00:08" after-cut) || fail "put"
etcdctl_c compact "$rev" >/dev/null || fail "compact"
resyncs0=$(counter 3 etcd_resyncs_total)
# Verdicts during the resync: addresses listed before the cut (the first
# fill, which the changes leave alone, so listed after it too) are never
# refused. The probe sees a refusal: an address never listed is.
gate_list 3 | awk '$1 ~ /^..:..:..:..:..:..$/ && NR % 500 == 7 { print $1 }' >"$W/probe-addrs"
[ "$(wc -l <"$W/probe-addrs")" -ge 100 ] || gfail "too few addresses to probe"
echo 0E:0E:0E:0E:0E:0E >"$W/unlisted"
ip netns exec "${GATE[3]}" "$VPROBE" "$W/unlisted" 0 | grep -qx "probes 1 refused 1" ||
  gfail "the verdict probe does not see a refusal"
# The probe starts after the heal: removing the partition's chains makes the
# kernel drop whatever request is queued at that moment, lorv or not.
etcd_heal "${GATE[3]}"
ip netns exec "${GATE[3]}" "$VPROBE" "$W/probe-addrs" 15 >"$W/verdicts" &
vprobe=$!
on_exit "kill $vprobe 2>/dev/null"
! at_revision 3 "$rev" || gfail "gate 3 caught up before its verdicts were probed"
eventually 60 at_revision 3 "$rev" || gfail "gate 3 did not catch up after the heal"
kill -0 "$vprobe" 2>/dev/null || gfail "the resync outlasted the verdict probe"
wait "$vprobe" || gfail "verdict probe"
if grep -q "^refused" "$W/verdicts"; then
  grep "^refused" "$W/verdicts" | head -5 >&2
  gfail "listed addresses refused during the resync: $(grep -c ^refused "$W/verdicts")"
fi
grep -q "^probes [1-9][0-9]* refused 0$" "$W/verdicts" || gfail "verdict probe: $(tail -1 "$W/verdicts")"
same_as_etcd 3
[ "$(counter 3 etcd_resyncs_total)" -gt "$resyncs0" ] || gfail "gate 3 caught up past a compaction without a full read"
pass "gate 3 cut off during 10 000 changes and a compaction converges to etcd ($(tail -1 "$W/verdicts"), none refused)"

# Restart gate 2 while etcd is out of reach: it serves its recorded list at
# once, then catches up once etcd is back.
etcd_partition "${GATE[2]}"
gate_list 2 >"$W/before-restart"
gate_stop 2
: >"$W/g2.log"
gate_start 2
eventually 20 logged 2 "lorv ready" || gfail "gate 2 did not start without etcd"
wait_port "${GATE[2]}" $PORT
gate_list 2 >"$W/after-restart"
cmp -s "$W/before-restart" "$W/after-restart" || gfail "gate 2 did not serve its recorded list at start"
logged 2 "from the recorded revision" || gfail "gate 2 did not resume from its recorded revision"
# A start that reaches no endpoint says why, naming them.
eventually 40 logged 2 "no endpoint of $(etcd_endpoints) answers" ||
  gfail "gate 2 never said that no endpoint answers"
rev=$(probe put "${P}0E:0E:0E:00:00:0A" while-away) || fail "put"
etcd_heal "${GATE[2]}"
eventually 60 at_revision 2 "$rev" || gfail "gate 2 did not catch up once etcd came back"
same_as_etcd 2
pass "a gate restarted without etcd serves its recorded list and catches up"

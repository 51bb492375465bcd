#!/usr/bin/env bash
# A gate that logs in to a 3-member etcd cluster with a user, through the
# operator's routine work: a rolling restart of the members, a full
# restart, and the user's password rotated while the gate follows. After
# each, an address published in etcd must reach the gate's verdicts, and
# while every member is away, or the gate cannot log in, it must say it is
# not in contact. Then publishers of the list: two at once, one killed part
# way, one under etcdctl's lock, one meeting writes by hand.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd built=lorv built=tests/e2e/tools/verdict_probe work=W:/tmp/lorv-etcd-operations-XXXXXX
VPROBE=$LORV_BUILD_DIR/tests/e2e/tools/verdict_probe
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
P=/lorv/allow/
PORT=5341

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
# the gate admits it (a refusal costs the probe 2 s: by the clock, not by
# tries).
publish_reaches_gate() {
  eventually 60 root put "$P$2" "${1// /-}" >/dev/null || { etcd_logs; fail "$1: cannot put $2"; }
  local end=$((SECONDS + 30))
  until admitted "$2"; do
    ((SECONDS < end)) || gfail "$1: $2, published in etcd, is still refused by the gate after 30 s"
    sleep 0.1
  done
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

eventually 20 grep -qsF "lorv ready" "$W/gate.log" || gfail "the gate did not start"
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
not_connected() { [ "$(counter etcd_connected)" = 0 ]; }
eventually 30 not_connected || gfail "connected while every member is down"
eventually 30 since_contact_at_least 3 ||
  gfail "seconds since contact $(counter etcd_seconds_since_contact) while every member is down"
for i in 1 2 3; do etcd_member_start "$i"; done
eventually 60 healthy_all || { etcd_logs; fail "the cluster did not come back"; }
publish_reaches_gate "full restart" 0E:00:00:00:00:03
[ "$(counter etcd_connected)" = 1 ] || gfail "in sync again but not connected"
pass "a full restart of the members: the gate logs in again"

# The password rotated in etcd, and a restart of the members ends the
# gate's token while its file still holds the old password: the members
# answer, but the gate is not in contact and must say so. Then the file
# gets the new password, and the gate logs in with it, no restart.
printf 'gatepw2\n' | root user passwd gate --interactive=false >/dev/null || fail "user passwd"
# Every member must have applied it before it stops: one that replays it
# after its start takes the old password meanwhile.
old_password_refused() {
  local i
  for i in 1 2 3; do
    ! ip netns exec "$ETCD_CLIENT_NS" etcdctl --endpoints="http://$ETCD_NET.1$i:2379" --user=gate:gatepw \
      --command-timeout=3s get "${P}x" >/dev/null 2>&1 || return 1
  done
}
eventually 30 old_password_refused || fail "a member still takes the old password"
for i in 1 2 3; do etcd_member_stop "$i"; done
for i in 1 2 3; do etcd_member_start "$i"; done
eventually 60 healthy_all || { etcd_logs; fail "the cluster did not come back"; }
eventually 30 since_contact_at_least 3 ||
  gfail "seconds since contact $(counter etcd_seconds_since_contact) while the gate cannot log in"
[ "$(counter etcd_connected)" = 0 ] || gfail "connected while the gate cannot log in"
eventually 10 grep -qF "authentication failed" "$W/gate.log" || gfail "the gate did not say that its login failed"
printf 'gatepw2\n' >"$W/gate.pw"
publish_reaches_gate "password rotated" 0E:00:00:00:00:04
admitted 0E:00:00:00:00:01 || gfail "an address of the first sync is refused after the rotation"
pass "the password rotated while following: the gate logs in with the new one"

# Two publishers at once, files of 30 000 entries that share half of them:
# one of them wins, the prefix is exactly its file, and the other exits 1
# saying why. Then a publisher killed part way, and one that meets writes
# by hand during its publish.
make_list() { # make_list FILE FROM TO TAG...
  awk -v from="$2" -v to="$3" -v tag="$4" 'BEGIN {
    for (i = from; i < to; i++) printf "02:00:00:%02X:%02X:%02X %s\n", int(i / 65536), int(i / 256) % 256, i % 256, tag }' >>"$1"
}
: >"$W/a.list"; make_list "$W/a.list" 0 15000 a; make_list "$W/a.list" 15000 30000 s
: >"$W/b.list"; make_list "$W/b.list" 15000 30000 s; make_list "$W/b.list" 30000 45000 b
# Large enough that a publisher of it is still writing when it is killed.
: >"$W/c.list"; make_list "$W/c.list" 50000 250000 c
publish() { # publish FILE: lorvctl publish as root, from the client namespace
  ip netns exec "$ETCD_CLIENT_NS" "$LORVCTL" publish --etcd="$(etcd_endpoints)" \
    --etcd-user=root --etcd-password-file="$W/root.pw" "$1"
}
prefix_is() { # prefix_is FILE: etcd's entries under $P (0E:... aside) are FILE's
  root get --prefix "$P" | paste -d ' ' - - | sed "s|^$P||" | grep -v '^0E:' | LC_ALL=C sort >"$W/etcd"
  LC_ALL=C sort "$1" | cmp -s - "$W/etcd" && return 0
  LC_ALL=C sort "$1" | diff - "$W/etcd" | head -5 >&2
  return 1
}
for round in 1 2 3; do
  root del --prefix "${P}02:" >/dev/null || fail "round $round: cannot empty the prefix"
  publish "$W/a.list" >"$W/a.out" 2>"$W/a.err" &
  a=$!
  publish "$W/b.list" >"$W/b.out" 2>"$W/b.err" &
  b=$!
  wait $a; sa=$?
  wait $b; sb=$?
  case "$sa$sb" in
    01) win=a lose=b ;;
    10) win=b lose=a ;;
    *) fail "round $round: exit statuses $sa and $sb: $(cat "$W/a.err" "$W/b.err")" ;;
  esac
  grep -q "^published 30000 entries from $W/$win.list to $P: " "$W/$win.out" || fail "round $round: $(cat "$W/$win.out")"
  [ ! -s "$W/$lose.out" ] || fail "round $round: the loser printed: $(cat "$W/$lose.out")"
  grep -qE "^lorvctl: another publish (to $P is under way; nothing was published; publish again once it is done|changed $P after [0-9]+ of the changes; nothing more was written; publish again)$" \
    "$W/$lose.err" || fail "round $round: the loser said: $(cat "$W/$lose.err")"
  prefix_is "$W/$win.list" || fail "round $round: etcd holds $(wc -l <"$W/etcd") entries, not $win.list's 30000"
done
pass "two publishers at once: the prefix is exactly one file, the other exits 1"

# The lock is etcdctl lock's: an operator who holds it keeps publishers out.
publish "$W/a.list" >/dev/null || fail "publish a.list"
root lock "$(sed 's|/$||' <<<"$P").lock" -- ip netns exec "$ETCD_CLIENT_NS" "$LORVCTL" publish \
  --etcd="$(etcd_endpoints)" --etcd-user=root --etcd-password-file="$W/root.pw" "$W/b.list" \
  >"$W/held.out" 2>&1
grep -qx "lorvctl: another publish to $P is under way; nothing was published; publish again once it is done" \
  "$W/held.out" || fail "under etcdctl lock: $(cat "$W/held.out")"
prefix_is "$W/a.list" || fail "a publish under someone else's lock wrote"

# Killed part way: its lock goes with its lease, and the next publish works.
# (ip netns exec becomes lorvctl: $! is its pid)
ip netns exec "$ETCD_CLIENT_NS" "$LORVCTL" publish --etcd="$(etcd_endpoints)" \
  --etcd-user=root --etcd-password-file="$W/root.pw" "$W/c.list" >/dev/null 2>&1 &
killed=$!
part_way() {
  local n
  n=$(root get --prefix "${P}02:" --limit=1 -w fields | awk '$1 == "\"Count\"" { print $3 }')
  [ -n "$n" ] && [ "$n" -gt 30000 ]
}
eventually 30 part_way || fail "the publisher to be killed wrote nothing"
kill -9 $killed
wait $killed 2>/dev/null
publish "$W/a.list" >/dev/null 2>"$W/killed.err" && fail "a publish went on while a killed one held the lock"
grep -qx "lorvctl: another publish to $P is under way; nothing was published; publish again once it is done" \
  "$W/killed.err" || fail "after the kill: $(cat "$W/killed.err")"
eventually 30 publish "$W/a.list" >/dev/null 2>&1 || fail "the lock of a killed publisher was never freed"
prefix_is "$W/a.list" || fail "after the killed publisher: etcd is not a.list"

# Writes by hand during a publish: the publisher stops and says so.
( while :; do root put "${P}0E:00:00:00:01:00" by-hand >/dev/null; done ) &
writer=$!
on_exit "kill $writer 2>/dev/null"
written_by_hand() { root get "${P}0E:00:00:00:01:00" --print-value-only | grep -qx by-hand; }
eventually 10 written_by_hand || fail "the writes by hand do not happen"
publish "$W/b.list" >/dev/null 2>"$W/hand.err" && fail "a publish went on over writes by hand"
kill $writer
grep -qE "^lorvctl: another publish changed $P after [0-9]+ of the changes; nothing more was written; publish again$" \
  "$W/hand.err" || fail "over writes by hand: $(cat "$W/hand.err")"
# A key of both files deleted by hand again and again: a publish of b over a
# leaves it alone (or puts it back), and must not say it published b.
publish "$W/a.list" >/dev/null || fail "publish a.list"
( while :; do root del "${P}02:00:00:00:3A:98" >/dev/null; done ) &
deleter=$!
on_exit "kill $deleter 2>/dev/null"
deleted_by_hand() { [ -z "$(root get "${P}02:00:00:00:3A:98")" ]; }
eventually 10 deleted_by_hand || fail "the deletes by hand do not happen"
publish "$W/b.list" >/dev/null 2>"$W/del.err" && fail "a publish said it published over deletes by hand"
kill $deleter
# (b puts the key back, as missing when it read; the deletes go on)
grep -qx "lorvctl: another publish changed $P: it held 29999 keys, not 30000, when the last of the changes was made; publish again" \
  "$W/del.err" || fail "over deletes by hand: $(cat "$W/del.err")"
pass "one lock for etcdctl and lorvctl; a killed publisher frees it; writes by hand stop a publish"

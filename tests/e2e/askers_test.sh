#!/usr/bin/env bash
# Why does this device get no address? Real busybox udhcpc clients behind
# the bridge, lorv judging their requests, and what lorvctl refused and
# lorvctl why then say of them: the refused client with the count of the
# requests it sent (captured on its own link), a listed one with its tag,
# and one listed under a shorter untagged prefix, which decides.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open topology root needs=tcpdump built=lorv built=tools/lorvctl
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl

PORT=5341
REFUSED=02:4d:00:00:00:02  # never listed
LISTED=02:4d:00:00:00:01   # listed with a tag
SHADOWED=02:4d:55:00:00:03 # listed with a tag, under the untagged prefix 02:4d:55

ctl_ok() {
  local out
  out=$(ctl "$TOPO_BRIDGE" "$PORT" "$1")
  [ "$out" = "ok" ] || fail "control '$1' answered: $out"
}
lorvctl() { ip netns exec "$TOPO_BRIDGE" "$LORVCTL" --port="$PORT" "$@"; }

# asks NS DISCOVERS: one udhcpc run of at most DISCOVERS discovers, with the
# requests it sends to port 67 captured on its own eth0; prints how many it
# sent. Status 0 with a lease.
asks() {
  local ns=$1 tries=$2 pcap="$TOPO_DIR/$1.pcap" rc=0
  ip netns exec "$ns" tcpdump -i eth0 -n -U --immediate-mode -w "$pcap" 'udp dst port 67' \
    </dev/null >"$TOPO_DIR/$ns.tcpdump" 2>&1 &
  local capture=$!
  eventually 10 grep -q 'listening on' "$TOPO_DIR/$ns.tcpdump" || fail "tcpdump did not start in $ns"
  topo_dhcp "$ns" "$tries" >/dev/null || rc=$?
  # The last request is on the link before udhcpc returns; tcpdump writes
  # each packet as it comes (-U) and flushes on SIGINT.
  kill -INT "$capture"
  wait "$capture" 2>/dev/null || true
  tcpdump -r "$pcap" -n 2>/dev/null | wc -l
  return "$rc"
}

# A stamp lorv shows is whole seconds of the clock it read at its start
# plus the seconds since: within a second of the wall clock either way.
iso() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }
within() { # within STAMP: the text lies between the run's start and now
  [[ ! $1 < $(iso $((began - 1))) ]] && [[ ! $1 > $(iso $(($(date +%s) + 1))) ]]
}
# seen_lines REPLY N ACCEPTED: the counts lines of why's reply, and stamps
# within the run, the first not after the last.
seen_ok() {
  local reply=$1 n=$2 accepted=$3 first last
  grep -qx "requests $n" <<<"$reply" && grep -qx "accepted $accepted" <<<"$reply" &&
    grep -qx "refused $((n - accepted))" <<<"$reply" || return 1
  first=$(sed -n 's/^first_seen //p' <<<"$reply")
  last=$(sed -n 's/^last_seen //p' <<<"$reply")
  within "$first" && within "$last" && [[ ! $first > $last ]]
}

topo_create 10.78.0
# The deployment guide's rule: a broadcast request is queued once, on its
# way to the server's port, not once per port it is flooded to.
ip netns exec "$TOPO_BRIDGE" iptables-nft -F FORWARD
ip netns exec "$TOPO_BRIDGE" iptables-nft -A FORWARD -m physdev --physdev-is-bridged --physdev-out srv \
  -p udp --dport 67 -j NFQUEUE --queue-num 0 || fail "cannot add the guide's NFQUEUE rule"
topo_add_client C_REFUSED "$REFUSED"
topo_add_client C_LISTED "$LISTED"
topo_add_client C_SHADOWED "$SHADOWED"
began=$(date +%s)
topo_start_lorv "$PORT"
ctl_ok "allow $LISTED boot-7"
ctl_ok "allow 02:4d:55"
ctl_ok "allow $SHADOWED never-written"

refusedSent=0
refusedSent=$(asks "$C_REFUSED" 3) && fail "the unlisted client $REFUSED got a lease"
check "the refused client sent its discovers (captured: $refusedSent)" test "$refusedSent" -ge 3
listedSent=$(asks "$C_LISTED" 3) || fail "the listed client $LISTED got no lease"
shadowedSent=$(asks "$C_SHADOWED" 3) || fail "the client $SHADOWED under the prefix got no lease"

# Each verdict is judged and recorded before it leaves, so by now all of it
# is in the table.
out=$(lorvctl refused) || fail "lorvctl refused failed: $out"
check "refused lists the refused client alone, with its $refusedSent requests" \
  bash -c '[[ $1 =~ ^02:4D:00:00:00:02\ $2\ ([-0-9T:]+Z)\ ([-0-9T:]+Z)$ ]]' _ "$out" "$refusedSent"
first=$(awk '{ print $3 }' <<<"$out")
last=$(awk '{ print $4 }' <<<"$out")
check "its first and last seen lie within the run, in order ($first, $last)" \
  bash -c "$(declare -f iso within); began=$began; within \$1 && within \$2 && [[ ! \$1 > \$2 ]]" _ "$first" "$last"
check "refused 1 shows the same line" test "$(lorvctl refused 1)" = "$out"

why=$(lorvctl why "$REFUSED") || fail "lorvctl why $REFUSED failed: $why"
check "why of the refused client: no entry decides, dropped" \
  test "$(head -n 3 <<<"$why")" = $'address 02:4D:00:00:00:02\ndecides none\nverdict drop'
check "why of the refused client: $refusedSent requests, all refused, no tag" \
  bash -c "$(declare -f iso within seen_ok); began=$began; seen_ok \"\$1\" $refusedSent 0 && [ \$(wc -l <<<\"\$1\") = 8 ]" _ "$why"

why=$(lorvctl why "$LISTED") || fail "lorvctl why $LISTED failed: $why"
check "why of the listed client: its entry decides with its tag, accepted" \
  test "$(head -n 3 <<<"$why")" = $'address 02:4D:00:00:00:01\ndecides 02:4D:00:00:00:01 6 boot-7\nverdict accept'
check "why of the listed client: its $listedSent requests accepted, boot-7 written last" \
  bash -c "$(declare -f iso within seen_ok); began=$began; seen_ok \"\$1\" $listedSent $listedSent && [ \"\$(tail -n 1 <<<\"\$1\")\" = 'last_tag boot-7' ]" _ "$why"

why=$(lorvctl why "$SHADOWED") || fail "lorvctl why $SHADOWED failed: $why"
check "why under the untagged prefix: the prefix decides, the tagged address is shadowed" \
  test "$(head -n 4 <<<"$why")" = $'address 02:4D:55:00:00:03\ndecides 02:4D:55 3\nshadowed 02:4D:55:00:00:03 6 never-written\nverdict accept'
check "why under the prefix: $shadowedSent requests accepted, and no tag was ever written" \
  bash -c "$(declare -f iso within seen_ok); began=$began; seen_ok \"\$1\" $shadowedSent $shadowedSent && ! grep -q '^last_tag' <<<\"\$1\"" _ "$why"

why=$(lorvctl why 02:4d:00:00:00:99) || fail "lorvctl why of a silent address failed: $why"
check "why of an address that never asked: seen none" \
  test "$why" = $'address 02:4D:00:00:00:99\ndecides none\nverdict drop\nseen none'
out=$(lorvctl counters)
check "counters: three addresses in the table, none left unplaced" \
  bash -c 'grep -qx "refused_table_addresses 3" <<<"$1" && grep -qx "refused_table_unplaced_total 0" <<<"$1"' _ "$out"
check "lorv exits on SIGTERM" topo_stop_lorv
check "with status 0 (was $TOPO_RC)" test "$TOPO_RC" -eq 0

# With the table off the verdicts are the same and nothing is recorded.
topo_start_lorv "$PORT" --refused-table=0
ctl_ok "allow $LISTED boot-7"
asks "$C_REFUSED" 2 >/dev/null && fail "the unlisted client got a lease with the table off"
check "with --refused-table=0, refused shows nothing" test -z "$(lorvctl refused)"
check "and why says the table is off" \
  test "$(lorvctl why "$LISTED")" = $'address 02:4D:00:00:00:01\ndecides 02:4D:00:00:00:01 6 boot-7\nverdict accept\nseen untracked'
check "lorv exits on SIGTERM" topo_stop_lorv

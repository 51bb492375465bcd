#!/usr/bin/env bash
# The guide's bridge rule (taken from docs/deployment.md) on a bridge of four
# ports, the server's and three clients': a broadcast request, flooded to
# every other port, is judged once, so lorv's counters count requests; a
# listed client's requests reach the server and an unlisted one's do not,
# from whichever client port they come.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open topology root built=tests/e2e/tools/bootp_send built=tests/e2e/tools/pcap_bootp built=lorv
PORT=5341
LISTED=02:4d:00:00:00:01
UNLISTED=02:4d:00:00:00:02
IDLE=02:4d:00:00:00:03

# The iptables rule of the bridge section, its continuation joined, with the
# guide's port names turned into the topology's (srv faces the server, c0 is
# the first client's).
rule=$(awk '/^## 3\. A bridge/ { on = 1 } on && /^iptables -A FORWARD/ { r = $0; while (r ~ /\\$/) { sub(/\\$/, "", r); getline l; r = r l } print r; exit }' \
  "$LORV_SOURCE_DIR/docs/deployment.md" | tr -s ' ')
[ -n "$rule" ] || fail "no iptables rule in the bridge section of docs/deployment.md"
rule=${rule//srv0/srv}
rule=${rule//lan0/c0}

topo_create 10.78.0
topo_add_client A "$LISTED"
topo_add_client B "$UNLISTED"
topo_add_client C "$IDLE"
ip netns exec "$TOPO_BRIDGE" iptables-nft -F FORWARD
# shellcheck disable=SC2086 # the rule's words, as the shell splits them
ip netns exec "$TOPO_BRIDGE" ${rule/iptables/iptables-nft} || fail "the guide's rule does not load: $rule"
topo_capture_start
topo_start_lorv "$PORT"
[ "$(ctl "$TOPO_BRIDGE" "$PORT" "allow $LISTED")" = ok ] || fail "allow failed"

send() { ip netns exec "$1" "$LORV_BUILD_DIR/tests/e2e/tools/bootp_send" eth0 300 >/dev/null || fail "bootp_send failed"; }
arrived() { [ "$(topo_captured | grep -c "mac=${LISTED^^} ")" -ge "$1" ]; }
counter() { ctl "$TOPO_BRIDGE" "$PORT" counters | sed -n "s/^$1 //p"; }

for _ in 1 2 3; do send "$A"; send "$B"; done
# A last listed request: once it reached the server, every copy of those
# before it has been judged (the bridge queues all copies of one request
# before the next, and lorv answers the queue in order).
send "$A"
eventually 10 arrived 4 || fail "the listed client's requests did not all reach the server: $(topo_captured)"
[ "$(topo_captured | grep -c "mac=${UNLISTED^^} ")" = 0 ] || fail "the unlisted client's requests reached the server"
pass "with '$rule', the listed client's requests reach the server, the unlisted one's do not"
got="requests $(counter requests), accepted $(counter accepted), denied $(counter denied)"
[ "$got" = "requests 7, accepted 4, denied 3" ] || fail "7 requests (4 listed, 3 not) on a bridge of 4 ports counted as: $got"
pass "7 requests on a bridge of 4 ports: one verdict each ($got)"

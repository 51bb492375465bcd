#!/usr/bin/env bash
# Real DHCP through lorv: busybox udhcpc clients behind a bridge whose FORWARD
# path queues DHCP requests to lorv, dnsmasq serving leases on the far side.
# Verdicts are judged by whether a client gets a lease; tags by the bytes of
# the requests as captured on the server's interface.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open topology root built=tests/e2e/tools/bootp_send built=tests/e2e/tools/pcap_bootp built=lorv

PORT=5341
LISTED=02:4c:00:00:00:01   # allowed, no tag
UNLISTED=02:4c:00:00:00:02 # never allowed
TAGGED=02:4c:00:00:00:03   # allowed with a tag
BYPREFIX=02:4c:77:00:00:04 # covered only by the prefix 02:4C:77
BIG=02:4c:00:00:00:05      # sends a crafted request of more than 1024 bytes

ctl_ok() { # ctl_ok LINE: the command is answered with ok
  local out
  out=$(ctl "$TOPO_BRIDGE" "$PORT" "$1")
  [ "$out" = "ok" ] || fail "control '$1' answered: $out"
}
leases() { # leases NS: gets an address; records it for the summary
  local addr
  addr=$(topo_dhcp "$1" 4) || return 1
  [ -n "$addr" ] || return 1
  printf '  %-9s udhcpc %s: lease %s\n' "$MODE" "$(mac_of "$1")" "$addr" >>"$TOPO_DIR/exchanges"
}
refused() { # refused NS: the client gives up without a lease
  if topo_dhcp "$1" 2 >/dev/null; then return 1; fi
  printf '  %-9s udhcpc %s: no lease\n' "$MODE" "$(mac_of "$1")" >>"$TOPO_DIR/exchanges"
}
mac_of() { ip -n "$1" link show eth0 | awk '/link\/ether/ { print toupper($2) }'; }
logged() { topo_lorv_logged "$1"; }
captured_for() { # captured_for MAC: capture lines of that client's requests
  local all
  all=$(topo_captured) || fail "cannot read the server-side capture"
  grep -F "mac=${1^^} " <<<"$all" || true
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; } # field NAME LINE
has_capture() { [ "$(captured_for "$1" | wc -l)" -ge "${2:-1}" ]; }
exchange_seen() { # exchange_seen MAC: discover and request of a lease captured
  eventually 5 has_capture "$1" 2 || fail "the server-side capture lacks the requests of $1"
  captured_for "$1"
}

topo_create 10.77.0
topo_add_client C_LISTED "$LISTED"
topo_add_client C_UNLISTED "$UNLISTED"
topo_add_client C_TAGGED "$TAGGED"
topo_add_client C_PREFIX "$BYPREFIX"
topo_add_client C_BIG "$BIG"
topo_capture_start
: >"$TOPO_DIR/exchanges"

# --- normal mode -----------------------------------------------------------
MODE=normal
topo_start_lorv "$PORT" --debug
ctl_ok "allow $LISTED"
ctl_ok "allow $TAGGED blue-42"
ctl_ok "allow 02:4c:77 pfx-tag"
ctl_ok "allow $BIG big-tag"

check "listed client $LISTED gets a lease" leases "$C_LISTED"
check "lorv logged the listed client as Found and ALLOWED, with no tag" \
  bash -c 'grep -qF "Packet received from $1: Found and ALLOWED" "$2" && grep -qF "No tag for $1" "$2"' \
  _ "${LISTED^^}" "$TOPO_LORV_LOG"
check "unlisted client $UNLISTED gets no lease" refused "$C_UNLISTED"
check "lorv dropped the unlisted client's requests itself" \
  logged "Packet received from ${UNLISTED^^}: Not found and DENIED"
check "no request of the unlisted client reached the server" test -z "$(captured_for "$UNLISTED")"
check "client $BYPREFIX covered by the prefix 02:4C:77 gets a lease" leases "$C_PREFIX"
check "the match is named by the prefix, not the full address" \
  logged "Packet received from 02:4C:77: Found and ALLOWED"
check "tagged client $TAGGED gets a lease" leases "$C_TAGGED"

# The listed client without a tag: its requests arrive as sent (udhcpc
# computes a UDP checksum, so a cleared one would show).
untagged=$(exchange_seen "$LISTED")
check "untagged requests arrive unchanged (checksum kept, no tag)" \
  bash -c '[ -n "$1" ] && ! grep -qE "udpsum=0000|tag=[^ ]" <<<"$1"' _ "$untagged"

# Every request of the tagged client, discover and request alike, carries
# the tag as the server sees it.
tagged=$(exchange_seen "$TAGGED")
check "server sees UDP checksum 0, BOOTP byte 44 zero, bytes 45..76 'blue-42' then zeros" \
  bash -c '! grep -vE "udpsum=0000 b44=00 tag=blue-42 pad=zero" <<<"$1"' _ "$tagged"
prefixed=$(exchange_seen "$BYPREFIX")
check "the prefix entry's tag is written for a client it covers" \
  bash -c '[ -n "$1" ] && ! grep -vE "udpsum=0000 b44=00 tag=pfx-tag pad=zero" <<<"$1"' _ "$prefixed"

# A request longer than the kernel's default copy range for lorv: sname and
# file are filled with letters and the options padded with patterned bytes
# by the sender, so any truncation or stray change shows in the fingerprints.
sent=$(ip netns exec "$C_BIG" "$LORV_BUILD_DIR/tests/e2e/tools/bootp_send" eth0 1400) ||
  fail "bootp_send failed"
check "lorv judged the 1400-byte request" eventually 5 logged "Writing tag 'big-tag' for ${BIG^^}"
check "the 1400-byte request reaches the server" eventually 5 has_capture "$BIG"
got=$(captured_for "$BIG")
printf '  %-9s bootp_send %s: 1400-byte discover, %s bytes arrived\n' "$MODE" "${BIG^^}" \
  "$(field caplen "$got")" >>"$TOPO_DIR/exchanges"
check "it arrives whole: IPv4 length 1400, 1400 bytes on the wire" \
  test "$(field iplen "$got") $(field caplen "$got")" = "1400 1400"
check "it arrives tagged: checksum 0, byte 44 zero (was $(field b44 "$sent")), 'big-tag' then zeros" \
  bash -c '[[ $1 == *"udpsum=0000 b44=00 tag=big-tag pad=zero"* ]]' _ "$got"
check "bytes 0..43 and 77..1371 of its BOOTP message are as sent" \
  test "$(field head "$got") $(field rest "$got")" = "$(field head "$sent") $(field rest "$sent")"

ctl_ok "deny $LISTED"
check "after deny, $LISTED gets no lease" refused "$C_LISTED"
check "lorv dropped it as Not found" logged "Packet received from ${LISTED^^}: Not found and DENIED"

# A second daemon on the queue the first one holds: it must say why and fail.
second_log="$TOPO_DIR/lorv-second.log"
ip netns exec "$TOPO_BRIDGE" "$(lorv_bin)" --port=$((PORT + 1)) </dev/null >"$second_log" 2>&1 &
topo_wait_exit $! 15 || { cat "$second_log" >&2; fail "a second lorv on queue 0 still runs after 15 s"; }
check "second lorv on queue 0 logs the PacketQueue exception with its text" \
  grep -qE 'PacketQueue Exception: .*Could not create NFQ queue' "$second_log"
check "second lorv exits with status 1 (was $TOPO_RC)" test "$TOPO_RC" -eq 1
check "the first lorv still serves: tagged client gets a lease again" leases "$C_TAGGED"

check "lorv exits on SIGTERM" topo_stop_lorv
check "with status 0 (was $TOPO_RC)" test "$TOPO_RC" -eq 0

# --- reverse mode ------------------------------------------------------------
MODE=--reverse
topo_start_lorv "$PORT" --debug --reverse
ctl_ok "allow $LISTED rev-tag"
check "--reverse: listed client $LISTED gets no lease" refused "$C_LISTED"
check "--reverse: lorv logged it as Found and DENIED" \
  logged "Packet received from ${LISTED^^}: Found and DENIED"
check "--reverse: the dropped listed client's tag is not written" bash -c '! grep -q "Writing tag" "$1"' _ "$TOPO_LORV_LOG"
check "--reverse: unlisted client $UNLISTED gets a lease" leases "$C_UNLISTED"
passed=$(exchange_seen "$UNLISTED")
check "--reverse: no tag is written for a passing unlisted client" \
  bash -c '! grep -q "tag=[^ ]" <<<"$1"' _ "$passed"
check "lorv --reverse exits on SIGTERM" topo_stop_lorv
check "with status 0 (was $TOPO_RC)" test "$TOPO_RC" -eq 0

echo "DHCP exchanges run:"
cat "$TOPO_DIR/exchanges"

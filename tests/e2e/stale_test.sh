#!/usr/bin/env bash
# `lorvctl stale` with real DHCP clients: two listed devices behind the
# bridge, one of which gets a lease through lorv (busybox udhcpc, dnsmasq on
# the far side) while the other never asks. Every entry is listed by
# `stale 0`; one that decided nothing since start by `stale SECONDS` for a
# span longer than lorv has run, the one that let its client in only once
# a second has passed since. A `load --replace` of the same list keeps
# what each entry decided.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open topology root built=lorv built=tools/lorvctl work=work
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl

PORT=5341
ASKS=02:4c:00:00:01:01   # listed, asks for a lease
SILENT=02:4c:00:00:01:02 # listed, never asks
ASKS_LINE="02:4C:00:00:01:01 lab-7"
SILENT_LINE="02:4C:00:00:01:02 "

# stale_is SECONDS LINE...: lorvctl stale SECONDS prints exactly these lines.
stale_is() {
  local secs=$1 out want
  shift
  out=$(ip netns exec "$TOPO_BRIDGE" "$LORVCTL" --port=$PORT stale "$secs") || return 1
  want=$(printf '%s\n' "$@")
  [ "$(sort <<<"$out")" = "$(sort <<<"$want")" ] || { echo "stale $secs printed: $out" >&2; return 1; }
}
mono_second() { cut -d. -f1 /proc/uptime; }

topo_create 10.77.0
topo_add_client C_ASKS "$ASKS"
topo_add_client C_SILENT "$SILENT"
topo_start_lorv "$PORT"
for line in "allow $ASKS lab-7" "allow $SILENT"; do
  [ "$(ctl "$TOPO_BRIDGE" "$PORT" "$line")" = ok ] || fail "control '$line' was refused"
done

check "before any request both entries are stale, whatever the span" \
  stale_is 4294967295 "$ASKS_LINE" "$SILENT_LINE"
check "listed client $ASKS gets a lease" topo_dhcp "$C_ASKS" 4
asked=$(mono_second)
check "stale 0 lists every entry" stale_is 0 "$ASKS_LINE" "$SILENT_LINE"
check "stale 3600 lists the entry whose client never asked, not the other" stale_is 3600 "$SILENT_LINE"
printf '%s\n' "$ASKS_LINE" "$SILENT" >"$work/same.list"
replaced=$(ip netns exec "$TOPO_BRIDGE" "$LORVCTL" --port=$PORT load --replace "$work/same.list") ||
  fail "load --replace of the same list failed: $replaced"
[ "$replaced" = "loaded 2 entries from $work/same.list, replacing 2 entries" ] || fail "load --replace said: $replaced"
check "after a replace with the same entries, stale 3600 still lists only the one that never asked" \
  stale_is 3600 "$SILENT_LINE"
check "a malformed span is refused with exit status 1" \
  bash -c '! out=$(ip netns exec "$1" "$2" --port="$3" stale 1h 2>&1) && [ "$out" = "error in command '"'"'stale 1h'"'"': syntax error" ]' \
  _ "$TOPO_BRIDGE" "$LORVCTL" "$PORT"
# Over a second on (two seconds of uptime after the lease's last request),
# the client that asked has decided nothing for a second too.
past() { [ "$(mono_second)" -gt "$((asked + 2))" ]; }
eventually 5 past || fail "the clock did not move on"
check "stale 1 lists both once a second has passed" stale_is 1 "$ASKS_LINE" "$SILENT_LINE"
check "lorv exits on SIGTERM" topo_stop_lorv

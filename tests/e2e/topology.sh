# A small DHCP network in throwaway namespaces, for scripts that source lib.sh
# first and then this file:
#
#   client ns(es) --veth--> bridge ns: br0 --veth--> server ns: dnsmasq
#
# Bridged IPv4 goes through iptables there (br_netfilter), and one FORWARD
# rule hands UDP to port 67 to an NFQUEUE queue, which is where lorv sits.
# The server's addresses exist only inside these namespaces. Every namespace,
# process and file made here is removed at exit by lib.sh's clean-up (the
# processes all run inside the namespaces, whose removal ends them).
#
# After topo_create:  TOPO_BRIDGE, TOPO_SERVER (namespace names), TOPO_DIR
# (scratch directory), TOPO_NET (first three octets of the served subnet).

TOPO_CLIENTS=()
TOPO_LORV_RUNS=0
TOPO_LORV_PID=""
TOPO_LORV_LOG=""
TOPO_CAPTURE_FILE=""

# show_logs: what check shows on a failure, the ends of lorv's log and
# dnsmasq's; a script may define its own after sourcing this file.
show_logs() {
  [ -n "${TOPO_LORV_LOG:-}" ] && { echo "--- lorv log"; tail -n 40 "$TOPO_LORV_LOG"; } >&2
  [ -n "${TOPO_DIR:-}" ] && [ -f "$TOPO_DIR/dnsmasq.log" ] && { echo "--- dnsmasq log"; tail -n 20 "$TOPO_DIR/dnsmasq.log"; } >&2
  return 0
}

_topo_quiet_ns() {
  # No IPv6 chatter (router solicitations, DAD) on the captured links.
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# topo_create [NET]: bridge and server namespaces, linked, with dnsmasq
# serving NET.10 to NET.99 (NET defaults to 10.77.0) and the queue rule for
# queue 0 in place. Returns once dnsmasq listens.
topo_create() {
  TOPO_NET=${1:-10.77.0}
  TOPO_DIR=$(mktemp -d /tmp/lorv-topo.XXXXXX) || fail "cannot make a scratch directory"
  on_exit "rm -rf '$TOPO_DIR'"

  new_netns TOPO_BRIDGE
  new_netns TOPO_SERVER
  _topo_quiet_ns "$TOPO_BRIDGE"
  _topo_quiet_ns "$TOPO_SERVER"

  ip -n "$TOPO_BRIDGE" link add br0 type bridge || fail "cannot create br0"
  ip -n "$TOPO_BRIDGE" link set br0 up
  ip netns exec "$TOPO_BRIDGE" sysctl -qw net.bridge.bridge-nf-call-iptables=1 ||
    fail "br_netfilter is not available (net.bridge.bridge-nf-call-iptables)"

  ip -n "$TOPO_BRIDGE" link add srv type veth peer name eth0 netns "$TOPO_SERVER" ||
    fail "cannot create the server link"
  ip -n "$TOPO_BRIDGE" link set srv master br0 up
  ip -n "$TOPO_SERVER" addr add "$TOPO_NET.1/24" dev eth0
  ip -n "$TOPO_SERVER" link set eth0 up

  topo_queue_rule 0
  _topo_start_dnsmasq
}

# topo_queue_rule NUM: the FORWARD rule sends DHCP requests to queue NUM.
topo_queue_rule() {
  ip netns exec "$TOPO_BRIDGE" iptables-nft -F FORWARD
  ip netns exec "$TOPO_BRIDGE" iptables-nft -A FORWARD -p udp --dport 67 -j NFQUEUE --queue-num "$1" ||
    fail "cannot add the NFQUEUE rule (iptables-nft)"
}

_topo_dnsmasq_listens() {
  ip netns exec "$TOPO_SERVER" ss -Hlun 'sport = :67' 2>/dev/null | grep -q .
}

_topo_start_dnsmasq() {
  ip netns exec "$TOPO_SERVER" /usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null \
    --port=0 --interface=eth0 --bind-interfaces --user=root --group=root \
    --dhcp-range="$TOPO_NET.10,$TOPO_NET.99,255.255.255.0,1h" --dhcp-authoritative --no-ping \
    --dhcp-leasefile="$TOPO_DIR/leases" --pid-file="$TOPO_DIR/dnsmasq.pid" \
    --log-dhcp --log-facility="$TOPO_DIR/dnsmasq.log" \
    </dev/null >>"$TOPO_DIR/dnsmasq.out" 2>&1 &
  eventually 10 _topo_dnsmasq_listens || {
    cat "$TOPO_DIR/dnsmasq.out" "$TOPO_DIR/dnsmasq.log" >&2 2>/dev/null
    fail "dnsmasq did not start"
  }
}

# topo_add_client VAR MAC: a client namespace whose eth0 has hardware
# address MAC and is a port of br0; VAR gets the namespace name.
topo_add_client() {
  # Globals, not locals: new_netns and printf -v assign by name, and a local
  # here would shadow the caller's variable of the same name.
  new_netns _TOPO_NEW_NS
  _TOPO_NEW_PORT="c${#TOPO_CLIENTS[@]}"
  _topo_quiet_ns "$_TOPO_NEW_NS"
  ip -n "$TOPO_BRIDGE" link add "$_TOPO_NEW_PORT" type veth peer name eth0 netns "$_TOPO_NEW_NS" ||
    fail "cannot create the link of client $2"
  ip -n "$TOPO_BRIDGE" link set "$_TOPO_NEW_PORT" master br0 up
  ip -n "$_TOPO_NEW_NS" link set eth0 address "$2" || fail "cannot set hardware address $2"
  ip -n "$_TOPO_NEW_NS" link set eth0 up
  TOPO_CLIENTS+=("$_TOPO_NEW_NS")
  printf -v "$1" '%s' "$_TOPO_NEW_NS"
}

# topo_dhcp NS [DISCOVERS]: one real DHCP exchange by busybox udhcpc on the
# client's eth0, giving up after DISCOVERS (default 3) unanswered discovers a
# second apart. The address is not configured (the client's script is a
# no-op). Prints the leased address; status 0 with a lease, 1 without.
# udhcpc's own output goes to TOPO_DIR/udhcpc-NS.log.
topo_dhcp() {
  local ns=$1 tries=${2:-3} log="$TOPO_DIR/udhcpc-$1.log"
  if ip netns exec "$ns" busybox udhcpc -i eth0 -f -n -q -t "$tries" -T 1 -s /bin/true \
    >"$log" 2>&1; then
    sed -n 's/.*lease of \([0-9.]*\) obtained.*/\1/p' "$log" | tail -n 1
    return 0
  fi
  return 1
}

_topo_lorv_up() {
  grep -q 'lorv ready' "$TOPO_LORV_LOG" 2>/dev/null && wait_port "$TOPO_BRIDGE" "$1" 1
}

# topo_start_lorv PORT ARG...: lorv in the bridge namespace on control port
# PORT (log in TOPO_LORV_LOG); returns once it is ready and the port accepts.
topo_start_lorv() {
  local port=$1
  shift
  TOPO_LORV_LOG="$TOPO_DIR/lorv-$TOPO_LORV_RUNS.log"
  TOPO_LORV_RUNS=$((TOPO_LORV_RUNS + 1))
  ip netns exec "$TOPO_BRIDGE" "$(lorv_bin)" --port="$port" "$@" </dev/null >"$TOPO_LORV_LOG" 2>&1 &
  TOPO_LORV_PID=$!
  if ! eventually 10 _topo_lorv_up "$port"; then
    cat "$TOPO_LORV_LOG" >&2
    fail "lorv did not come up in $TOPO_BRIDGE"
  fi
}

# topo_exited PID: the child PID has ended (gone, or a zombie not yet
# reaped: kill -0 alone would still see it).
topo_exited() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}

# topo_wait_exit PID SECONDS: reaps child PID once it has ended; sets
# TOPO_RC to its exit status. 1 (and the child killed) if it outlives SECONDS.
topo_wait_exit() {
  TOPO_RC=""
  if ! eventually "$2" topo_exited "$1"; then
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 1
  fi
  TOPO_RC=0
  wait "$1" || TOPO_RC=$?
}

# topo_stop_lorv: SIGTERM to the lorv started last; TOPO_RC gets its exit
# status. 1 if it had not ended 15 s later.
topo_stop_lorv() {
  kill -TERM "$TOPO_LORV_PID" 2>/dev/null || true
  topo_wait_exit "$TOPO_LORV_PID" 15 || return 1
  TOPO_LORV_PID=""
}

# topo_capture_start: records the DHCP requests that reach the server's eth0
# into TOPO_CAPTURE_FILE (pcap, written packet by packet).
topo_capture_start() {
  TOPO_CAPTURE_FILE="$TOPO_DIR/server.pcap"
  ip netns exec "$TOPO_SERVER" tcpdump -i eth0 -n -U --immediate-mode -s 0 -w "$TOPO_CAPTURE_FILE" 'udp dst port 67' \
    </dev/null >"$TOPO_DIR/tcpdump.out" 2>&1 &
  eventually 10 grep -q 'listening on' "$TOPO_DIR/tcpdump.out" || {
    cat "$TOPO_DIR/tcpdump.out" >&2
    fail "tcpdump did not start on the server side"
  }
}

# topo_captured: one line per captured request (see tools/pcap_bootp.cpp).
topo_captured() {
  "$LORV_BUILD_DIR/tests/e2e/tools/pcap_bootp" "$TOPO_CAPTURE_FILE"
}

# topo_lorv_logged TEXT: the current lorv's log holds TEXT.
topo_lorv_logged() {
  grep -qF -- "$1" "$TOPO_LORV_LOG"
}

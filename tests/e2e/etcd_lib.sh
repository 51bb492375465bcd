# A 3-member etcd cluster for the end-to-end scripts: source it after
# lib.sh, never run it. Every member runs in a network namespace of its own,
# all on one bridge that lives in a hub namespace; the scripts' clients get
# namespaces on the same bridge. The 10.231.0.0/24 addresses exist only in
# those namespaces, so they never meet the machine's own networks, and two
# scripts running at once each have their own bridge.
#
#   etcd_cluster_start [tls [DIR]]  three members (tls: clients need certificates;
#                              DIR: the certificates are there already, as
#                              ETCD_TLS_DIR below names them, not made here)
#   etcd_single NS DIR         instead, one member on the loopback of NS
#                              (http://127.0.0.1:2379), its data and log in DIR
#   etcd_client_ns VAR         a namespace on the bridge for a client
#   etcd_endpoints             the client URLs, comma-separated
#   etcd_member_start|stop|kill I   member I (1..3): start again, SIGTERM, SIGKILL
#   etcd_leader                the index of the current leader
#   etcd_partition NS / etcd_heal NS   drop all but loopback traffic in NS, and undo
#   etcdctl_c ARGS...          etcdctl against the cluster, from the first client ns
#   etcd_gate_user PREFIX DIR  authentication on: user root, and user gate with a
#                              role that may only read PREFIX; passwords in
#                              DIR/root.pw and DIR/gate.pw
#   ETCD_TLS_DIR               the CA, member and client certificates (tls); gate.crt
#                              has no CN, for a client that logs in as a user
#   ETCD_DOMAIN                the members' host names in them: mI.$ETCD_DOMAIN

# How each member starts, waits and is spoken to (shared with the C++ tests).
ETCD_MEMBER=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support" && pwd)/etcd_member.sh
ETCD_NET=10.231.0
# The members' host names in their certificates (mI.$ETCD_DOMAIN), for a
# script that serves them from a DNS server of its own.
ETCD_DOMAIN=etcd.lorv.test
ETCD_SCHEME=http
ETCD_TLS_DIR=
ETCD_HUB=
ETCD_CLIENT_NS=
ETCD_NS=()
ETCD_PID=()
ETCD_DIR=
_ETCD_CLIENTS=0

# Exit 77 (skipped) without etcd, or fail under CI, as require_root does.
require_etcd() {
  local why=""
  command -v etcd >/dev/null 2>&1 || why="needs etcd (etcd-server)"
  command -v etcdctl >/dev/null 2>&1 || why="needs etcdctl (etcd-client)"
  command -v nft >/dev/null 2>&1 || why="needs nft (nftables)"
  command -v openssl >/dev/null 2>&1 || why="needs openssl"
  skip_unless "$why"
}

# _etcd_attach NS ADDR: NS gets eth0 with ADDR on the hub's bridge.
_etcd_attach() {
  local ns=$1 addr=$2 port="v${3}"
  ip -n "$ETCD_HUB" link add "$port" type veth peer name eth0 netns "$ns" || fail "veth for $ns"
  ip -n "$ETCD_HUB" link set "$port" master br0 up
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}

_etcd_make_tls() {
  local d=$ETCD_TLS_DIR i
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=lorv test CA" \
    -keyout "$d/ca.key" -out "$d/ca.crt" >/dev/null 2>&1 || fail "CA certificate"
  for i in 1 2 3; do
    openssl req -newkey rsa:2048 -nodes -subj "/CN=m$i" -keyout "$d/m$i.key" -out "$d/m$i.csr" >/dev/null 2>&1
    printf 'subjectAltName=IP:%s.1%s,DNS:m%s.%s\nextendedKeyUsage=serverAuth,clientAuth\n' \
      "$ETCD_NET" "$i" "$i" "$ETCD_DOMAIN" >"$d/m$i.ext"
    openssl x509 -req -in "$d/m$i.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
      -extfile "$d/m$i.ext" -out "$d/m$i.crt" >/dev/null 2>&1 || fail "member certificate"
  done
  openssl req -newkey rsa:2048 -nodes -subj "/CN=gate" -keyout "$d/client.key" -out "$d/client.csr" >/dev/null 2>&1
  printf 'extendedKeyUsage=clientAuth\n' >"$d/client.ext"
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/client.ext" -out "$d/client.crt" >/dev/null 2>&1 || fail "client certificate"
  # A gate's certificate for a cluster with users: while auth is on, etcd
  # refuses every JSON gateway request whose client certificate names a CN
  # ("CommonName of client sending a request against gateway will be
  # ignored ..."), so the gate's has none and the user comes from the
  # password.
  openssl req -newkey rsa:2048 -nodes -subj "/O=lorv gates" -keyout "$d/gate.key" -out "$d/gate.csr" >/dev/null 2>&1
  openssl x509 -req -in "$d/gate.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/client.ext" -out "$d/gate.crt" >/dev/null 2>&1 || fail "gate certificate"
  # A certificate from a CA the members do not trust.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=stranger" \
    -keyout "$d/stranger.key" -out "$d/stranger.crt" >/dev/null 2>&1
}

etcd_single() {
  local ns=$1 dir=$2 pid
  ip netns exec "$ns" "$ETCD_MEMBER" run s "$dir" http://127.0.0.1:2379 http://127.0.0.1:2380 \
    -- --quota-backend-bytes=$((4 << 30)) &
  pid=$!
  on_exit "kill -KILL $pid"
  ip netns exec "$ns" "$ETCD_MEMBER" ready 30 "$pid" http://127.0.0.1:2379 || fail "etcd did not start; see $dir/log"
}

etcd_endpoints() {
  printf '%s://%s.11:2379,%s://%s.12:2379,%s://%s.13:2379\n' \
    "$ETCD_SCHEME" "$ETCD_NET" "$ETCD_SCHEME" "$ETCD_NET" "$ETCD_SCHEME" "$ETCD_NET"
}

etcd_member_start() {
  local i=$1 ip="$ETCD_NET.1$1"
  ip netns exec "${ETCD_NS[$i]}" "$ETCD_MEMBER" run "m$i" "$ETCD_DIR/m$i" "$ETCD_SCHEME://$ip:2379" "http://$ip:2380" \
    "m1=http://$ETCD_NET.11:2380,m2=http://$ETCD_NET.12:2380,m3=http://$ETCD_NET.13:2380" \
    -- --initial-cluster-token "lorv-$$" --experimental-watch-progress-notify-interval 1s &
  ETCD_PID[$i]=$!
}

etcd_member_stop() {
  [ -n "${ETCD_PID[$1]:-}" ] || return 0
  kill -TERM "${ETCD_PID[$1]}" 2>/dev/null
  wait "${ETCD_PID[$1]}" 2>/dev/null
  ETCD_PID[$1]=
}

etcd_member_kill() {
  [ -n "${ETCD_PID[$1]:-}" ] || return 0
  kill -KILL "${ETCD_PID[$1]}" 2>/dev/null
  wait "${ETCD_PID[$1]}" 2>/dev/null
  ETCD_PID[$1]=
}

# etcdctl from the first client namespace; in the TLS case with the client
# certificate.
etcdctl_c() {
  ip netns exec "$ETCD_CLIENT_NS" "$ETCD_MEMBER" ctl "$(etcd_endpoints)" --command-timeout=10s "$@"
}

# The index (1..3) of the member that leads now; fails when none does.
etcd_leader() {
  local url
  url=$(etcdctl_c endpoint status -w simple 2>/dev/null | awk -F', ' '$5 == "true" { print $1 }')
  case $url in
    *"$ETCD_NET".1[123]:2379) url=${url%:2379}; printf '%s\n' "${url: -1}" ;;
    *) return 1 ;;
  esac
}

_etcd_healthy() { etcdctl_c endpoint health >/dev/null 2>&1 && etcd_leader >/dev/null; }

etcd_client_ns() {
  local _etcd_ns
  new_netns _etcd_ns
  _ETCD_CLIENTS=$((_ETCD_CLIENTS + 1))
  _etcd_attach "$_etcd_ns" "$ETCD_NET.$((100 + _ETCD_CLIENTS))" "c$_ETCD_CLIENTS"
  [ -n "$ETCD_CLIENT_NS" ] || ETCD_CLIENT_NS=$_etcd_ns
  printf -v "$1" "%s" "$_etcd_ns"
}

etcd_cluster_start() {
  local i ns unused
  ETCD_DIR=$(mktemp -d /tmp/lorv-etcd-e2e-XXXXXX)
  on_exit "rm -rf '$ETCD_DIR'"
  if [ "${1:-}" = tls ] && [ -n "${2:-}" ]; then
    ETCD_SCHEME=https
    ETCD_TLS_DIR=$2
    export ETCD_MEMBER_TLS_DIR=$ETCD_TLS_DIR
  elif [ "${1:-}" = tls ]; then
    ETCD_SCHEME=https
    ETCD_TLS_DIR=$ETCD_DIR/tls
    export ETCD_MEMBER_TLS_DIR=$ETCD_TLS_DIR
    mkdir -p "$ETCD_TLS_DIR"
    _etcd_make_tls
  fi
  new_netns ETCD_HUB
  ip -n "$ETCD_HUB" link add br0 type bridge
  ip -n "$ETCD_HUB" link set br0 up
  for i in 1 2 3; do
    new_netns ns
    ETCD_NS[$i]=$ns
    _etcd_attach "$ns" "$ETCD_NET.1$i" "m$i"
  done
  etcd_client_ns unused
  # Registered after the namespaces, so it runs before they go: a member
  # dies by its pid, not with its namespace.
  on_exit "for p in \${ETCD_PID[@]}; do kill -KILL \$p; done"
  for i in 1 2 3; do etcd_member_start "$i"; done
  ip netns exec "$ETCD_CLIENT_NS" "$ETCD_MEMBER" ready 60 "${ETCD_PID[*]}" "$(etcd_endpoints)" &&
    eventually 10 etcd_leader >/dev/null || { etcd_logs; fail "the etcd cluster did not come up"; }
}

# The last lines of each member's log, for a failure's report.
etcd_logs() {
  local i
  for i in 1 2 3; do
    printf -- '--- member %s\n' "$i" >&2
    tail -5 "$ETCD_DIR/m$i/log" >&2
  done
}

etcd_partition() {
  ip netns exec "$1" nft -f - <<'NFT' || fail "cannot partition $1"
table inet lorv_partition {
  chain in { type filter hook input priority 0; policy drop; iif lo accept; }
  chain out { type filter hook output priority 0; policy drop; oif lo accept; }
}
NFT
}

etcd_gate_user() {
  ip netns exec "$ETCD_CLIENT_NS" "$ETCD_MEMBER" auth "$(etcd_endpoints)" "$1" gate gatepw ||
    fail "cannot turn authentication on"
  printf 'rootpw\n' >"$2/root.pw"
  printf 'gatepw\n' >"$2/gate.pw"
  chmod 0600 "$2/root.pw" "$2/gate.pw"
}

etcd_heal() { ip netns exec "$1" nft delete table inet lorv_partition; }

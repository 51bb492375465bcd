#!/bin/bash
# One etcd member as every test starts it, and etcdctl against members: the
# C++ harness (tests/etcd/EtcdTestServer) and the end-to-end scripts
# (tests/e2e/etcd_lib.sh) both run this file, so a member's flags, where its
# data and log go and when it counts as serving are written here only.
#
#   etcd_member.sh run NAME DIR CLIENT_URL PEER_URL [CLUSTER] [-- ETCD_ARG...]
#       Becomes the member (exec: the caller's child is etcd itself, so
#       SIGTERM stops it cleanly and SIGKILL is a crash). Its data is in
#       DIR/data, its log is appended to DIR/log. CLUSTER is etcd's initial
#       cluster, NAME=PEER_URL (a member alone) when left out or empty. With
#       an https CLIENT_URL it serves clients with $ETCD_MEMBER_TLS_DIR/NAME.crt
#       and .key and accepts only clients whose certificate ca.crt there signed.
#   etcd_member.sh ready SECONDS PIDS ENDPOINTS [ETCDCTL_ARG...]
#       Waits until every endpoint (comma-separated) answers etcdctl's health
#       check, that is, has a leader and serves reads (with authentication
#       on, the args name a user: --user=root:rootpw). Exit 1 when SECONDS
#       pass first, 2 as soon as one of PIDS (space-separated; may be empty)
#       has ended: a member that exits at once says why in its log.
#   etcd_member.sh auth ENDPOINTS [PREFIX USER PASSWORD]
#       Turns authentication on: user root (password rootpw) with the root
#       role and, when USER is given, USER with a role USER-ro that may only
#       read the keys under PREFIX.
#   etcd_member.sh ctl ENDPOINTS ETCDCTL_ARG...
#       etcdctl (API 3) against the endpoints; for https ones with the client
#       certificate $ETCD_MEMBER_TLS_DIR/client.crt.
set -u

_tls_dir() {
  [ -n "${ETCD_MEMBER_TLS_DIR:-}" ] || { echo "etcd_member.sh: https needs ETCD_MEMBER_TLS_DIR" >&2; exit 2; }
  printf '%s\n' "$ETCD_MEMBER_TLS_DIR"
}

member_run() {
  local name=$1 dir=$2 client=$3 peer=$4 cluster=
  shift 4
  if [ $# -gt 0 ] && [ "$1" != -- ]; then cluster=$1; shift; fi
  [ "${1:-}" = -- ] && shift
  [ -n "$cluster" ] || cluster="$name=$peer"
  local tls=() d
  if [[ $client == https:* ]]; then
    d=$(_tls_dir) || exit 2
    tls=(--cert-file="$d/$name.crt" --key-file="$d/$name.key" --trusted-ca-file="$d/ca.crt" --client-cert-auth)
  fi
  mkdir -p "$dir"
  exec >>"$dir/log" 2>&1
  exec etcd --name="$name" --data-dir="$dir/data" \
    --listen-client-urls="$client" --advertise-client-urls="$client" \
    --listen-peer-urls="$peer" --initial-advertise-peer-urls="$peer" \
    --initial-cluster="$cluster" --initial-cluster-state=new --logger=zap \
    "${tls[@]}" "$@"
}

member_ctl() {
  local endpoints=$1 tls=() d
  shift
  if [[ $endpoints == https:* ]]; then
    d=$(_tls_dir) || exit 2
    tls=(--cacert="$d/ca.crt" --cert="$d/client.crt" --key="$d/client.key")
  fi
  export ETCDCTL_API=3
  exec etcdctl --endpoints="$endpoints" "${tls[@]}" "$@"
}

member_auth() {
  local endpoints=$1 prefix=${2:-} user=${3:-} password=${4:-}
  _ctl() { (member_ctl "$endpoints" --command-timeout=10s "$@") >/dev/null; }
  _ctl user add root --new-user-password=rootpw && _ctl role add root && _ctl user grant-role root root || return 1
  if [ -n "$user" ]; then
    _ctl role add "$user-ro" && _ctl role grant-permission "$user-ro" --prefix=true read "$prefix" &&
      _ctl user add "$user" --new-user-password="$password" && _ctl user grant-role "$user" "$user-ro" || return 1
  fi
  _ctl auth enable
}

# True while PID runs (a child that has exited but is not reaped yet counts
# as ended).
_running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

member_ready() {
  local secs=$1 pids=$2 endpoints=$3 until p
  shift 3
  until=$((SECONDS + secs))
  while :; do
    (member_ctl "$endpoints" --dial-timeout=1s --command-timeout=2s "$@" endpoint health) >/dev/null 2>&1 && return 0
    for p in $pids; do _running "$p" || return 2; done
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

case ${1:-} in
  run) shift; member_run "$@" ;;
  ready) shift; member_ready "$@" ;;
  auth) shift; member_auth "$@" ;;
  ctl) shift; member_ctl "$@" ;;
  *) echo "usage: etcd_member.sh run|ready|auth|ctl ..." >&2; exit 2 ;;
esac

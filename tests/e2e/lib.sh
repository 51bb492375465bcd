# Shared helpers for the end-to-end scripts: source it, never run it.
# Every namespace and process a script makes is registered here and removed
# on exit, whichever way the script ends.

LORV_BUILD_DIR=${LORV_BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
LORV_SOURCE_DIR=${LORV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
_LORV_CLEANUP=()
_LORV_NS_COUNT=0

lorv_bin() { printf '%s\n' "$LORV_BUILD_DIR/lorv"; }

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
pass() { printf 'ok: %s\n' "$*"; }

# check DESCRIPTION CMD...: one pass/fail line; a failure first shows what
# the script's show_logs prints (the logs that explain it), if it has one.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else
    if declare -F show_logs >/dev/null; then show_logs; fi
    fail "$what"
  fi
}

# skip_unless WHY: with a reason, exit 77 (skipped); under CI what is
# missing fails the test instead of hiding it. No reason: nothing.
skip_unless() {
  [ -n "$1" ] || return 0
  if [ "${CI:-}" = "true" ]; then fail "CI=true but cannot run: $1"; fi
  printf 'SKIP: %s\n' "$1"
  exit 77
}

# Skipped unless we can use namespaces and the kernel queue.
require_root() {
  local why=""
  if [ "$(id -u)" -ne 0 ]; then why="needs root (network namespaces and the kernel queue)"
  elif ! command -v ip >/dev/null 2>&1; then why="needs the ip command (iproute2)"
  fi
  skip_unless "$why"
}

# lorv_test_open WHAT...: the opening the end-to-end scripts share, called
# once they have sourced this file. Each WHAT, in the order given:
#   root            require_root
#   etcd            sources etcd_lib.sh, then require_etcd
#   topology        sources topology.sh
#   C               LC_ALL=C for the script and all it runs
#   optional=CMD    skipped without the command CMD (fails under CI)
#   needs=CMD       fails without the command CMD
#   built=PATH      fails unless PATH, under the build directory, is built
#   work=VAR[:TEMPLATE]  VAR names a new directory (mktemp -d TEMPLATE),
#                   removed at exit
#   netns=VAR       VAR names a new namespace (new_netns)
lorv_test_open() {
  local what here
  here=$(dirname "${BASH_SOURCE[0]}")
  for what in "$@"; do
    case $what in
      root) require_root ;;
      etcd) source "$here/etcd_lib.sh"; require_etcd ;;
      topology) source "$here/topology.sh" ;;
      C) export LC_ALL=C ;;
      optional=*) command -v "${what#*=}" >/dev/null 2>&1 || skip_unless "needs ${what#*=} (scripts/setup installs it)" ;;
      needs=*) command -v "${what#*=}" >/dev/null 2>&1 || fail "${what#*=} is needed (scripts/setup installs it)" ;;
      built=*) [ -x "$LORV_BUILD_DIR/${what#*=}" ] || fail "not built: $LORV_BUILD_DIR/${what#*=}" ;;
      work=*:*) _lorv_work_dir "${what#work=}" ;;
      work=*) _lorv_work_dir "${what#work=}:" ;;
      netns=*) new_netns "${what#*=}" ;;
      *) fail "lorv_test_open: what is $what?" ;;
    esac
  done
}

# _lorv_work_dir VAR:TEMPLATE
_lorv_work_dir() {
  local _lorv_var=${1%%:*} _lorv_tmpl=${1#*:} _lorv_dir
  _lorv_dir=$(mktemp -d ${_lorv_tmpl:+"$_lorv_tmpl"}) || fail "cannot make a work directory"
  on_exit "rm -rf '$_lorv_dir'"
  printf -v "$_lorv_var" "%s" "$_lorv_dir"
}

_lorv_run_cleanup() {
  local i
  for ((i = ${#_LORV_CLEANUP[@]} - 1; i >= 0; i--)); do
    eval "${_LORV_CLEANUP[$i]}" >/dev/null 2>&1 || true
  done
  _LORV_CLEANUP=()
}
trap _lorv_run_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

on_exit() { _LORV_CLEANUP+=("$*"); }

# new_netns VAR: a fresh namespace with its loopback up, removed at exit.
new_netns() {
  local _lorv_ns="lorv-e-$$-$_LORV_NS_COUNT"
  _LORV_NS_COUNT=$((_LORV_NS_COUNT + 1))
  ip netns add "$_lorv_ns" || fail "cannot create namespace $_lorv_ns"
  on_exit "ip netns pids $_lorv_ns 2>/dev/null | xargs -r kill -9; ip netns del $_lorv_ns"
  ip -n "$_lorv_ns" link set lo up
  printf -v "$1" "%s" "$_lorv_ns"
}

# eventually SECONDS CMD...: runs CMD every 0.1 s until it succeeds, for at
# most SECONDS. Also for the daemon's log lines: they reach its output
# through a writer thread, a moment after the reply that caused them.
eventually() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

# wait_port NS PORT [SECONDS]: until something accepts on 127.0.0.1:PORT.
wait_port() {
  local ns=$1 port=$2 secs=${3:-10} i
  for ((i = 0; i < secs * 10; i++)); do
    if ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ctl NS PORT LINE...: sends the lines on one connection, prints the replies.
ctl() {
  local ns=$1 port=$2
  shift 2
  ip netns exec "$ns" bash -c '
    port=$1; shift
    exec 3<>/dev/tcp/127.0.0.1/$port || exit 2
    for line in "$@"; do
      printf "%s\n" "$line" >&3
      while IFS= read -r -t 5 reply <&3; do
        printf "%s\n" "$reply"
        case $reply in ok|"error in command '"'"'"*|"Invalid argument: "*) break ;; esac
      done
    done
  ' _ "$port" "$@"
}

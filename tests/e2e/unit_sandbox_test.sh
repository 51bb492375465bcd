#!/usr/bin/env bash
# lorv.service's sandbox against what lorv does while it follows etcd.
#
# systemd is not needed to start the unit: the unit's own ExecStart line,
# with the etcd options of the example in /etc/default/lorv, runs in a
# namespace of its own with the unit's capability bounding set,
# no-new-privileges and descriptor limit, under strace -f, which makes every
# call outside the unit's system call filter fail as the filter would (the
# allowed set derived from the unit's SystemCallFilter= lines and
# systemd-analyze). lorv follows etcd over https with a client certificate
# and a user with a password file, through a first sync, a watch with
# changes, the loss of the endpoint it talks to and the reconnect to
# another, and a stop. The first endpoint is a host name (resolved through a
# DNS server on the test's bridge), the others are addresses. Then every
# call of that one trace is held against a table of the unit's
# restrictions, and every call the unit would refuse is named; the few
# refusals lorv is meant to live with are listed, each with its reason.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd optional=strace optional=systemd-analyze optional=dnsmasq \
  built=tests/etcd/etcd_probe built=lorv work=W:/tmp/lorv-unit-sandbox-XXXXXX
PROBE=$LORV_BUILD_DIR/tests/etcd/etcd_probe
UNIT=$LORV_SOURCE_DIR/packaging/lorv.service
DEFAULTS=$LORV_SOURCE_DIR/debian/lorv.default
P=/lorv/allow/
PORT=5341
DOMAIN=$ETCD_DOMAIN

# --- The cluster: TLS with client certificates, auth, a read-only gate user ---

etcd_cluster_start tls
T=$ETCD_TLS_DIR
etcd_gate_user "$P" "$W"
writer() {
  ip netns exec "$ETCD_CLIENT_NS" "$PROBE" --endpoints="$(etcd_endpoints)" --cacert="$T/ca.crt" \
    --cert="$T/gate.crt" --key="$T/gate.key" --user=root --password-file="$W/root.pw" "$@"
}
rev=$(writer fill "$P" 500) || fail "fill"

# A DNS server on the bridge that knows the members by name, and the gate's
# namespace with it as its only resolver (ip netns exec mounts the files of
# /etc/netns/NAME over those of /etc).
new_netns DNS_NS
_etcd_attach "$DNS_NS" "$ETCD_NET.53" dns
ip netns exec "$DNS_NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address="$ETCD_NET.53" --bind-interfaces --user=root --pid-file= \
  --host-record=m1.$DOMAIN,$ETCD_NET.11 --host-record=m2.$DOMAIN,$ETCD_NET.12 \
  --host-record=m3.$DOMAIN,$ETCD_NET.13 2>"$W/dnsmasq.log" &
DNS_PID=$!
on_exit "kill $DNS_PID"
etcd_client_ns GATE
mkdir -p "/etc/netns/$GATE"
on_exit "rm -rf '/etc/netns/$GATE'"
printf 'nameserver %s.53\n' "$ETCD_NET" >"/etc/netns/$GATE/resolv.conf"
printf '127.0.0.1 localhost\n' >"/etc/netns/$GATE/hosts"
ENDPOINTS=https://m1.$DOMAIN:2379,https://$ETCD_NET.12:2379,https://$ETCD_NET.13:2379

# --- The unit's system call filter ---------------------------------------------

# unit_values KEY: the values of every KEY= line of the unit, in order.
unit_values() { sed -n "s/^$1=//p" "$UNIT"; }

# group NAME: the system calls of a systemd-analyze group, nested groups
# expanded.
declare -A GROUP_DONE=()
group() {
  [ -n "${GROUP_DONE[$1]:-}" ] && return 0
  GROUP_DONE[$1]=1
  local item
  systemd-analyze syscall-filter "$1" >"$W/group" || fail "systemd-analyze syscall-filter $1"
  for item in $(sed -n '2,$ { s/^ *//; /^#/d; /^$/d; p }' "$W/group"); do
    case $item in @*) group "$item" ;; *) printf '%s\n' "$item" ;; esac
  done
}
expand() {
  local item
  GROUP_DONE=()
  for item in "$@"; do
    case $item in @*) group "$item" ;; *) printf '%s\n' "$item" ;; esac
  done
}

# The allowed set, line by line as systemd merges them: the first line
# decides allow-list or deny-list; later plain lines add to an allow-list,
# later ~ lines take out of it; an empty line starts over.
declare -A ALLOWED=()
mode=
while IFS= read -r line; do
  if [ -z "$line" ]; then ALLOWED=(); mode=; continue; fi
  deny=
  if [ "${line:0:1}" = "~" ]; then deny=1; line=${line:1}; fi
  if [ -z "$mode" ]; then
    [ -z "$deny" ] || fail "a deny-list first is not handled here: ~$line"
    mode=allow
    # Always allowed in an allow-list (systemd.exec(5)).
    for c in $(expand @default) execve exit exit_group getrlimit rt_sigreturn sigreturn; do ALLOWED[$c]=1; done
  fi
  # shellcheck disable=SC2086
  for c in $(expand $line); do
    if [ -n "$deny" ]; then unset "ALLOWED[$c]"; else ALLOWED[$c]=1; fi
  done
done < <(unit_values SystemCallFilter)
[ "$mode" = allow ] || fail "the unit has no SystemCallFilter= allow-list"

printf '%s\n' "${!ALLOWED[@]}" | LC_ALL=C sort >"$W/allowed"
# strace's form of the filter: every call outside the allowed set fails with
# the unit's SystemCallErrorNumber= ("?": a name strace does not know on
# this machine is of another architecture).
errno=$(unit_values SystemCallErrorNumber)
[ -n "$errno" ] || fail "the unit has no SystemCallErrorNumber= (a refused call would kill lorv)"
inject="!$(sed 's/^/?/' "$W/allowed" | paste -sd,):error=$errno"
# RestrictNamespaces= cannot look into clone3's flags, so systemd makes
# clone3 fail with ENOSYS, and glibc falls back to clone.
[ "$(unit_values RestrictNamespaces)" = yes ] || fail "the unit lost RestrictNamespaces=yes"

# --- lorv as the unit starts it, under strace ----------------------------------

# The ExecStart command as sh gets it ($$ turned into $), with the paths
# pointed into $W and lorv at the build.
start=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'$/\1/p" "$UNIT")
[ -n "$start" ] || fail "no ExecStart=/bin/sh -c '...' line in $UNIT"
start=${start//\$\$/\$}
start=${start//\/usr\/sbin\/lorv/$(lorv_bin)}
start=${start//\/run\/lorv/$W}
start=${start//\/var\/lib\/lorv/$W}
# LORV_ARGS: the etcd example of /etc/default/lorv with this cluster's
# endpoints, certificates and password file.
args=$(sed -n 's/^#LORV_ARGS="\(.*--etcd=.*\)"$/\1/p' "$DEFAULTS")
[ -n "$args" ] || fail "no etcd example in $DEFAULTS"
for pair in "--etcd=[^ ]*|--etcd=$ENDPOINTS" "/etc/lorv/etcd-ca.crt|$T/ca.crt" "/etc/lorv/gate.crt|$T/gate.crt" \
  "/etc/lorv/gate.key|$T/gate.key" "/etc/lorv/etcd-password|$W/gate.pw" "--etcd-user=[^ ]*|--etcd-user=gate"; do
  grep -qE -- "${pair%%|*}" <<<"$args" || fail "the example in $DEFAULTS lacks ${pair%%|*}"
  args=$(sed -E "s#${pair%%|*}#${pair#*|}#g" <<<"$args")
done

# An option the unit already gives would override the unit's (the last one
# counts): a second --state would leave /var/lib/lorv/allow.state missing,
# and every start would count as the first.
for opt in $(grep -oE -- '--[a-z-]+=' <<<"$start" | sort -u); do
  [[ " $args" != *" $opt"* ]] || fail "the example in $DEFAULTS gives $opt, which the unit sets itself"
done

# The unit's capabilities, no-new-privileges and descriptor limit, set
# around strace as systemd sets them before it starts the command.
caps=$(unit_values CapabilityBoundingSet | tr 'A-Z ' 'a-z\n' | sed -n 's/^cap_/+/p' | paste -sd,)
[ -n "$caps" ] || fail "the unit has no CapabilityBoundingSet="
[ "$(unit_values NoNewPrivileges)" = yes ] || fail "the unit lost NoNewPrivileges=yes"
nofile=$(unit_values LimitNOFILE)
[ -n "$nofile" ] || fail "the unit has no LimitNOFILE="

LOG=$W/lorv.log
LORV_PORT=$PORT LORV_ARGS=$args ip netns exec "$GATE" prlimit --nofile="$nofile" -- \
  setpriv --bounding-set=-all,"$caps" --no-new-privs -- \
  strace -f -qq -s 48 -e inject="$inject" -e inject=clone3:error=ENOSYS -o "$W/trace" /bin/sh -c "$start" >>"$LOG" 2>&1 &
STRACE=$!
on_exit "kill -9 $STRACE"
# A failure shows lorv's last lines and the calls the filter refused it.
glog() {
  tail -8 "$LOG" >&2
  printf 'calls the system call filter refused: %s\n' \
    "$(sed -E -n 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*\(INJECTED\)$/\2/p' "$W/trace" | sort -u | paste -sd' ')" >&2
  fail "$@"
}
logged() { grep -qF -- "$1" "$LOG"; }
counter() { ctl "$GATE" $PORT counters | awk -v k="$1" '$1 == k { print $2 }'; }
at_revision() { local r; r=$(counter etcd_revision); [ -n "$r" ] && [ "$r" -ge "$1" ]; }
talks_to() { ip netns exec "$GATE" ss -tnH state established "( dport = :2379 )" | grep -q " $1:2379"; }

eventually 60 logged "lorv ready" || glog "lorv did not start"
wait_port "$GATE" $PORT 30 || glog "no control port"
eventually 120 at_revision "$rev" || glog "no first sync to revision $rev"
connected() { [ "$(counter etcd_connected)" = 1 ]; }
eventually 30 connected || glog "synced, but the watch does not connect"

etcdctl_c --user=root:rootpw put "${P}0E:0E:0E:00:00:01" boot1 >/dev/null || fail "put"
etcdctl_c --user=root:rootpw del "${P}02:00:00:00:00:07" >/dev/null || fail "del"
rev=$(writer put "${P}0E:0E:0E:00:00:02" boot2) || fail "put"
eventually 30 at_revision "$rev" || glog "the watch did not reach revision $rev"
eventually 10 talks_to "$ETCD_NET.11" || glog "lorv does not talk to m1.$DOMAIN, the first endpoint"

# The endpoint it talks to goes away; it must carry on with another.
etcd_member_kill 1
rev=$(writer put "${P}0E:0E:0E:00:00:03" boot3) || fail "put after the loss of member 1"
eventually 60 at_revision "$rev" || glog "no reconnect after the loss of member 1: not at revision $rev"
rev=$(writer put "${P}0E:0E:0E:00:00:04" boot4) || fail "put"
eventually 30 at_revision "$rev" || glog "the watch did not resume after the reconnect"
eventually 30 connected || glog "not connected after the reconnect"
ctl "$GATE" $PORT list | grep -q "^0E:0E:0E:00:00:04 boot4" || glog "the list lacks the change after the reconnect"

lorv_pid=$(pgrep -P "$STRACE") || fail "no traced process under strace $STRACE"
kill -TERM "$lorv_pid"
wait "$STRACE"
status=$?
[ "$status" = 0 ] || glog "lorv exited with status $status after SIGTERM"
[ -s "$W/allow.state" ] || glog "no list in the unit's state file, $W/allow.state"
pass "lorv followed etcd under strace: first sync, watch, loss of an endpoint, reconnect, stop"

# --- The unit's restrictions, held against the trace ---------------------------

# Each traced call as "NAME ARGS" (the pid taken off); a call interrupted
# by another thread's shows up once, in its first half.
sed -E -n 's/^[0-9]+ +([a-z0-9_]+)\((.*)$/\1 \2/p' "$W/trace" >"$W/calls"
[ -s "$W/calls" ] || fail "the trace is empty"
grep -q '^connect .*inet_addr("'"$ETCD_NET"'.12")' "$W/calls" || fail "the trace has no connection to member 2"

families=" $(unit_values RestrictAddressFamilies | tr '\n' ' ') "
# IPAddressAllow=localhost in the unit, plus the drop-in deployment.md asks
# for: the members' addresses and, for a member named by host name, the
# resolver's.
allowed_ips=" $ETCD_NET.11 $ETCD_NET.12 $ETCD_NET.13 $ETCD_NET.53 "
[ "$(unit_values IPAddressDeny)" = any ] || fail "the unit does not deny IP by default"
[ "$(unit_values IPAddressAllow)" = localhost ] || fail "the unit allows more than localhost: $(unit_values IPAddressAllow)"

# The rules that hold only when the unit turns them on.
on() { [ "$(unit_values "$1")" = yes ] && echo 1; }
mdwe=$(on MemoryDenyWriteExecute)
realtime=$(on RestrictRealtime)
namespaces=$(on RestrictNamespaces)
[ -n "$mdwe" ] && [ -n "$namespaces" ] || fail "the unit lost a restriction this test checks"
# Without RestrictRealtime=, real-time scheduling is bounded by LimitRTPRIO=
# alone (the unit grants no CAP_SYS_NICE): the lowest priority at most.
rtprio=0
[ -n "$realtime" ] || rtprio=$(unit_values LimitRTPRIO)
[ "$rtprio" -le 1 ] 2>/dev/null || fail "the unit allows real-time priorities up to '$rtprio'"

# Every call the unit would refuse, as "why: call(first arguments", without
# the results.
awk -v families="$families" -v ips="$allowed_ips" -v mdwe="$mdwe" -v realtime="$realtime" -v rtprio="$rtprio" -v ns="$namespaces" '
  FNR == NR { allowed[$1] = 1; next }
  {
    name = $1; args = substr($0, length(name) + 2); why = ""
    if (!(name in allowed)) why = "SystemCallFilter= refuses " name
    else if (name == "socket") {
      fam = args; sub(/,.*/, "", fam)
      if (index(families, " " fam " ") == 0) why = "RestrictAddressFamilies= refuses socket(" fam ")"
    } else if (mdwe && name == "mmap") {
      if (args ~ /PROT_WRITE/ && args ~ /PROT_EXEC/) why = "MemoryDenyWriteExecute= refuses a writable, executable mmap"
    } else if (mdwe && (name == "mprotect" || name == "pkey_mprotect")) {
      if (args ~ /PROT_EXEC/) why = "MemoryDenyWriteExecute= refuses " name " to PROT_EXEC"
    } else if (mdwe && name == "shmat") {
      if (args ~ /SHM_EXEC/) why = "MemoryDenyWriteExecute= refuses shmat with SHM_EXEC"
    } else if (name == "sched_setscheduler" || name == "sched_setattr") {
      if (args ~ /SCHED_(FIFO|RR|DEADLINE)|0x4000000[126] /) {
        prio = 0
        if (match(args, /\[[0-9]+\]/)) prio = substr(args, RSTART + 1, RLENGTH - 2) + 0
        if (realtime) why = "RestrictRealtime= refuses a real-time " name
        else if (prio > rtprio) why = "LimitRTPRIO= refuses real-time priority " prio
      }
    } else if (ns && (name == "unshare" || name == "setns")) {
      why = "RestrictNamespaces= refuses " name
    } else if (ns && name == "clone") {
      if (args ~ /CLONE_NEW/) why = "RestrictNamespaces= refuses clone into a new namespace"
    } else if (name ~ /^(connect|sendto|sendmsg|sendmmsg)$/ && match(args, /inet_addr\("[0-9.]+"\)/)) {
      ip = substr(args, RSTART + 11, RLENGTH - 13)
      if (ip !~ /^127\./ && index(ips, " " ip " ") == 0) why = "IPAddressDeny= refuses " name " to " ip
    }
    if (why == "") next
    sub(/( <unfinished \.\.\.>|\) += .*)$/, "", args)
    line = why ": " name "(" substr(args, 1, 60)
    if (!(line in seen)) { seen[line] = 1; print line }
  }
' "$W/allowed" "$W/calls" >"$W/refused"

# Refusals the unit means and lorv lives with, each with the reason; lorv
# ran the whole scenario above with the system call filter's refusals in
# effect.
EXPECTED=(
  # libcurl's test for a usable IPv6 stack before it resolves a host name:
  # refused (EAFNOSUPPORT), it asks for IPv4 addresses only.
  '^RestrictAddressFamilies= refuses socket\(AF_INET6\): socket\(AF_INET6, SOCK_DGRAM, IPPROTO_IP'
)
cp "$W/refused" "$W/unexpected"
for re in "${EXPECTED[@]}"; do
  grep -Ev -- "$re" "$W/unexpected" >"$W/rest"
  mv "$W/rest" "$W/unexpected"
done
# One example for each reason.
first_of_each() { awk -F': ' '!seen[$1]++' "$1"; }
if [ -s "$W/unexpected" ]; then
  first_of_each "$W/unexpected" >&2
  fail "the unit would refuse these calls lorv made (an example of each above)"
fi
sed 's/^/  refused, and lorv carries on: /' "$W/refused"
pass "every other call of the trace passes the unit's system call filter, address families, memory, real-time, namespace and address rules"

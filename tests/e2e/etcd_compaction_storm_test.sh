#!/usr/bin/env bash
# A gate's first read of 1 000 000 keys while etcd is written to and
# compacted to its newest revision every second: no read can finish. The
# gate must say why it is not synced (a line naming the compaction, the
# counter of failed reads), back its reads off, keep its log to a line a
# second for each kind, and sync as soon as the compactions stop.
set -u
source "$(dirname "$0")/lib.sh"
lorv_test_open root etcd built=tests/etcd/etcd_probe built=lorv netns=NS work=W:/dev/shm/lorv-etcd-storm-XXXXXX
PROBE=$LORV_BUILD_DIR/tests/etcd/etcd_probe
KEYS=1000000
P=/lorv/allow/
PORT=5342
STORM=15

etcd_single "$NS" "$W"
E=http://127.0.0.1:2379
ectl() { ETCDCTL_API=3 ip netns exec "$NS" etcdctl --endpoints=$E --command-timeout=60s "$@"; }
ip netns exec "$NS" "$PROBE" --endpoints=$E fill $P $KEYS >/dev/null || fail "cannot fill $KEYS keys"

# The storm: a write elsewhere and a compaction to it, every second.
storm() {
  local i rev
  for ((i = 0; i < STORM; i++)); do
    rev=$(ectl put /storm/tick "$i" -w json | grep -o '"revision":[0-9]*' | cut -d: -f2)
    [ -n "$rev" ] && ectl compact "$rev" >/dev/null 2>&1
    sleep 1
  done
}
storm &
STORM_PID=$!
on_exit "kill $STORM_PID 2>/dev/null"

START=$SECONDS
ip netns exec "$NS" "$(lorv_bin)" --port=$PORT --etcd=$E >"$W/lorv.log" 2>&1 &
LPID=$!
on_exit "kill -9 $LPID 2>/dev/null"
counter() { ctl "$NS" $PORT counters | awk -v k="$1" '$1 == k { print $2 }'; }
logged() { grep -qF -- "$1" "$W/lorv.log"; }
lfail() {
  tail -20 "$W/lorv.log" >&2
  fail "$@"
}

eventually 30 logged "lorv ready" || lfail "lorv did not start"
eventually 60 logged "etcd: the full read of $P failed: etcd compacted its revision during the read" ||
  lfail "no line says the compactions keep the gate from its list"
failed=$(counter etcd_failed_reads_total)
[ "${failed:-0}" -ge 1 ] || lfail "etcd_failed_reads_total is '$failed' while reads fail"
logged "EtcdFollower: synced" && lfail "synced during the storm: the storm did not hold the read off"
wait "$STORM_PID"
pass "during the storm: the compaction named, $failed failed reads counted, no list taken"

# Sane again: the next read succeeds.
eventually 60 logged "EtcdFollower: synced, $KEYS entries" || lfail "no sync of $KEYS entries after the storm"
[ "$(counter etcd_connected)" = 1 ] || eventually 10 test "$(counter etcd_connected)" = 1 || lfail "not connected after the sync"
ELAPSED=$((SECONDS - START + 1))
pass "synced $KEYS entries once the compactions stopped, $ELAPSED s after the start"

# Backed off: after the first few, at most a full read a second; and at
# most a line a second for each kind of line, give or take the first.
reads=$(grep -c "etcd: the full read of $P failed" "$W/lorv.log")
[ "$reads" -le $((ELAPSED + 3)) ] || lfail "$reads failed reads logged in $ELAPSED s"
awk '{ sub(/^.*lorv\[[0-9]+\]: /, ""); split($0, w, " "); k = w[1] " " w[2] " " w[3] " " w[4]; n[k]++ }
     END { for (k in n) print n[k], k }' "$W/lorv.log" | sort -rn >"$W/kinds"
while read -r n kind; do
  [ "$n" -le $((ELAPSED + 2)) ] || lfail "$n lines of '$kind' in $ELAPSED s"
done <"$W/kinds"
pass "reads backed off and lines rate-limited: $(head -3 "$W/kinds" | tr '\n' ';')"

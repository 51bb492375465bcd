#!/usr/bin/env bash
# Memory of the daemon under connections that ask for `list` and never read
# the reply: with 1 000 000 entries and 200 such connections, lorv's resident
# memory must stay below twice what it was before, `ping` on a new connection
# must answer within 100 ms, and packet verdicts must keep flowing. The
# baselines, measured in the same run, are the same daemon with the same list
# before the stalled readers arrive (resident memory, ping latency, verdicts).
# It also prints the memory per entry of the loaded list (the daemon's
# resident memory after the load less before it, per entry; goal under
# 40 B) against a plain map of the same list (bench/plain_map_memory), in
# the same run.
#
# Run as root from the top of a clone: bench/list_memory.sh. It builds what
# is missing in $LORV_BENCH_BUILD (default build-release) and measures in a
# network namespace of its own, removed on exit; no traffic leaves it.
# Environment: LORV_LISTMEM_ENTRIES (default 1000000), LORV_LISTMEM_CONNS
# (default 200), LORV_LISTMEM_HOLD (seconds the readers stall, default 10),
# LORV_LISTMEM_LIST (a list file in load's form to use instead of the
# generated one, of LORV_LISTMEM_ENTRIES lines, e.g. scripts/bench's tagged
# block of addresses),
# LORV_LISTMEM_DAEMON (the daemon to measure, default this build's; another
# build's, for a figure before a change).
#
# Safety: should the daemon grow past 4 times its size (or by more than
# 4 GB), the stalled connections are dropped at once and the goal reported
# missed, so that a daemon that copies the whole list per connection does
# not take the machine's memory with it.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
ENTRIES=${LORV_LISTMEM_ENTRIES:-1000000}
CONNS=${LORV_LISTMEM_CONNS:-200}
HOLD=${LORV_LISTMEM_HOLD:-10}
PORT=5341
COMMAND="bench/list_memory.sh  (LORV_LISTMEM_ENTRIES=$ENTRIES LORV_LISTMEM_CONNS=$CONNS LORV_LISTMEM_HOLD=$HOLD LORV_BENCH_BUILD=$BUILD${LORV_LISTMEM_LIST:+ LORV_LISTMEM_LIST=$LORV_LISTMEM_LIST}${LORV_LISTMEM_DAEMON:+ LORV_LISTMEM_DAEMON=$LORV_LISTMEM_DAEMON})"

bench_open list_memory root="network namespaces and the kernel queue" cmake="-DLORV_TESTS=OFF -DLORV_BENCH=ON" \
  needs="lorv tools/lorvctl bench/bootp_flood bench/plain_map_memory" work=WORK:/tmp/lorv-listmem.XXXXXX
LORV=${LORV_LISTMEM_DAEMON:-$BUILD/lorv}
LORVCTL=$BUILD/tools/lorvctl
FLOOD=$BUILD/bench/bootp_flood
PLAIN_MAP=$BUILD/bench/plain_map_memory

new_netns NS
ip netns exec "$NS" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"
ip netns exec "$NS" "$LORV" </dev/null >"$WORK/lorv.log" 2>&1 &
LORV_PID=$!
on_exit "kill -9 $LORV_PID"
wait_port "$NS" $PORT 10 || fail "lorv does not accept on port $PORT: $(cat "$WORK/lorv.log")"

if [ -n "${LORV_LISTMEM_LIST:-}" ]; then
  cp "$LORV_LISTMEM_LIST" "$WORK/list"
else
  awk -v n="$ENTRIES" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "02:%02x:%02x:%02x:%02x:%02x\n", int(i / 16777216) % 256, int(i / 65536) % 256,
        int(i / 256) % 256, i % 256, (i * 7) % 256
  }' >"$WORK/list"
fi
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$LORV_PID/status"; }
RSS_EMPTY=$(rss_kb)
say "loading $ENTRIES entries"
ip netns exec "$NS" "$LORVCTL" --port=$PORT load "$WORK/list" >/dev/null || fail "lorvctl load failed"
PER_ENTRY=$(awk -v a="$RSS_EMPTY" -v b="$(rss_kb)" -v n="$ENTRIES" 'BEGIN { printf "%.1f", (b - a) * 1024 / n }')
PLAIN_PER_ENTRY=$("$PLAIN_MAP" "$WORK/list" | tr ' ' '\n' | sed -n 's/^bytes_per_entry=//p')
# ping_ms N: N pings, each on a new connection; prints "median max" in ms.
ping_ms() {
  ip netns exec "$NS" bash -c '
    for ((i = 0; i < $1; i++)); do
      s=$(date +%s%N)
      exec 3<>/dev/tcp/127.0.0.1/'$PORT' || { echo "connect failed" >&2; exit 1; }
      printf "ping\n" >&3
      IFS= read -r -t 10 reply <&3 || reply=none
      e=$(date +%s%N)
      exec 3>&-
      [ "$reply" = ok ] || { echo "no ok: $reply" >&2; echo 99999; continue; }
      echo $(((e - s) / 1000))
    done' _ "$1" | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f %.1f\n", v[int((NR + 1) / 2)] / 1000, v[NR] / 1000 }'
}
# flood SECONDS: requests at 2000/s for that long, half of them listed;
# prints "verdicts sent lost".
flood() {
  local out
  out=$(ip netns exec "$NS" "$FLOOD" --duration="$1" --rate=2000 --file="$WORK/list" --listed=0.5 --drain)
  printf '%s\n' "$out" | tr ' ' '\n' | awk -F= '{ f[$1] = $2 } END { print f["verdicts"], f["sent"], f["lost"] }'
}

sleep 1
RSS_BEFORE=$(rss_kb)
read -r PING_BEFORE_MED PING_BEFORE_MAX < <(ping_ms 20)
read -r V_BEFORE S_BEFORE L_BEFORE < <(flood 3)
say "before: VmRSS $RSS_BEFORE kB, ping median $PING_BEFORE_MED ms, $V_BEFORE of $S_BEFORE verdicts"

# The stalled readers, opened ten at a time, one batch a second; each sends
# `list` and never reads. The holder keeps them open until it is killed.
mkfifo "$WORK/opened"
ip netns exec "$NS" bash -c '
  trap "" PIPE
  for ((i = 0; i < $1; i++)); do
    exec {fd}<>/dev/tcp/127.0.0.1/'$PORT' || exit 1
    printf "list\n" >&$fd
    if (((i + 1) % 10 == 0)); then sleep 1; fi
  done
  echo "$1" >"$2"
  exec sleep 100000' _ "$CONNS" "$WORK/opened" &
HOLDER=$!
on_exit "kill $HOLDER"
ip netns exec "$NS" "$FLOOD" --duration=$((CONNS / 10 + HOLD + 5)) --rate=2000 --file="$WORK/list" --listed=0.5 \
  --drain >"$WORK/flood.out" &
FLOODER=$!
on_exit "kill $FLOODER"

LIMIT=$((RSS_BEFORE * 4))
[ "$LIMIT" -gt $((RSS_BEFORE + 4194304)) ] && LIMIT=$((RSS_BEFORE + 4194304))
PEAK=$RSS_BEFORE
ABORTED=""
sample() {
  local r
  r=$(rss_kb)
  [ "$r" -gt "$PEAK" ] && PEAK=$r
  if [ "$r" -gt "$LIMIT" ]; then
    ABORTED="VmRSS reached $r kB, past the safety limit of $LIMIT kB: readers dropped"
    kill "$HOLDER" 2>/dev/null || true
    return 1
  fi
}
exec 7<>"$WORK/opened"
while ! read -r -t 0.2 _ <&7; do sample || break; done
if [ -z "$ABORTED" ]; then
  say "$CONNS stalled readers open; holding for $HOLD s"
  end=$(($(date +%s) + HOLD))
  while [ "$(date +%s)" -lt "$end" ]; do sample || break; sleep 0.2; done
fi
PING_DURING_MED=- PING_DURING_MAX=-
if [ -z "$ABORTED" ]; then read -r PING_DURING_MED PING_DURING_MAX < <(ping_ms 20); fi
sample || true
STALLED=$(ip netns exec "$NS" ss -Htn state established "sport = :$PORT" | awk '$2 > 0' | wc -l)
kill "$HOLDER" 2>/dev/null || true
wait "$FLOODER" || true
read -r V_DURING S_DURING L_DURING < <(tr ' ' '\n' <"$WORK/flood.out" |
  awk -F= '{ f[$1] = $2 } END { print f["verdicts"], f["sent"], f["lost"] }')
sleep 1
ALIVE=no
[ "$(ip netns exec "$NS" "$LORVCTL" --port=$PORT ping 2>&1; echo $?)" = 0 ] && ALIVE=yes

RATIO=$(awk -v a="$PEAK" -v b="$RSS_BEFORE" 'BEGIN { printf "%.2f", a / b }')
verdict() { if [ "$1" = 1 ]; then echo met; else echo MISSED; fi; }
MEM_OK=$(awk -v r="$RATIO" -v a="$ABORTED" 'BEGIN { print (a == "" && r < 2) ? 1 : 0 }')
PING_OK=$(awk -v m="$PING_DURING_MAX" 'BEGIN { print (m != "-" && m + 0 <= 100) ? 1 : 0 }')
FLOW_OK=$(awk -v v="$V_DURING" -v s="$S_DURING" 'BEGIN { print (s > 0 && v == s) ? 1 : 0 }')
ENTRY_OK=$(awk -v m="$PER_ENTRY" 'BEGIN { print (m < 40) ? 1 : 0 }')

echo "Stalled list readers: $ENTRIES entries, $CONNS connections that send 'list' and never read"
echo "Command: $COMMAND"
echo
echo "| Figure | before the readers | with the readers stalled | goal |"
echo "|---|---|---|---|"
echo "| lorv VmRSS, kB (peak while stalled) | $RSS_BEFORE | $PEAK (x$RATIO) | < 2x: $(verdict "$MEM_OK") |"
echo "| ping on a new connection, ms (median / max of 20) | $PING_BEFORE_MED / $PING_BEFORE_MAX | $PING_DURING_MED / $PING_DURING_MAX | <= 100 ms: $(verdict "$PING_OK") |"
echo "| packet verdicts / requests sent (lost before the queue) | $V_BEFORE / $S_BEFORE ($L_BEFORE) | $V_DURING / $S_DURING ($L_DURING) | all answered: $(verdict "$FLOW_OK") |"
echo
echo "Connections with unsent reply bytes at the end: $STALLED; daemon answers afterwards: $ALIVE."
[ -n "$ABORTED" ] && echo "Stopped early: $ABORTED."
echo
echo "| Memory per entry at $ENTRIES entries, bytes | lorv (VmRSS after the load less before) | plain map of the same list | goal |"
echo "|---|---|---|---|"
echo "| resident memory / entries | $PER_ENTRY | $PLAIN_PER_ENTRY | < 40: $(verdict "$ENTRY_OK") |"
[ "$MEM_OK$PING_OK$FLOW_OK$ENTRY_OK" = 1111 ]

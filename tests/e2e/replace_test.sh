#!/usr/bin/env bash
# Replacing the whole list in one step (`lorvctl load --replace`, a
# transaction on one connection), against a real daemon in a namespace of
# its own:
#   - requests from devices listed both before and after a replace of
#     1 000 000 entries over 1 000 000 (half the same) are never refused
#     while it runs;
#   - a listing that spans the commit holds exactly the old list, and every
#     listing made while the replace runs holds the old list or the new one;
#   - with --state, kill -9 at random moments of a large replace (while it is
#     staged, and while its group goes to disk) leaves after a restart the old
#     list or the new one, never a mix, and the new one whenever lorvctl
#     reported the replace done.
# LORV_CRASH_ROUNDS (default 4) sets the number of crash rounds.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root built=lorv built=tools/lorvctl built=bench/bootp_flood built=bench/verdict_sink needs=iptables-nft \
  work=work

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
FLOOD=$LORV_BUILD_DIR/bench/bootp_flood
SINK=$LORV_BUILD_DIR/bench/verdict_sink
ROUNDS=${LORV_CRASH_ROUNDS:-4}

# addrs FIRST-BYTE FROM COUNT TAG: sequential tagged addresses, as dump prints them.
addrs() {
  awk -v b="$1" -v from="$2" -v n="$3" -v t="$4" 'BEGIN {
    for (i = from; i < from + n; i++)
      printf "%s:00:00:%02X:%02X:%02X %s%d\n", b, int(i / 65536), int(i / 256) % 256, i % 256, t, i % 100
  }'
}
ctl() { ip netns exec "$NS" "$LORVCTL" --port=5341 "$@"; }
dump_sorted() { ctl dump | LC_ALL=C sort; }
# same_list FILE-A FILE-B: the two sorted lists are equal.
same_list() { cmp -s "$1" "$2"; }

# --- Atomicity under traffic ------------------------------------------------

new_netns NS
ip netns exec "$NS" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
  fail "cannot add the NFQUEUE rule (iptables-nft)"
ip netns exec "$NS" "$LORV" >"$work/lorv.log" 2>&1 &
pid=$!
on_exit "kill -9 $pid"
wait_port "$NS" 5341 10 || fail "lorv did not start: $(cat "$work/lorv.log")"

N=1000000
HALF=$((N / 2))
addrs 02 0 "$N" old >"$work/old"
# The new list: the second half of the old one (same tags), then as many
# addresses that were never listed.
{ addrs 02 "$HALF" "$HALF" old; addrs 06 0 "$HALF" new; } >"$work/new"
addrs 02 "$HALF" "$HALF" old >"$work/both"
LC_ALL=C sort "$work/old" >"$work/old.sorted"
LC_ALL=C sort "$work/new" >"$work/new.sorted"
[ "$(ctl load "$work/old")" = "loaded $N entries from $work/old" ] || fail "the first load failed"

# A listing that starts now and is read only once the replace is over: it
# began on the old list, and its reply stalls across the commit.
ip netns exec "$NS" bash -c '
  "$1" --port=5341 list | { while [ ! -e "$2" ]; do sleep 0.1; done; cat; } >"$3"
  echo "${PIPESTATUS[0]}" >"$3.rc"' _ "$LORVCTL" "$work/replaced" "$work/spanning" &
spanning=$!
# It has begun once the daemon holds unsent bytes for it.
listing_stalled() {
  ip netns exec "$NS" ss -Htn state established '( sport = :5341 )' | awk '$2 > 0 { found = 1 } END { exit !found }'
}
eventually 20 listing_stalled || fail "the spanning listing never stalled"

# The probe: requests from addresses of both lists, 5 000 a second, and the
# receiver that counts the ones accepted.
ip netns exec "$NS" "$SINK" >"$work/sink.out" 2>"$work/sink.err" &
sink=$!
on_exit "kill -9 $sink"
eventually 5 grep -q listening "$work/sink.err" || fail "verdict_sink did not start: $(cat "$work/sink.err")"
queued() { ip netns exec "$NS" awk '$1 == 0 { print $8 }' /proc/net/netfilter/nfnetlink_queue; }
queued_before=$(queued)
ip netns exec "$NS" "$FLOOD" --duration=600 --rate=5000 --batch=1 --file="$work/both" --listed=1 --drain \
  >"$work/probe.out" 2>"$work/probe.err" &
probe=$!
on_exit "kill -9 $probe"
# The replace must run while the probe sends, and the probe takes SIGINT
# only once it sends (a background job starts with SIGINT ignored).
probe_sending() { [ "$(queued)" -gt "$((queued_before + 100))" ]; }
eventually 20 probe_sending || fail "the probe never sent: $(cat "$work/probe.err")"

# Listings back to back while the replace runs: each one whole, old or new.
ip netns exec "$NS" bash -c '
  i=0
  while [ ! -e "$2" ]; do
    "$1" --port=5341 dump | LC_ALL=C sort >"$3/during.$i" || exit 1
    i=$((i + 1))
  done' _ "$LORVCTL" "$work/replaced" "$work" &
listings=$!

ctl load --replace "$work/new" >"$work/replace.out" 2>"$work/replace.err" ||
  fail "load --replace failed: $(cat "$work/replace.out" "$work/replace.err")"
touch "$work/replaced"
[ "$(cat "$work/replace.out")" = "loaded $N entries from $work/new, replacing $N entries" ] ||
  fail "load --replace said: $(cat "$work/replace.out")"
sleep 0.3
kill -INT "$probe"
wait "$probe"
kill -INT "$sink"
wait "$sink"
wait "$listings" || fail "a listing during the replace failed"
wait "$spanning"

probe_line=$(cat "$work/probe.out")
sent=$(sed -n 's/.*\bsent=\([0-9]*\).*/\1/p' <<<"$probe_line")
received=$(sed -n 's/.*\breceived=\([0-9]*\).*/\1/p' "$work/sink.out")
[ -n "$sent" ] && [ "$sent" -gt 1000 ] || fail "the probe sent too little: $probe_line"
[ "$received" = "$sent" ] || fail "$((sent - received)) of $sent requests from devices in both lists were refused during the replace (probe: $probe_line; sink: $(cat "$work/sink.out"))"
pass "no request from a device in both lists was refused during the replace ($sent sent)"

[ "$(cat "$work/spanning.rc")" = 0 ] || fail "the spanning listing failed"
sed 's/ *$//; s/  */ /' "$work/spanning" | LC_ALL=C sort >"$work/spanning.sorted"
same_list "$work/spanning.sorted" "$work/old.sorted" ||
  fail "a listing across the commit is not the old list ($(wc -l <"$work/spanning.sorted") lines)"
pass "a listing across the commit holds exactly the old list"

old_seen=0 new_seen=0
for f in "$work"/during.*; do
  if same_list "$f" "$work/old.sorted"; then old_seen=$((old_seen + 1))
  elif same_list "$f" "$work/new.sorted"; then new_seen=$((new_seen + 1))
  else fail "a listing during the replace is neither list ($(wc -l <"$f") lines, $(comm -23 "$f" "$work/old.sorted" | wc -l) not in the old one)"
  fi
done
[ $((old_seen + new_seen)) -gt 0 ] || fail "no listing ran during the replace"
dump_sorted >"$work/after"
same_list "$work/after" "$work/new.sorted" || fail "after the replace the list is not the new one"
pass "every listing during the replace held the old list ($old_seen) or the new one ($new_seen); the new one after it"
kill -9 "$pid"
wait "$pid" 2>/dev/null

# --- Crash rounds with --state -------------------------------------------------

C=500000
CHALF=$((C / 2))
addrs 02 0 "$C" old >"$work/c-old"
{ addrs 02 "$CHALF" "$CHALF" old; addrs 06 0 "$CHALF" new; } >"$work/c-new"
LC_ALL=C sort "$work/c-old" >"$work/c-old.sorted"
LC_ALL=C sort "$work/c-new" >"$work/c-new.sorted"
start() {
  ip netns exec "$NS" "$LORV" --state="$1" >"$2" 2>&1 &
  pid=$!
  on_exit "kill -9 $pid"
  wait_port "$NS" 5341 20 || fail "lorv did not start on $1: $(cat "$2")"
}
pause() { sleep "$(awk -v lo="$1" -v hi="$2" -v r="$RANDOM" 'BEGIN { printf "%.3f", lo + (hi - lo) * r / 32767 }')"; }
grown() { [ "$(stat -c %s "$1")" -gt "$2" ]; }
# wait_grown FILE SIZE: until FILE is larger than SIZE (60 s at most).
wait_grown() {
  local i
  for ((i = 0; i < 6000; i++)); do grown "$1" "$2" && return 0; sleep 0.01; done
  return 1
}
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }

# A round without a kill times the replace on this machine, whole and from
# the moment its group reaches the file, so that the kills below land inside
# it on a slow build as on a fast one.
dir=$work/timing
mkdir -p "$dir"
start "$dir/allow.state" "$dir/lorv.log"
[ "$(ctl load "$work/c-old")" = "loaded $C entries from $work/c-old" ] || fail "timing round: the first load failed"
size=$(stat -c %s "$dir/allow.state")
t0=$(date +%s.%N)
ctl load --replace "$work/c-new" >"$dir/replace.out" 2>&1 &
replacer=$!
wait_grown "$dir/allow.state" "$size" || fail "timing round: the commit never reached the state file"
staged=$(elapsed "$t0")
tg=$(date +%s.%N)
wait "$replacer" || fail "timing round: the replace failed: $(cat "$dir/replace.out")"
committing=$(elapsed "$tg")
whole=$(elapsed "$t0")
printf '  timing: the replace took %s s, %s s of it from its first bytes on disk\n' "$whole" "$committing"
kill -9 "$pid"
wait "$pid" 2>/dev/null
rm -rf "$dir"

kept_old=0 kept_new=0
for ((round = 1; round <= ROUNDS; round++)); do
  dir=$work/crash-$round
  mkdir -p "$dir"
  start "$dir/allow.state" "$dir/lorv.log"
  [ "$(ctl load "$work/c-old")" = "loaded $C entries from $work/c-old" ] || fail "round $round: the first load failed"
  size=$(stat -c %s "$dir/allow.state")
  ctl load --replace "$work/c-new" >"$dir/replace.out" 2>&1 &
  replacer=$!
  if ((round % 2)); then
    # While the commit's group goes to disk.
    wait_grown "$dir/allow.state" "$size" || fail "round $round: the commit never reached the state file"
    pause 0 "$committing"
  else
    # Anywhere in the replace, staging included.
    pause 0 "$whole"
  fi
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  wait "$replacer"
  start "$dir/allow.state" "$dir/lorv2.log"
  dump_sorted >"$dir/list" || fail "round $round: dump after the restart failed"
  if same_list "$dir/list" "$work/c-old.sorted"; then
    grep -q '^loaded' "$dir/replace.out" && fail "round $round: the replace was reported done, yet the old list came back"
    kept_old=$((kept_old + 1)) outcome=old
  elif same_list "$dir/list" "$work/c-new.sorted"; then
    kept_new=$((kept_new + 1)) outcome=new
  else
    fail "round $round: after the restart the list is neither the old nor the new one ($(wc -l <"$dir/list") entries, $(comm -23 "$dir/list" "$work/c-old.sorted" | wc -l) not in the old one)"
  fi
  printf '  crash round %d: the %s list (lorvctl: %s)\n' "$round" "$outcome" "$(head -c 120 "$dir/replace.out" | tr '\n' ' ')"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  rm -rf "$dir"
done
pass "crash during a replace of $C entries: $ROUNDS rounds, the old list ($kept_old) or the new one ($kept_new), never a mix"

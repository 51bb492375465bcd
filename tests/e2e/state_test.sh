#!/usr/bin/env bash
# The state file (--state) against the real daemon:
#   - crash table: kill -9 at a random moment during a pipelined load, during
#     churn on many connections, during a real `lorvctl load`, and while a
#     compaction runs; after the restart the list holds every change whose
#     "ok" the client had received and nothing that was never sent;
#   - ordering: connections changing the same addresses at once, then a
#     restart, give the same list as before it;
#   - a full disk (a small tmpfs in a mount namespace of its own): the error
#     line, the list unchanged, one log line, and recovery once space is free;
#   - start-up: a damaged file or a file that is not a state file stops the
#     start with the path and the offset; a torn tail (also one of zeros) is
#     dropped, logged and cut off before new changes;
#   - standard descriptors closed at start never become the state file;
#   - a state path that is a link, and a compaction to an empty list.
# LORV_CRASH_ROUNDS (default 3) rounds per row of the crash table.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
DRIVER=$LORV_BUILD_DIR/tests/e2e/tools/state_driver

# --- The full-disk part runs in a mount namespace of its own --------------------
# (called back by the main part below as: state_test.sh --full-disk NS DIR)
if [ "${1:-}" = "--full-disk" ]; then
  NS=$2 dir=$3
  mount -t tmpfs -o size=512k,mode=0700 tmpfs "$dir" || fail "cannot mount a tmpfs on $dir"
  state=$dir/allow.state log=$dir/../full.log
  ip netns exec "$NS" "$LORV" --state="$state" >"$log" 2>&1 &
  pid=$!
  on_exit "kill -9 $pid"
  wait_port "$NS" 5341 10 || fail "lorv did not start on the tmpfs: $(cat "$log")"
  [ "$(ctl "$NS" 5341 "allow 02:00:00:00:00:01 first")" = ok ] || fail "first allow failed"
  # Fill the disk; the state file's last page still has room for some records.
  dd if=/dev/zero of="$dir/fill" bs=4k >/dev/null 2>&1
  lines=()
  for ((i = 0; i < 300; i++)); do lines+=("allow 02:00:00:00:01:$(printf %02X $((i % 256))) t$i"); done
  ctl "$NS" 5341 "${lines[@]}" >"$dir/../full.replies"
  mapfile -t replies <"$dir/../full.replies"
  [ "${#replies[@]}" = 300 ] || fail "expected 300 replies on the full disk, got ${#replies[@]}"
  acked=("02:00:00:00:00:01 first")
  first_error=-1
  for ((i = 0; i < 300; i++)); do
    if [ "${replies[$i]}" = ok ]; then
      [ "$first_error" = -1 ] || fail "an ok after an error on the full disk (line $i)"
      acked+=("02:00:00:00:01:$(printf %02X $((i % 256))) t$i")
    elif [ "$first_error" = -1 ]; then
      first_error=$i
    fi
  done
  [ "$first_error" -gt 0 ] || fail "no change fitted into the last page, or none failed (first error at $first_error)"
  want="error in command '${lines[$first_error]}': cannot record the change: No space left on device"
  [ "${replies[$first_error]}" = "$want" ] || fail "full disk reply was '${replies[$first_error]}', expected '$want'"
  pass "a full disk gives the error line: $want"
  list_now() { ip netns exec "$NS" "$LORVCTL" list | awk '{ print $1 " " $2 }' | sort; }
  expected=$(printf '%s\n' "${acked[@]}" | sort)
  [ "$(list_now)" = "$expected" ] || fail "the list is not what was acknowledged on the full disk"
  pass "the list holds exactly the ${#acked[@]} acknowledged changes"
  # The log has a writer thread of its own: the line may follow the reply.
  failure_logged_once() { [ "$(grep -c 'StateJournal: cannot record changes in' "$log")" = 1 ]; }
  eventually 5 failure_logged_once || fail "the failure was not logged once: $(cat "$log")"
  pass "the failure is logged once"
  rm -f "$dir/fill"
  [ "$(ctl "$NS" 5341 "allow 02:00:00:00:02:01 after")" = ok ] || fail "no recovery once space was freed"
  eventually 5 grep -q 'StateJournal: changes are recorded in .* again' "$log" || fail "recovery not logged"
  acked+=("02:00:00:00:02:01 after")
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  ip netns exec "$NS" "$LORV" --state="$state" >"$log.2" 2>&1 &
  pid=$!
  on_exit "kill -9 $pid"
  wait_port "$NS" 5341 10 || fail "lorv did not restart from the full disk's file: $(cat "$log.2")"
  [ "$(list_now)" = "$(printf '%s\n' "${acked[@]}" | sort)" ] || fail "after the restart the list differs from what was acknowledged"
  pass "once space is free changes are recorded again, and a restart keeps exactly what was acknowledged"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  umount "$dir"
  exit 0
fi

lorv_test_open root built=lorv built=tools/lorvctl built=tests/e2e/tools/state_driver needs=unshare netns=NS work=work
ROUNDS=${LORV_CRASH_ROUNDS:-3}
PID=

# start STATE LOG: starts lorv on STATE and waits for its control port.
start() {
  ip netns exec "$NS" "$LORV" --state="$1" >"$2" 2>&1 &
  PID=$!
  on_exit "kill -9 $PID"
  wait_port "$NS" 5341 10 || fail "lorv did not start on $1: $(cat "$2")"
}
crash() { kill -9 "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; }
list() { ip netns exec "$NS" "$LORVCTL" list; }
driver() { ip netns exec "$NS" "$DRIVER" "$@"; }
pause() { sleep "$(awk -v lo="$1" -v hi="$2" -v r="$RANDOM" 'BEGIN { printf "%.3f", lo + (hi - lo) * r / 32767 }')"; }

# --- Crash table ------------------------------------------------------------------

# changing FILE: true once changes have reached the state file.
changing() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt 4096 ]; }

# Each row: a name, the shortest and longest random wait before the kill
# (seconds), and the drivers to run (all writing to one log directory), with
# enough changes that they are still running when the kill comes. The wait
# starts once changes reach the file (for the compaction row, once a
# compaction has begun), so that a slow build (the sanitizers) is killed at
# the same point of the work as a fast one.
run_row() {
  local name=$1 lo=$2 hi=$3 round compacted=0 during=0
  for ((round = 1; round <= ROUNDS; round++)); do
    local dir=$work/crash-$name-$round
    mkdir -p "$dir/log"
    start "$dir/allow.state" "$dir/lorv.log"
    local pids=()
    case $name in
      load)
        driver churn --load --conns=1 --ops=1200000 --seed="$round" --log="$dir/log" >"$dir/driver.out" 2>&1 &
        pids+=($!) ;;
      churn)
        driver churn --conns=6 --ops=300000 --addrs=300 --seed="$round" --log="$dir/log" >"$dir/driver.out" 2>&1 &
        pids+=($!) ;;
      compaction)
        # A large list that grows while many small changes pile up: the
        # journal outgrows twice the list and compacts under the load.
        driver churn --load --conns=1 --ops=100000 --seed="$round" --log="$dir/log" >"$dir/driver.out" 2>&1 &
        pids+=($!)
        driver churn --first-conn=1 --conns=3 --ops=700000 --addrs=100 --seed="$round" --log="$dir/log" \
          >"$dir/driver2.out" 2>&1 &
        pids+=($!) ;;
    esac
    if [ "$name" = compaction ]; then
      # Under way, or (quicker than a poll) already done.
      compaction_began() { [ -e "$dir/allow.state.compact" ] || grep -q 'StateJournal: compacted' "$dir/lorv.log"; }
      eventually 300 compaction_began || fail "compaction round $round: no compaction began"
    else
      eventually 300 changing "$dir/allow.state" || fail "$name round $round: no change reached the state file"
    fi
    pause "$lo" "$hi"
    crash
    [ -e "$dir/allow.state.compact" ] && during=$((during + 1))
    wait "${pids[@]}" 2>/dev/null
    grep -q 'StateJournal: compacted' "$dir/lorv.log" && compacted=$((compacted + 1))
    start "$dir/allow.state" "$dir/lorv2.log"
    eventually 60 grep -q "lorv ready" "$dir/lorv2.log" || fail "$name round $round: no restart: $(cat "$dir/lorv2.log")"
    list >"$dir/list" || fail "$name round $round: list failed"
    driver verify --log="$dir/log" <"$dir/list" >"$dir/verify.out" 2>&1 ||
      fail "$name round $round: $(cat "$dir/verify.out") (driver: $(cat "$dir/driver.out"))"
    crash
    printf '  %s round %d: %s\n' "$name" "$round" "$(cat "$dir/verify.out")"
    rm -rf "$dir"
  done
  pass "crash table, $name: $ROUNDS rounds with nothing acknowledged lost and nothing unsent listed ($compacted with a finished compaction, $during killed while one ran)"
}
run_row load 0 1
run_row churn 0 1.2
run_row compaction 0 0.3

# kill -9 during a real `lorvctl load`: the list is always a leading part of
# the file, as the changes of one connection are applied in order.
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "02:00:00:%02X:%02X:%02X n%d\n", int(i / 65536), int(i / 256) % 256, i % 256, i }' \
  >"$work/load.list"
for ((round = 1; round <= ROUNDS; round++)); do
  dir=$work/lorvctl-$round
  mkdir -p "$dir"
  start "$dir/allow.state" "$dir/lorv.log"
  ip netns exec "$NS" "$LORVCTL" load "$work/load.list" >"$dir/load.out" 2>&1 &
  loader=$!
  pause 0.1 0.8
  crash
  wait "$loader" 2>/dev/null
  start "$dir/allow.state" "$dir/lorv2.log"
  list >"$dir/list"
  # Every listed entry is line n of the file with its tag, and they are
  # lines 0 to count-1.
  check=$(awk 'NR == FNR { want[$1] = $2; next } $1 != "ok" {
      if (want[$1] != $2) { print "unsent or wrong entry: " $0; bad = 1; exit }
      n = substr($2, 2) + 0; if (n > max) max = n; count++
    } END { if (!bad && count > 0 && count != max + 1) print "not a leading part: " count " entries, last " max }' \
    "$work/load.list" "$dir/list")
  [ -z "$check" ] || fail "lorvctl load round $round: $check"
  printf '  lorvctl load round %d: %s entries kept\n' "$round" "$(grep -vc '^ok$' "$dir/list")"
  crash
  rm -rf "$dir"
done
pass "crash during lorvctl load: $ROUNDS rounds, the list is always a leading part of the file"

# --- Ordering ---------------------------------------------------------------------

dir=$work/order
mkdir -p "$dir"
start "$dir/allow.state" "$dir/lorv.log"
driver churn --shared --conns=2 --ops=20000 --addrs=1 --seed=7 >/dev/null || fail "ordering driver failed"
driver churn --shared --conns=6 --ops=20000 --addrs=50 --seed=8 >/dev/null || fail "ordering driver failed"
list >"$dir/before"
crash
start "$dir/allow.state" "$dir/lorv2.log"
list >"$dir/after"
cmp -s "$dir/before" "$dir/after" || fail "the list changed across a restart: $(diff "$dir/before" "$dir/after" | head)"
[ "$(grep -vc '^ok$' "$dir/before")" -gt 0 ] || fail "the ordering run left an empty list"
pass "connections changing the same addresses at once: a restart gives the same list ($(grep -vc '^ok$' "$dir/before") entries)"
# A peer that sends a change and hangs up at once: the change is made, as it
# is without a state file.
ip netns exec "$NS" bash -c 'printf "allow 02:00:00:00:0f:01 gone\n" >/dev/tcp/127.0.0.1/5341'
for ((i = 0; i < 50; i++)); do list | grep -q '^02:00:00:00:0F:01 *gone$' && break; sleep 0.1; done
[ "$i" -lt 50 ] || fail "a change from a connection that closed at once was not made"
pass "a change from a connection that hangs up at once is made"
crash

# --- Full disk --------------------------------------------------------------------

mkdir -p "$work/full"
unshare -m --propagation private bash "$0" --full-disk "$NS" "$work/full" || fail "full-disk part failed"

# --- Start-up -------------------------------------------------------------------

dir=$work/startup
mkdir -p "$dir"
start "$dir/allow.state" "$dir/lorv.log"
ctl "$NS" 5341 "allow 02:00:00:00:00:01 a" "allow 02:00:00:00:00:02 b" "allow 02:00:00:00:00:03 c" >/dev/null
crash
cp "$dir/allow.state" "$dir/good"
# torn: the last record cut short
head -c -5 "$dir/good" >"$dir/allow.state"
start "$dir/allow.state" "$dir/lorv.log"
offset=$(($(stat -c %s "$dir/good") - $(tail -n 1 "$dir/good" | wc -c)))
grep -q "StateJournal: dropped the torn last record at byte offset $offset of $dir/allow.state" "$dir/lorv.log" ||
  fail "torn tail not logged with offset $offset: $(cat "$dir/lorv.log")"
[ "$(list | grep -vc '^ok$')" = 2 ] || fail "the torn record was not the only one dropped"
crash
pass "a torn last record is dropped with its offset logged"
# torn by a power cut: the last record cut inside its head, zeros to the
# page's end (an unsynced append); the tail is cut off before new records.
head -c $((offset + 10)) "$dir/good" >"$dir/allow.state"
truncate -s 4096 "$dir/allow.state"
start "$dir/allow.state" "$dir/lorv.log"
grep -q "StateJournal: dropped the torn last record at byte offset $offset of $dir/allow.state" "$dir/lorv.log" ||
  fail "zero tail not dropped at offset $offset: $(cat "$dir/lorv.log")"
[ "$(stat -c %s "$dir/allow.state")" = "$offset" ] || fail "the zero tail was not cut off at $offset"
[ "$(ctl "$NS" 5341 "allow 02:00:00:00:00:04 d")" = ok ] || fail "allow after a zero tail failed"
crash
start "$dir/allow.state" "$dir/lorv.log"
[ "$(list | grep -vc '^ok$')" = 3 ] && list | grep -q '^02:00:00:00:00:04 *d$' ||
  fail "after a zero tail and a new change the list is: $(list)"
crash
pass "a tail of zeros after a record cut in its head is dropped, cut off, and new changes follow"
# damaged: a byte of the first record changed
cp "$dir/good" "$dir/allow.state"
printf 'X' | dd of="$dir/allow.state" bs=1 seek=20 conv=notrunc 2>/dev/null
ip netns exec "$NS" "$LORV" --state="$dir/allow.state" --socket="$dir/lorv.sock" >"$dir/bad.log" 2>&1
rc=$?
[ "$rc" = 1 ] || fail "a damaged file: exit status $rc"
[ ! -e "$dir/lorv.sock" ] || fail "a start refused for a damaged file left its control socket behind"
grep -q "StateJournal: the state file $dir/allow.state is damaged at byte offset 15 " "$dir/bad.log" ||
  fail "no damage message with the offset: $(cat "$dir/bad.log")"
! grep -q "lorv ready" "$dir/bad.log" || fail "lorv got ready on a damaged file"
printf '02:00:00:00:00:01 a\n' >"$dir/allow.state"
ip netns exec "$NS" "$LORV" --state="$dir/allow.state" >"$dir/bad.log" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -q "StateJournal: $dir/allow.state is not a lorv state file (byte offset 0" "$dir/bad.log" ||
  fail "not a state file: exit $rc, $(cat "$dir/bad.log")"
ip netns exec "$NS" "$LORV" --state="$dir/none/allow.state" >"$dir/bad.log" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -q "StateJournal: cannot create the state file $dir/none/allow.state: No such file or directory" "$dir/bad.log" ||
  fail "cannot create: exit $rc, $(cat "$dir/bad.log")"
pass "a damaged file, a file that is not a state file and one that cannot be created stop the start (exit 1)"
# A state file larger than the memory there (a sparse one, under an
# address-space limit): exit 1 with the file named, not an abort. Sanitizer
# builds reserve address space at start, so they cannot run under the limit.
if ldd "$LORV" | grep -qE 'lib(a|t)san'; then
  printf '  (a sanitizer build: the load under an address-space limit is left to the plain build)\n'
else
  printf '# lorv state 1\n' >"$dir/big.state"
  truncate -s 3G "$dir/big.state"
  ip netns exec "$NS" prlimit --as=1073741824 "$LORV" --state="$dir/big.state" >"$dir/big.log" 2>&1
  rc=$?
  [ "$rc" = 1 ] && grep -q "StateJournal: not enough memory to load the state file $dir/big.state" "$dir/big.log" ||
    fail "a state file that does not fit in memory: exit $rc, $(cat "$dir/big.log")"
  rm -f "$dir/big.state"
  pass "a state file that does not fit in memory stops the start (exit 1) with the file named"
fi

# Closed standard descriptors at start: the state file must never become one
# of them, or log lines land in it over the records. Every mode.
for redirs in "2>&-" "0<&- 1>&- 2>&-" "--daemon 0<&- 1>&- 2>&-"; do
  dir=$work/closed
  rm -rf "$dir"
  mkdir -p "$dir"
  daemon_flag=
  case $redirs in --daemon*) daemon_flag=--daemon redirs=${redirs#--daemon } ;; esac
  ip netns exec "$NS" bash -c "exec \"\$0\" \"\$@\" $redirs" "$LORV" $daemon_flag --state="$dir/allow.state" \
    --pid="$dir/lorv.pid" &
  PID=$!
  on_exit "kill -9 $PID"
  wait_port "$NS" 5341 10 || fail "lorv did not start with $daemon_flag $redirs"
  eventually 10 test -s "$dir/lorv.pid" || fail "no pid file with $daemon_flag $redirs"
  PID=$(cat "$dir/lorv.pid")
  on_exit "kill -9 $PID"
  [ "$(ctl "$NS" 5341 "allow 02:00:00:00:0e:01 closed")" = ok ] || fail "allow failed with $daemon_flag $redirs"
  kill -TERM "$PID"
  eventually 10 bash -c "! kill -0 $PID 2>/dev/null" || fail "lorv did not stop with $daemon_flag $redirs"
  [ "$(head -n 1 "$dir/allow.state")" = "# lorv state 1" ] ||
    fail "with $daemon_flag $redirs the state file begins: $(head -c 80 "$dir/allow.state" | tr -c '[:print:]' .)"
  start "$dir/allow.state" "$dir/lorv.log"
  list | grep -q '^02:00:00:00:0E:01 *closed$' || fail "with $daemon_flag $redirs the change was lost: $(cat "$dir/lorv.log")"
  crash
done
pass "closed standard descriptors at start (foreground and --daemon) never become the state file"

# A state path that is a symbolic link, and a compaction to an empty list:
# 20 000 allows, then a clear, compact the journal to just its header. The
# file is renamed beside the link's target, the link stays, and a restart
# reads the file with the changes made after the compaction.
dir=$work/linked
mkdir -p "$dir/real"
ln -s real/allow.state "$dir/link.state"
start "$dir/link.state" "$dir/lorv.log"
grep -q "StateJournal: the state file $dir/link.state is a link: the state is kept in $dir/real/allow.state" \
  "$dir/lorv.log" || fail "the resolved path was not logged: $(cat "$dir/lorv.log")"
driver churn --load --conns=1 --ops=20000 >/dev/null || fail "loading 20000 entries failed"
[ "$(ctl "$NS" 5341 clear)" = ok ] || fail "clear failed"
eventually 60 grep -q "StateJournal: compacted $dir/real/allow.state to 15 bytes" "$dir/lorv.log" ||
  fail "no compaction to the header alone: $(tail -n 5 "$dir/lorv.log")"
[ -L "$dir/link.state" ] || fail "the compaction replaced the link by a file"
[ "$(cat "$dir/real/allow.state")" = "# lorv state 1" ] || fail "the compacted file is not just the header"
[ "$(ctl "$NS" 5341 "allow 02:00:00:00:0d:01 after")" = ok ] || fail "allow after the compaction failed"
crash
start "$dir/link.state" "$dir/lorv2.log"
[ "$(list | grep -vc '^ok$')" = 1 ] && list | grep -q '^02:00:00:00:0D:01 *after$' ||
  fail "after the restart the list is: $(list | head -n 3) (log: $(cat "$dir/lorv2.log"))"
crash
pass "a linked state path compacts beside its target, and a compaction to an empty list restarts with later changes"

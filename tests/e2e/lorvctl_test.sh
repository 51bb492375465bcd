#!/usr/bin/env bash
# lorvctl against a real daemon in a namespace of its own: every kind of
# command with its exit status, unreachable daemons, --wait before the daemon
# is up, load with its per-line report, and dump/clear/load round trips.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root built=tools/lorvctl built=lorv netns=NS work=work

LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
LORV=$(lorv_bin)
PORT=5341

# run_ctl ARG...: lorvctl in the namespace; sets rc, out and err.
run_ctl() {
  ip netns exec "$NS" "$LORVCTL" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect WHAT RC OUT ERR: the last run_ctl gave exactly this.
expect() {
  local what=$1 want_rc=$2 want_out=$3 want_err=$4
  [ "$rc" = "$want_rc" ] || fail "$what: exit status $rc, expected $want_rc (stdout: '$out', stderr: '$err')"
  [ "$out" = "$want_out" ] || fail "$what: stdout was:
$out
expected:
$want_out"
  [ "$err" = "$want_err" ] || fail "$what: stderr was:
$err
expected:
$want_err"
  pass "$what"
}

sorted_list() { ip netns exec "$NS" "$LORVCTL" list | sort; }

# --- Nothing listening yet -------------------------------------------------

run_ctl ping
expect "unreachable daemon exits 2 and names the address" 2 "" \
  "lorvctl: cannot reach lorv at 127.0.0.1:5341: Connection refused"
run_ctl --port=5999 --wait=1 list
expect "--wait gives up after its time" 2 "" \
  "lorvctl: cannot reach lorv at 127.0.0.1:5999: Connection refused (gave up after 1 s)"
run_ctl --port=0 ping
[ "$rc" = 2 ] && [[ $err == "lorvctl: invalid port '0'"* ]] || fail "usage error: rc $rc, '$err'"
pass "usage error exits 2"

# --- --wait started before the daemon --------------------------------------

ip netns exec "$NS" "$LORVCTL" --port=$PORT --wait=20 allow 0a early >"$work/wait.out" 2>"$work/wait.err" &
waiter=$!
on_exit "kill $waiter"
sleep 1
kill -0 "$waiter" 2>/dev/null || fail "lorvctl --wait did not wait for the daemon: $(cat "$work/wait.err")"

ip netns exec "$NS" "$LORV" 2>"$work/lorv.log" &
daemon=$!
on_exit "kill $daemon"
wait "$waiter"
rc=$?
[ "$rc" = 0 ] || fail "lorvctl --wait: exit $rc, $(cat "$work/wait.err")"
[ "$(sorted_list)" = "0A                early" ] || fail "--wait: allow not applied: $(sorted_list)"
pass "--wait connects once the daemon is up and runs the command"

# --- One command of each kind ----------------------------------------------

run_ctl ping
expect "ping" 0 "" ""
run_ctl --port=$PORT clear
expect "clear" 0 "" ""
run_ctl --port=$PORT allow 00:1a:2b:3c:4d:5e boot1
expect "allow with a tag" 0 "" ""
run_ctl --port=$PORT allow 0a
expect "allow a prefix" 0 "" ""
run_ctl list 6
expect "list prints the entries without ok" 0 "00:1A:2B:3C:4D:5E boot1" ""
run_ctl --port=$PORT deny 00:1a:2b:3c:4d:5e
expect "deny" 0 "" ""
run_ctl list
expect "list after deny" 0 "0A                " ""
run_ctl stats 1
[ "$rc" = 0 ] && [ -z "$err" ] || fail "stats: rc $rc, '$err'"
[ "$(head -n 2 <<<"$out")" = "*** MAC Hash Statistics, MAC size: 1 ***
  Number of entries in hash: 1" ] || fail "stats output: $out"
[[ $out != *ok ]] || fail "stats printed the final ok"
pass "stats"
run_ctl debug
expect "debug shows the switch" 0 "Debug mode is off" ""
run_ctl --port=$PORT debug on
expect "debug on" 0 "Debug mode is on" ""
run_ctl --port=$PORT debug off
expect "debug off" 0 "Debug mode is off" ""
run_ctl help
[ "$rc" = 0 ] && [ "$(wc -l <<<"$out")" = 18 ] && [ "$(head -n 1 <<<"$out")" = "Valid commands are:" ] \
  || fail "help: rc $rc, $out"
pass "help"
run_ctl counters
[ "$rc" = 0 ] && [ "$(wc -l <<<"$out")" = 23 ] && [ "$(head -n 1 <<<"$out")" = "requests 0" ] \
  && [ "$(tail -n 1 <<<"$out")" = "log_dropped 0" ] || fail "counters: rc $rc, $out"
pass "counters prints one line per counter and exits 0"
run_ctl --port=$PORT allow zz
expect "an error line exits 1 on stderr" 1 "" \
  "error in command 'allow zz': ascii hardware address contains invalid characters"
run_ctl list 7
expect "an Invalid argument line exits 1" 1 "" \
  "Invalid argument: 7.  Please specify a number between 1 and 6."
run_ctl PING
expect "unknown command" 1 "" "error in command 'PING': syntax error"

# --- load -----------------------------------------------------------------

run_ctl --port=$PORT clear
cat >"$work/allow.list" <<'LIST'
# lab machines
00:1a:2b:3c:4d:5e boot1

  # indented comment
0a
zz:zz:zz printer
00:11:22:33:44:55 two words
ff:ff:ff:ff:ff:ff
02:00:00:00:00:01          pxe
LIST
printf '02:00:00:00:00:02 crlf\r\n' >>"$work/allow.list"
run_ctl --port=$PORT load "$work/allow.list"
expect "load reports every rejected line and exits 1" 1 \
  "loaded 4 entries from $work/allow.list, 3 lines rejected" \
  "$work/allow.list:6: error in command 'allow zz:zz:zz printer': ascii hardware address contains invalid characters
$work/allow.list:7: more than an address and a tag (tags cannot contain spaces): 'words'
$work/allow.list:8: error in command 'allow ff:ff:ff:ff:ff:ff': broadcast hardware address not allowed"
want="00:1A:2B:3C:4D:5E boot1
02:00:00:00:00:01 pxe
02:00:00:00:00:02 crlf
0A                "
[ "$(sorted_list)" = "$want" ] || fail "load: list afterwards:
$(sorted_list)"
pass "load added exactly the good lines"

long_tag=$(printf 't%.0s' $(seq 1 1100))
printf '0b %s\n0c ok\n' "$long_tag" | ip netns exec "$NS" "$LORVCTL" --port=$PORT load - >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 1 ] || fail "load -: rc $rc"
[ "$(cat "$work/err")" = "<stdin>:1: line too long to send (the request would be 1109 bytes; the daemon takes at most 1023)" ] \
  || fail "load - report: $(cat "$work/err")"
[ "$(cat "$work/out")" = "loaded 1 entry from <stdin>, 1 line rejected" ] || fail "load - summary: $(cat "$work/out")"
pass "load from standard input rejects a line too long for the protocol"

printf '# nothing but a comment\n\n' >"$work/empty.list"
run_ctl --port=$PORT load "$work/empty.list"
expect "load of a file without entries" 0 "loaded 0 entries from $work/empty.list" ""
run_ctl --port=$PORT load "$work/missing.list"
expect "load of a missing file exits 2" 2 "" \
  "lorvctl: cannot read $work/missing.list: No such file or directory"

# An input that is not text is no allow-list file: not one of its lines is
# sent, not even the good ones before the bad one.
run_ctl --port=$PORT clear
run_ctl --port=$PORT allow 0f kept
printf '0a\n0b boot1\n0e\0junk\n0c\n' >"$work/nul.list"
run_ctl --port=$PORT load "$work/nul.list"
expect "a line with a NUL byte refuses the whole file" 2 "" \
  "$work/nul.list:3: not a text line (holds a NUL byte)
lorvctl: $work/nul.list is not an allow-list file; nothing was loaded"
[ "$(sorted_list)" = "0F                kept" ] || fail "a refused file changed the list: $(sorted_list)"
pass "nothing of a file with a NUL byte is loaded"

# A binary: its first lines hold control characters (the ELF header).
head -c 65536 "$LORV" >"$work/binary"
run_ctl --port=$PORT load "$work/binary"
[ "$rc" = 2 ] && [[ $err == "$work/binary:1: not a text line (holds a control character)"* ]] \
  || fail "load of a binary: rc $rc, '$err'"
[ "$(sorted_list)" = "0F                kept" ] || fail "a binary changed the list: $(sorted_list)"
pass "load of a binary sends nothing"

# An endless input ends at its first bad line, in bounded memory (a load
# that kept its input would run out of this address space at once), also
# from standard input. A checked build maps its shadow memory beyond any
# such limit, so it runs without one.
LIMIT_AS="ulimit -v 262144"
if ldd "$LORVCTL" 2>/dev/null | grep -E 'lib(asan|tsan|ubsan)' >/dev/null; then LIMIT_AS=":"; fi
run_ctl_limited() {
  ip netns exec "$NS" bash -c "$LIMIT_AS"'; exec timeout 60 "$@"' _ "$LORVCTL" "$@" \
    >"$work/out" 2>"$work/err" </dev/null
  rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
run_ctl_limited --port=$PORT load /dev/zero
expect "load /dev/zero ends at once" 2 "" \
  "/dev/zero:1: not a text line (holds a NUL byte)
lorvctl: /dev/zero is not an allow-list file; nothing was loaded"
tr '\0' a </dev/zero | ip netns exec "$NS" bash -c "$LIMIT_AS"'; exec timeout 60 "$@" load -' _ "$LORVCTL" --port="$PORT" \
  >"$work/out" 2>"$work/err"
rc=$?
out=$(cat "$work/out")
err=$(cat "$work/err")
expect "an endless line from standard input ends at its limit" 2 "" \
  "<stdin>:1: line longer than 65536 bytes
lorvctl: <stdin> is not an allow-list file; nothing was loaded"

# A large load from a pipe streams in that same address space.
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "02:00:00:%02x:%02x:%02x t%d\n", int(i / 65536), int(i / 256) % 256, i % 256, i }' |
  ip netns exec "$NS" bash -c "$LIMIT_AS"'; exec timeout 120 "$@" load -' _ "$LORVCTL" --port="$PORT" >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 0 ] && [ "$(cat "$work/out")" = "loaded 200000 entries from <stdin>" ] \
  || fail "streamed load: rc $rc, $(cat "$work/out") $(cat "$work/err")"
[ "$(ip netns exec "$NS" "$LORVCTL" list 6 | wc -l)" = 200000 ] || fail "streamed load: not every entry listed"
pass "a large load from a pipe streams in bounded memory"

# --- dump, clear, load ------------------------------------------------------

run_ctl --port=$PORT clear
for i in $(seq 1 300); do
  printf '02:00:00:00:%02x:%02x tag%d\n' $((i / 256)) $((i % 256)) "$i"
done >"$work/many.list"
printf '0a\n0b:0c prefix\n00:01:02 x#y\n' >>"$work/many.list"
run_ctl --port=$PORT load "$work/many.list"
expect "load of a clean file exits 0" 0 "loaded 303 entries from $work/many.list" ""
before=$(sorted_list)
ip netns exec "$NS" "$LORVCTL" dump >"$work/dump.list" || fail "dump failed"
grep -q ' $' "$work/dump.list" && fail "dump left list's padding on untagged entries"
grep -qx '0A' "$work/dump.list" || fail "dump lacks the untagged prefix: $(head "$work/dump.list")"
run_ctl --port=$PORT clear
[ -z "$(sorted_list)" ] || fail "clear left entries"
run_ctl --port=$PORT load "$work/dump.list"
expect "load of a dump" 0 "loaded 303 entries from $work/dump.list" ""
[ "$(sorted_list)" = "$before" ] || fail "dump, clear, load changed the list"
pass "dump then clear then load gives the same list, tags included"

# list output itself is valid load input.
ip netns exec "$NS" "$LORVCTL" list >"$work/list.out"
run_ctl --port=$PORT clear
ip netns exec "$NS" "$LORVCTL" --port=$PORT load - <"$work/list.out" >/dev/null || fail "load of list output failed"
[ "$(sorted_list)" = "$before" ] || fail "list output did not load back to the same list"
pass "list output loads back to the same list"

# --- load --replace ----------------------------------------------------------

# The list is now the 303 entries of many.list. A file with a rejected line
# replaces nothing: the list stays exactly as it was.
printf '0d replaced\nzz bad\n' >"$work/bad.list"
run_ctl --port=$PORT load --replace "$work/bad.list"
expect "load --replace of a file with a rejected line exits 1" 1 "" \
  "$work/bad.list:2: error in command 'allow zz bad': ascii hardware address contains invalid characters
lorvctl: 1 line of $work/bad.list rejected; the allow-list was not replaced"
[ "$(sorted_list)" = "$before" ] || fail "a refused replace changed the list"
pass "a refused replace leaves the list as it was"

# A clean file becomes the list, whatever was there before, and the line
# says how large the replaced list was.
printf '0a kept\n02:00:00:00:00:01 tag1\n0e new\n' >"$work/replace.list"
run_ctl --port=$PORT load --replace "$work/replace.list"
expect "load --replace of a clean file" 0 "loaded 3 entries from $work/replace.list, replacing 303 entries" ""
want="02:00:00:00:00:01 tag1
0A                kept
0E                new"
[ "$(sorted_list)" = "$want" ] || fail "load --replace: list afterwards:
$(sorted_list)"
pass "load --replace leaves exactly the file's entries"
: | ip netns exec "$NS" "$LORVCTL" --port=$PORT load --replace - >"$work/out" 2>"$work/err" \
  || fail "load --replace of an empty input: $(cat "$work/err")"
[ "$(cat "$work/out")" = "loaded 0 entries from <stdin>, replacing 3 entries" ] \
  || fail "load --replace -: $(cat "$work/out")"
[ -z "$(sorted_list)" ] || fail "an empty replace left entries"
pass "load --replace of an empty input empties the list"
run_ctl --port=$PORT load --replace
[ "$rc" = 2 ] && [[ $err == "lorvctl: load takes exactly one FILE"* ]] || fail "load --replace without a file: rc $rc, '$err'"
pass "load --replace without a file is a usage error"

kill -0 "$daemon" 2>/dev/null || fail "the daemon died: $(cat "$work/lorv.log")"

#!/usr/bin/env bash
# What an unprivileged local user (nobody, through setpriv) can plant or type
# against the real daemon, and must not gain by it:
#   - links planted at the names of the files lorv makes beside its state
#     file (FILE.new at the first start, FILE.compact at a compaction), in a
#     directory that user may write: the start is refused with one line and
#     exit status 1, and the file the link leads to is never written; so is
#     --state=/tmp/NAME (sticky /tmp is such a directory);
#   - an address with a trailing colon (a script's empty last group) through
#     allow, lorvctl load and lorvctl publish: refused, no prefix added;
#   - a tag holding control bytes (a terminal escape for whoever lists the
#     entries): refused with the bytes shown escaped, nothing stored.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl needs=setpriv work=work:/tmp/lorv-local.XXXXXX

LORV=$(lorv_bin)
LORVCTL=$LORV_BUILD_DIR/tools/lorvctl
PORT=5341

# nobody may pass through the scratch directory, not write it.
chmod 0711 "$work"
new_netns NS
hostile() { ip netns exec "$NS" setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

victim=$work/victim
victimBytes="root's own file"
printf '%s\n' "$victimBytes" >"$victim"
chmod 0644 "$victim"
shared=$work/shared
mkdir "$shared"
chmod 1777 "$shared"

# refused STATE DIR: lorv on STATE ends at once with exit status 1 and the
# line naming DIR, before it makes anything.
refused() {
  local state=$1 dir=$2 rc=0
  timeout 10 ip netns exec "$NS" "$LORV" --port=$PORT --state="$state" </dev/null >"$work/refused.log" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "--state=$state: exit status $rc, expected 1: $(cat "$work/refused.log")"
  grep -qF "StateJournal: the state directory $dir can be written by users other than root: refusing to keep the state file $state there" \
    "$work/refused.log" || fail "--state=$state: no refusal naming $dir: $(cat "$work/refused.log")"
  ! grep -q "lorv ready" "$work/refused.log" || fail "--state=$state: lorv got ready"
}
victim_untouched() { [ "$(cat "$victim")" = "$victimBytes" ] && [ "$(stat -c %h "$victim")" = 1 ]; }

# --- Planted links beside the state file -----------------------------------------
# FILE.new: the state file does not exist yet; lorv would make its header there.
hostile ln -s "$victim" "$shared/s1.state.new"
refused "$shared/s1.state" "$shared"
victim_untouched || fail "a link planted at FILE.new: the file it leads to was written: $(cat "$victim")"
[ ! -e "$shared/s1.state" ] && [ -L "$shared/s1.state.new" ] || fail "a link planted at FILE.new: lorv made or moved files"
pass "a link planted at FILE.new in a directory others may write: start refused, its target untouched"

# FILE.compact: a state file root made there, the link waiting for the
# first compaction.
printf '# lorv state 1\n' >"$shared/s2.state"
hostile ln -s "$victim" "$shared/s2.state.compact"
refused "$shared/s2.state" "$shared"
victim_untouched || fail "a link planted at FILE.compact: the file it leads to was written"
[ "$(cat "$shared/s2.state")" = "# lorv state 1" ] || fail "a link planted at FILE.compact: the state file changed"
pass "a link planted at FILE.compact in a directory others may write: start refused, its target untouched"

# A hand-written --state=/tmp/NAME.
tmpState=/tmp/lorv-local-$$.state
on_exit "rm -f '$tmpState' '$tmpState.new'"
refused "$tmpState" /tmp
[ ! -e "$tmpState" ] && [ ! -e "$tmpState.new" ] || fail "--state in /tmp: lorv made a file there"
pass "--state=/tmp/NAME is refused"

# --- A running daemon, its state file in a root-only directory ------------------
mkdir -m 0700 "$work/root"
ip netns exec "$NS" "$LORV" --port=$PORT --state="$work/root/allow.state" </dev/null >"$work/lorv.log" 2>&1 &
lorv_pid=$!
on_exit "kill -9 $lorv_pid"
wait_port "$NS" $PORT 10 || fail "lorv does not start with its state in a root-only directory: $(cat "$work/lorv.log")"
nctl() { hostile "$LORVCTL" --port=$PORT "$@"; }
listed() { ip netns exec "$NS" "$LORVCTL" --port=$PORT list; }
nctl allow 02:00:00:00:00:01 kept >/dev/null || fail "nobody cannot allow over the port"

# Each row: the words nobody sends, then the error line that must come back.
rows=(
  "allow 02:|error in command 'allow 02:': format of ascii hardware address invalid"
  "allow 02:00:00:00:00:|error in command 'allow 02:00:00:00:00:': format of ascii hardware address invalid"
  "allow 02:00:00:00:00:01:|error in command 'allow 02:00:00:00:00:01:': format of ascii hardware address invalid"
  "allow 02:00:00:00:00:01 a"$'\e'"[2J|error in command 'allow 02:00:00:00:00:01 a"$'\e'"[2J': tag holds a control or non-ASCII character: 'a\\x1b[2J'"
  "allow 02:00:00:00:00:01 "$'\x01'"|error in command 'allow 02:00:00:00:00:01 "$'\x01'"': tag holds a control or non-ASCII character: '\\x01'"
  "allow 02:00:00:00:00:01 x"$'\x7f'"|error in command 'allow 02:00:00:00:00:01 x"$'\x7f'"': tag holds a control or non-ASCII character: 'x\\x7f'"
)
for row in "${rows[@]}"; do
  line=${row%%|*} want=${row#*|} rc=0
  # shellcheck disable=SC2086  # the words of the line, as lorvctl sends them
  got=$(nctl $line 2>&1) || rc=$?
  [ "$rc" -eq 1 ] || fail "'$line': lorvctl exit status $rc, expected 1 ($got)"
  [ "$got" = "$want" ] || fail "'$line': got '$got', expected '$want'"
done
[ "$(listed)" = '02:00:00:00:00:01 kept' ] || fail "refused lines changed the list: $(listed | od -c | head)"
pass "allow with a trailing colon or a tag with control bytes is refused with its error line, the list unchanged"

# lorvctl load, as nobody: every such line is rejected and nothing of it added.
printf '02:00:00:00:00:02 fine\n02:00:00:00:00:\n02: wide\n02:00:00:00:00:03 a\tb\n' >"$work/load.list"
chmod 0644 "$work/load.list"
rc=0
nctl load "$work/load.list" >"$work/load.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "lorvctl load with trailing colons: exit status $rc, expected 1: $(cat "$work/load.out")"
for n in 2 3 4; do
  grep -q "^$work/load.list:$n: " "$work/load.out" || fail "lorvctl load does not reject line $n: $(cat "$work/load.out")"
done
grep -q "^$work/load.list:4: .*tag holds a control or non-ASCII character: 'a\\\\x09b'" "$work/load.out" ||
  fail "lorvctl load: the tag's tab not shown escaped: $(cat "$work/load.out")"
[ "$(listed)" = $'02:00:00:00:00:01 kept\n02:00:00:00:00:02 fine' ] ||
  fail "lorvctl load added what it rejected: $(listed)"
pass "lorvctl load rejects lines with a trailing colon or a tab in the tag and adds none of them"
rc=0
nctl load --replace "$work/load.list" >"$work/replace.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "lorvctl load --replace with trailing colons: exit status $rc, expected 1: $(cat "$work/replace.out")"
[ "$(listed)" = $'02:00:00:00:00:01 kept\n02:00:00:00:00:02 fine' ] ||
  fail "lorvctl load --replace changed the list although it rejected lines: $(listed)"
pass "lorvctl load --replace of the same file changes nothing"

# The state file keeps none of them either.
kill -TERM "$lorv_pid"
wait "$lorv_pid" || true
records=$(sed -n 's/^J[0-9a-f]\{10\} //p' "$work/root/allow.state")
[ "$records" = $'+ 02:00:00:00:00:01 kept\n+ 02:00:00:00:00:02 fine' ] ||
  fail "the state file holds other changes than the two allowed: $(od -c "$work/root/allow.state" | head)"
pass "the state file recorded none of the refused changes"

# lorvctl publish refuses before it reaches etcd: no etcd listens here.
rc=0
hostile "$LORVCTL" publish --etcd=http://127.0.0.1:1 "$work/load.list" >"$work/publish.out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "lorvctl publish with trailing colons: exit status $rc, expected 1: $(cat "$work/publish.out")"
for n in 2 3 4; do
  grep -q "^$work/load.list:$n: " "$work/publish.out" || fail "lorvctl publish does not reject line $n: $(cat "$work/publish.out")"
done
grep -q "nothing was published" "$work/publish.out" || fail "lorvctl publish: $(cat "$work/publish.out")"
pass "lorvctl publish rejects lines with a trailing colon before it contacts etcd"

#!/usr/bin/env bash
# The README's quick start, taken from README.md itself so that the two
# cannot drift, run line by line as a newcomer runs it (from the tree, as
# root, lorvctl without --port or --socket), each line's result checked
# against what its comment says. Only the build lines are left out: the
# test runs the build under test. The namespace gets a name of its own; the
# run has private /tmp and /run/lorv (a lorv installed on this machine
# would otherwise take the commands), so the lines run exactly as written.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root C built=lorv built=tools/lorvctl needs=unshare work=work:/var/tmp/lorv-quickstart.XXXXXX
ns=lorv-e-$$-qs
on_exit "[ -s '$work/lorv.pid' ] && kill -9 \$(cat '$work/lorv.pid'); rm -f /run/netns/$ns"
mkdir "$work/tree"
ln -s "$LORV_BUILD_DIR" "$work/tree/build"

# The first fenced block after the heading, and the list it shows.
block() { # block HEADING-LINE: the first ``` block after that line
  awk -v start="$1" '$0 == start { on = 1; next } on && /^```/ { if (inside) exit; inside = 1; next } inside' \
    "$LORV_SOURCE_DIR/README.md"
}
mapfile -t lines < <(block "## Quick start")
[ ${#lines[@]} -gt 0 ] || fail "no quick start block in README.md"
listed=$(block '`list` prints each address (upper case, padded to 18 columns) and its tag:')
[ -n "$listed" ] || fail "README.md shows no list after the quick start"
finish=$(sed -n 's/^Finish with `\(.*\)`\.$/\1/p' "$LORV_SOURCE_DIR/README.md")
[ -n "$finish" ] || fail "README.md says nothing on how to finish the quick start"

# One script: each line of the block (and the finishing line) with its
# output, error output and status kept apart.
script=$work/quickstart.sh
printf 'shopt -s expand_aliases\ncd %q\n' "$work/tree" >"$script"
run=()
for line in "${lines[@]}" "$finish"; do
  case $line in
    "" | "scripts/setup "* | "cmake "*) continue ;;  # the build is the one under test
  esac
  i=${#run[@]}
  run+=("$line")
  cmd=${line//lorvtry/$ns}
  cmd=${cmd%%  #*}
  printf '{ %s\n} >%q 2>%q; echo $? >%q\n' "$cmd" "$work/out.$i" "$work/err.$i" "$work/rc.$i" >>"$script"
  # The daemon's pid, for the clean-up should a later line fail.
  [[ $cmd == *" &" ]] && printf 'echo $! >%q\n' "$work/lorv.pid" >>"$script"
done
unshare -m bash -c '
  mount -t tmpfs none /tmp
  if [ -d /run/lorv ]; then mount -t tmpfs none /run/lorv; fi
  exec env -u JOURNAL_STREAM bash "$1"' _ "$script" || fail "the quick start script could not run"

out() { cat "$work/out.$1"; }
err() { cat "$work/err.$1"; }
rc() { cat "$work/rc.$1"; }
silent_ok() { [ "$(rc "$1")" = 0 ] && [ -z "$(out "$1")" ] && [ -z "$(err "$1")" ]; }
# list's lines without their padding, as README.md shows them.
trimmed() { sed 's/ *$//'; }

for i in "${!run[@]}"; do
  line=${run[$i]}
  comment=${line#*  # }
  [ "$comment" = "$line" ] && comment=""
  cmd=$(printf '%s' "${line%%  #*}" | sed 's/ *$//')
  shown="line '$cmd'${comment:+ (\"$comment\")}: exit $(rc "$i"), out [$(out "$i" | head -3)], err [$(err "$i" | head -3)]"
  case $line in
    "ip netns add lorvtry && ip -n lorvtry link set lo up")
      silent_ok "$i" || fail "$shown" ;;
    "ip netns exec lorvtry build/lorv --debug &"*)
      # Foreground: the date and lorv[pid] on every line, on standard error.
      [ -z "$(out "$i")" ] && grep -qE '^[A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} lorv\[[0-9]+\]: lorv ready$' \
        "$work/err.$i" || fail "$shown" ;;
    "alias ctl="*)
      silent_ok "$i" || fail "$shown" ;;
    "ctl --wait=5 ping"*)
      silent_ok "$i" || fail "$shown" ;;
    "ctl allow 00:1a:2b:3c:4d:5e boot1"* | "ctl allow 00:1a:2b "*)
      silent_ok "$i" || fail "$shown" ;;
    "ctl list")
      [ "$(rc "$i")" = 0 ] && [ "$(out "$i" | trimmed)" = "$listed" ] || fail "$shown; README.md shows [$listed]" ;;
    'ctl allow zz; echo "exit $?"'*)
      [ "$(out "$i")" = "exit 1" ] && [[ $(err "$i") == "error in command 'allow zz': "* ]] \
        && [ "$(err "$i" | wc -l)" = 1 ] || fail "$shown" ;;
    "ctl stats 6 | head -3")
      [ "$(rc "$i")" = 0 ] && [ "$(out "$i" | head -1)" = "*** MAC Hash Statistics, MAC size: 6 ***" ] \
        && [ "$(out "$i" | wc -l)" = 3 ] || fail "$shown" ;;
    "ctl dump > /tmp/allow.list; ctl clear; ctl load /tmp/allow.list")
      # The list went out and came back whole.
      [ "$(rc "$i")" = 0 ] && [ "$(out "$i")" = "loaded 2 entries from /tmp/allow.list" ] \
        && [ -z "$(err "$i")" ] || fail "$shown" ;;
    "kill %1; ip netns del lorvtry")
      silent_ok "$i" || fail "$shown" ;;
    *)
      fail "the quick start has a line this test does not know: '$line' (add what its comment promises here)" ;;
  esac
  pass "$shown"
done

#!/usr/bin/env bash
# scripts/demo end to end (without its set-up and build step): it must show
# the listed client's lease and tag and the refused client, the commands it
# prints to try by hand must work while it waits, and it must leave nothing
# behind, whether ended by Enter or by Ctrl-C in the middle of a run.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root built=lorv work=work:/tmp/lorv-demo-test.XXXXXX
demo="$LORV_SOURCE_DIR/scripts/demo"
DEMO_PID=""
# If the test stops early, the demo cleans up after itself on SIGTERM.
on_exit '[ -n "$DEMO_PID" ] && { kill -TERM "$DEMO_PID"; wait "$DEMO_PID"; }'

ended() { # ended PID: gone, or a zombie not reaped yet
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 0
  [[ $state == Z* ]]
}
printed() { grep -qF -- "$1" "$work/out"; }
pgrep_quiet() { pgrep "$@" >/dev/null; }
reap_demo() { # reap_demo SECONDS: waits for the demo to end; DEMO_RC
  eventually "$1" ended "$DEMO_PID" || fail "the demo has not ended after $1 s"
  DEMO_RC=0
  wait "$DEMO_PID" || DEMO_RC=$?
  DEMO_PID=""
}
# Namespaces named in the demo's table, and its scratch directory.
demo_namespaces() { awk '$NF ~ /^lorv-e-/ { print $NF }' "$work/out"; }
demo_scratch() { sed -n 's|.*tail -f \(/tmp/lorv-topo\.[^/]*\)/.*|\1|p' "$work/out"; }
left_behind() { # names of the demo's namespaces and files still present
  local ns dir
  for ns in "$@"; do ip netns list | grep -qw "$ns" && echo "$ns"; done
  dir=$(demo_scratch)
  [ -n "$dir" ] && [ -e "$dir" ] && echo "$dir"
  return 0
}
show_logs() { echo "--- demo output" >&2; cat "$work/out" "$work/err" >&2; }

# --- a whole run, ended with Enter ---------------------------------------------
mkfifo "$work/in"
LORV_BUILD_DIR=$LORV_BUILD_DIR bash "$demo" --no-build <"$work/in" >"$work/out" 2>"$work/err" &
DEMO_PID=$!
exec 3>"$work/in"
check "the demo reaches its prompt" eventually 60 printed "Press Enter to stop lorv"
check "it shows the listed client's lease" grep -qE '^  client A +got the address 10\.77\.0\.[0-9]+$' "$work/out"
check "it shows the tag as the server received it" \
  printed 'the server received its requests with the tag "demo-tag"'
check "it shows the unlisted client refused, by lorv" \
  printed "client B   got no address: lorv dropped its requests"
check "and lorv's verdict on it" printed "Packet received from 02:4C:00:00:00:0B: Not found and DENIED"
check "it sums up success" printed "So: the listed client got a lease and its tag reached the server"

mapfile -t namespaces < <(demo_namespaces)
check "it names its four namespaces, which exist while it waits" \
  test "${#namespaces[@]}" -eq 4 -a -z "$(for ns in "${namespaces[@]}"; do ip netns list | grep -qw "$ns" || echo "$ns"; done)"

# The printed commands, run as a reader would: allow B with lorvctl, list
# the allow-list, then B asks again and now gets a lease.
printed_cmd() { sed -n "s|^ *\(ip netns exec [^ ]* $1\)\$|\1|p" "$work/out"; }
allow_cmd=$(printed_cmd '[^ ]*/lorvctl --port=5341 allow 02:4c:00:00:00:0b')
list_cmd=$(printed_cmd '[^ ]*/lorvctl list')
dhcp_cmd=$(printed_cmd 'busybox udhcpc .*')
check "it prints lorvctl commands with the binary's absolute path, and a DHCP client command" \
  test -n "$allow_cmd" -a -n "$list_cmd" -a -n "$dhcp_cmd" -a \
  "$(awk '{ print $5 }' <<<"$allow_cmd")" = "$(cd "$LORV_BUILD_DIR" && pwd)/tools/lorvctl"
rc=0
reply=$(cd / && timeout 10 bash -c "$allow_cmd" 2>&1) || rc=$?
check "the printed allow command is accepted (status $rc, said '$reply')" test "$rc" -eq 0 -a -z "$reply"
listed=$(cd / && timeout 10 bash -c "$list_cmd" 2>&1) || true
check "the printed list command shows A with its tag and B without one (listed: '$listed')" \
  test "$(wc -l <<<"$listed")" -eq 2 -a -n "$(grep -x '02:4C:00:00:00:0A demo-tag' <<<"$listed")" \
  -a -n "$(grep -xE '02:4C:00:00:00:0B *' <<<"$listed")"
check "the printed DHCP command now gets client B a lease" \
  bash -c "timeout 20 $dhcp_cmd 2>&1 | grep -q 'lease of 10\.77\.0\.[0-9]* obtained'"

scratch=$(demo_scratch)
printf '\n' >&3
exec 3>&-
reap_demo 20
check "Enter ends the demo with status 0 (was $DEMO_RC)" test "$DEMO_RC" -eq 0
check "nothing is left behind: no namespace, no scratch directory" \
  test -n "$scratch" -a -z "$(left_behind "${namespaces[@]}")"
check "the demo wrote nothing to standard error" test ! -s "$work/err"

# --- Ctrl-C while a DHCP client runs -------------------------------------------
# Job control gives the demo a process group of its own, as in a terminal,
# where Ctrl-C signals the whole foreground group.
set -m
LORV_BUILD_DIR=$LORV_BUILD_DIR bash "$demo" --no-build </dev/null >"$work/out" 2>"$work/err" &
DEMO_PID=$!
set +m
check "second run: client A is through" eventually 60 printed "client A   got the address"
check "second run: client B is asking" eventually 10 pgrep_quiet -g "$DEMO_PID" -f 'busybox udhcpc'
mapfile -t namespaces < <(demo_namespaces)
scratch=$(demo_scratch)
kill -INT -- "-$DEMO_PID"
reap_demo 20
check "Ctrl-C ends the demo with status 130 (was $DEMO_RC)" test "$DEMO_RC" -eq 130
check "it says it cleans up" grep -qF "Interrupted: stopping lorv and removing the namespaces." "$work/err"
check "after Ctrl-C nothing is left behind" \
  test "${#namespaces[@]}" -eq 4 -a -z "$(left_behind "${namespaces[@]}")"

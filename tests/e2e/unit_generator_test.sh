#!/usr/bin/env bash
# lorv-etcd-generator: for a table of /etc/default/lorv contents, the exact
# drop-ins it writes (the service's for the etcd endpoints, the socket's for
# the port) or that it writes none, run as systemd runs it, with three
# output directories; it never executes what the file holds, never fails
# and says nothing on a missing file. The settings files of instances
# (/etc/default/lorv-NAME) give lorv@NAME's drop-ins, and files that are no
# instance's give none. The units with the drop-ins in place pass
# systemd-analyze verify without a warning.
#
# The generator reads /etc/default/lorv* and nothing else; each run gets its
# own files there inside a mount namespace (a tmpfs over /etc/default), so
# the host's /etc is never touched.
set -uo pipefail
source "$(dirname "$0")/lib.sh"
lorv_test_open root optional=unshare optional=systemd-analyze optional=man work=work

GEN=$LORV_SOURCE_DIR/packaging/lorv-etcd-generator
[ -x "$GEN" ] || fail "$GEN is not executable"

# generate CONTENT|--missing [NAME CONTENT]...: runs the generator as
# systemd does, with /etc/default/lorv holding CONTENT (or absent) and
# /etc/default/NAME each CONTENT after it; sets rc, and leaves its output
# directories in $work/out and its stderr in $work/stderr.
generate() {
  rm -rf "$work/out" "$work/defaults" && mkdir -p "$work/out/normal" "$work/out/early" "$work/out/late" "$work/defaults"
  [ "$1" = --missing ] || printf '%s' "$1" >"$work/defaults/lorv"
  shift
  while [ $# -ge 2 ]; do printf '%s' "$2" >"$work/defaults/$1"; shift 2; done
  unshare -m --propagation private sh -c '
    mount -t tmpfs lorv-test /etc/default || exit 99
    if [ -n "$(ls -A "$1")" ]; then cp "$1"/* /etc/default/ || exit 99; fi
    shift
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' _ "$work/defaults" "$GEN" "$work/out/normal" "$work/out/early" "$work/out/late" 2>"$work/stderr"
  rc=$?
}
DROPIN=lorv.service.d/50-etcd-endpoints.conf
PORT_DROPIN=lorv.socket.d/50-port.conf

HEAD='# Written by lorv-etcd-generator from the --etcd endpoints in /etc/default/lorv
# at boot and at every systemctl daemon-reload: change that file, not this one.
[Service]'
PORT_HEAD='# Written by lorv-etcd-generator from LORV_PORT in /etc/default/lorv
# at boot and at every systemctl daemon-reload: change that file, not this one.
[Socket]'
NAMES_TAIL=". Allow their addresses, and the resolver's, in a drop-in of your own (systemctl edit lorv)."
V6_TAIL=". Allow them, with RestrictAddressFamilies=AF_INET6, in a drop-in of your own (systemctl edit lorv)."

# Case NAME, the file's content, the service's drop-in after its header and
# the socket's (NONE: no such drop-in).
CASES=(
  "several endpoints: https, ports, a path, a repeated address; a host name left out, localhost allowed already"
  'LORV_ARGS="--queue-num=1 --etcd=https://10.0.0.11:2379,https://10.0.0.12:2379,http://10.0.0.13,https://etcd4.example.net:2379/,https://10.0.0.11:2380,http://localhost:2379 --reverse"
'
  "IPAddressAllow=10.0.0.11 10.0.0.12 10.0.0.13
# Left out, host names (not resolved at boot): etcd4.example.net$NAMES_TAIL"
  NONE

  "quotes, comments (one carried on by a backslash), escapes, the last LORV_ARGS wins"
  "# LORV_ARGS=--etcd=http://10.9.9.1:2379
; LORV_ARGS=--etcd=http://10.9.9.2:2379
LORV_PORT=5342
LORV_ARGS='--etcd=http://10.9.9.4:2379'
  LORV_ARGS = \"--etcd=http://10.0.0.1:2379,\"'http://10.0.0.2:2379'\\
,http://10.0.0.3:2379 \"\\\$x\"
# a comment that goes on \\
LORV_ARGS=--etcd=http://10.9.9.3:2379
"
  "IPAddressAllow=10.0.0.1 10.0.0.2 10.0.0.3"
  "ListenStream=
ListenStream=127.0.0.1:5342
ListenStream=/run/lorv/lorv.sock"

  "CRLF lines, an unquoted value after blanks, a last line without newline"
  $'LORV_PORT=5342\r\nLORV_ARGS=   --reverse --etcd=http://10.0.0.1:2379\r\nOTHER=1'
  "IPAddressAllow=10.0.0.1"
  "ListenStream=
ListenStream=127.0.0.1:5342
ListenStream=/run/lorv/lorv.sock"

  "shell code in the file is data, never run"
  "LORV_ARGS=\"--etcd=http://10.0.0.1:2379 \$(touch $work/pwned) \`touch $work/pwned\`\"
\$(touch $work/pwned)=1
LORV_PORT=\$(touch $work/pwned)
"
  "IPAddressAllow=10.0.0.1"
  "# Left out, LORV_PORT=??touch?$work/pwned?: not a port number from 1 to 65535."

  "the last --etcd wins, empty pieces are skipped"
  'LORV_ARGS="--etcd=http://10.0.0.1:2379 --etcd=,http://10.0.0.2:2379,,"
'
  "IPAddressAllow=10.0.0.2"
  NONE

  "what is not an IPv4 endpoint is left out; IPv6 and a user name"
  'LORV_ARGS="--etcd=http://10.0.0.256:2379,http://010.0.0.1:2379,ftp://10.0.0.7:21,http://10.0.0.8:99999,HTTP://10.0.0.6:2379,http://[2001:db8::1]:2379,http://user@10.0.0.9:2379,http://a\b"
'
  "IPAddressAllow=10.0.0.9
# Left out, IPv6 addresses (the unit opens no IPv6 sockets): [2001:db8::1]$V6_TAIL
# Left out, not http:// or https:// endpoints: http://10.0.0.256:2379 http://010.0.0.1:2379 ftp://10.0.0.7:21 http://10.0.0.8:99999 HTTP://10.0.0.6:2379 http://a?b"
  NONE

  "only host names: nothing to allow, and said so"
  'LORV_ARGS=--etcd=https://etcd1.example:2379,https://etcd2.example:2379
'
  "# Left out, host names (not resolved at boot): etcd1.example etcd2.example$NAMES_TAIL"
  NONE

  "no --etcd at all"
  'LORV_ARGS="--queue-num=3 --etcd-prefix=/x/ --etcd= --etcd http://10.0.0.1:2379"
LORV_ETCD=--etcd=http://10.0.0.2:2379
'
  NONE
  NONE

  "--etcd only in a comment"
  '#LORV_ARGS="--etcd=http://10.0.0.1:2379"
'
  NONE
  NONE

  "an empty file"
  ''
  NONE
  NONE

  "the port alone moves the socket; the last LORV_PORT wins"
  'LORV_PORT=5399
LORV_PORT="5360"
'
  NONE
  "ListenStream=
ListenStream=127.0.0.1:5360
ListenStream=/run/lorv/lorv.sock"

  "a port that is none: left out, and said so"
  'LORV_PORT=65536
'
  NONE
  "# Left out, LORV_PORT=65536: not a port number from 1 to 65535."
)

# dropin_is CASE FILE HEAD WANT: FILE under the normal directory is HEAD
# and WANT, or absent for WANT NONE.
dropin_is() {
  local got
  if [ "$4" = NONE ]; then
    [ ! -e "$work/out/normal/$2" ] || fail "$1: wrote $2: $(cat "$work/out/normal/$2")"
    return
  fi
  got=$(cat "$work/out/normal/$2" 2>/dev/null) || fail "$1: no $2"
  [ "$got" = "$3
$4" ] || fail "$1: $2:
$got
--- wanted, after the header:
$4"
}

for ((i = 0; i < ${#CASES[@]}; i += 4)); do
  name=${CASES[i]} content=${CASES[i + 1]} want=${CASES[i + 2]} want_port=${CASES[i + 3]}
  rm -f "$work/pwned"
  generate "$content"
  [ "$rc" = 0 ] || fail "$name: exit status $rc"
  [ ! -s "$work/stderr" ] || fail "$name: stderr: $(cat "$work/stderr")"
  [ ! -e "$work/pwned" ] || fail "$name: the generator ran code from the file"
  [ -z "$(find "$work/out/early" "$work/out/late" -mindepth 1)" ] || fail "$name: wrote into the early or late directory"
  dropin_is "$name" "$DROPIN" "$HEAD" "$want"
  dropin_is "$name" "$PORT_DROPIN" "$PORT_HEAD" "$want_port"
  written=$(cd "$work/out/normal" && find . -type f | sort | tr '\n' ' ')
  expected=$( { [ "$want" = NONE ] || echo "./$DROPIN"; [ "$want_port" = NONE ] || echo "./$PORT_DROPIN"; } | sort | tr '\n' ' ')
  [ "$written" = "$expected" ] || fail "$name: wrote $written"
done
pass "the drop-ins for each /etc/default/lorv in the table are exactly as wanted; nothing from the file is run"

generate --missing
[ "$rc" = 0 ] && [ ! -s "$work/stderr" ] && [ -z "$(ls -A "$work/out/normal")" ] \
  || fail "missing file: status $rc, stderr '$(cat "$work/stderr")', wrote $(ls -A "$work/out/normal")"
generate '\'
[ "$rc" = 0 ] || fail "a file of one backslash: status $rc"
pass "without /etc/default/lorv the generator writes nothing, says nothing and exits 0"

# --- systemd-analyze verify with the drop-in in place -------------------------

generate 'LORV_ARGS="--etcd=http://10.0.0.1:2379,https://10.0.0.2:2379,https://m.example:2379,http://[2001:db8::1]:2379,x"
'
[ -s "$work/out/normal/$DROPIN" ] || fail "no drop-in to verify"
units=$work/units man=$work/man
mkdir -p "$units" "$man/man8" "$man/man1"
cp "$LORV_SOURCE_DIR/packaging/lorv.service" "$LORV_SOURCE_DIR/packaging/lorv.socket" "$units/"
cp "$LORV_SOURCE_DIR/docs/lorv.8" "$man/man8/" && cp "$LORV_SOURCE_DIR/docs/lorvctl.1" "$man/man1/"
# verify_units: systemd-analyze verify of the unit, with the generator's
# directory before the units' as systemd orders them, then systemd's own.
verify_units() {
  (cd "$units" && SYSTEMD_UNIT_PATH=$work/out/normal:$units: MANPATH=$man \
    systemd-analyze verify lorv.service lorv.socket) >"$work/verify.log" 2>&1
}
verify_units || fail "systemd-analyze verify failed: $(cat "$work/verify.log")"
[ ! -s "$work/verify.log" ] || fail "systemd-analyze verify warned: $(cat "$work/verify.log")"
# The same with a bad line added must warn: verify did read the drop-in.
echo 'IPAddressAllow=not-an-address' >>"$work/out/normal/$DROPIN"
verify_units
grep -q "50-etcd-endpoints.conf:.*not-an-address" "$work/verify.log" \
  || fail "systemd-analyze verify did not read the drop-in: $(cat "$work/verify.log")"
pass "systemd-analyze verify accepts lorv.service with the generated drop-in without a warning"

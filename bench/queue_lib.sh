# Shared by the queue benchmarks that run on their own (bench/full_queue.sh,
# bench/sched_churn.sh): source it after tests/e2e/lib.sh, never run it.

# make_queue_ns VAR: a namespace (removed at exit) whose requests to UDP
# port 67 leaving it go to NFQUEUE queue 0.
make_queue_ns() {
  local ns
  new_netns ns
  ip netns exec "$ns" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
    fail "cannot add the NFQUEUE rule (iptables-nft)"
  printf -v "$1" '%s' "$ns"
}

# runs_fmt FORMAT VALUES...: "median (minimum to maximum)" of the numbers,
# each printed with the printf FORMAT.
runs_fmt() {
  local f=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v f="$f" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " (" f " to " f ")", m, v[1], v[NR]
  }'
}
# runs_median VALUES...: the median of the numbers.
runs_median() { runs_fmt %s "$@" | awk '{ print $1 }'; }

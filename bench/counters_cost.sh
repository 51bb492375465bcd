#!/usr/bin/env bash
# What the counters cost the packet path: verdicts per second (wall time and
# per CPU-second of the daemon) of lorv built as it ships, against the same
# source built with LORV_COUNTERS=OFF (every counter increment compiled
# out), both Release, both running at once in network namespaces of their
# own and fed in interleaved slices so that a passing disturbance hits both
# alike. Goal: the counters cost at most 2%.
#
# Run as root from the top of a clone: bench/counters_cost.sh. Prints the
# table on standard output (and into $BUILD/counters-cost.md), progress on
# standard error. Environment: LORV_COUNTERS_REPS (default 15: run to run
# the two builds differ by several per cent either way, so the median needs
# many pairs to resolve a cost of two),
# LORV_BENCH_PACKETS (requests per build and repetition, default 200000),
# LORV_BENCH_BUILD (the shipping build, default build-release; the other one
# goes to the same path with -nocounters appended). Exit status 1 when a
# request went without its verdict.
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"

REPS=${LORV_COUNTERS_REPS:-15}
PACKETS=${LORV_BENCH_PACKETS:-200000}
BUILD_OFF=$BUILD-nocounters
ROUNDS=4
SLICE=$((PACKETS / ROUNDS))

bench_open counters_cost root="network namespaces and the kernel queue" work=WORK:/tmp/lorv-counters-cost.XXXXXX

say "building (Release) in $BUILD and, without counters, in $BUILD_OFF"
for build in "$BUILD ON" "$BUILD_OFF OFF"; do
  read -r dir counters <<<"$build"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DLORV_TESTS=OFF -DLORV_BENCH=ON \
    -DLORV_COUNTERS="$counters" >/dev/null
  cmake --build "$dir" -j8 --target lorv lorvctl bootp_flood verdict_sink >/dev/null
done

FLOOD=$BUILD/bench/bootp_flood
SINK=$BUILD/bench/verdict_sink

mapfile -t CPUS < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }')
if [ "${#CPUS[@]}" -ge 4 ]; then
  CPU_CONSUMER=${CPUS[1]} CPU_GEN=${CPUS[2]} CPU_SINK=${CPUS[3]}
else
  CPU_CONSUMER=${CPUS[0]} CPU_GEN=${CPUS[0]} CPU_SINK=${CPUS[0]}
fi

# Half of the requests listed, a third of the list tagged: every counter of
# the packet path moves.
awk 'BEGIN { srand(1414); for (i = 0; i < 1000; i++)
  printf "%02X:%02X:%02X:%02X:%02X:%02X%s\n", 1 + int(rand() * 127), int(rand() * 256), int(rand() * 256),
    int(rand() * 256), int(rand() * 256), int(rand() * 256), (i % 3 == 0 ? " tag" i : "") }' >"$WORK/list"

field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

LABELS=("with counters" "counters compiled out")
BINS=("$BUILD/lorv" "$BUILD_OFF/lorv")
NS=() PIDS=()
for k in 0 1; do
  new_netns ns
  ip netns exec "$ns" iptables-nft -A OUTPUT -p udp --dport 67 -j NFQUEUE --queue-num 0 ||
    fail "cannot add the NFQUEUE rule (iptables-nft)"
  ip netns exec "$ns" taskset -c "$CPU_CONSUMER" "${BINS[$k]}" >"$WORK/lorv$k.log" 2>&1 &
  PIDS+=($!)
  wait_port "$ns" 5341 10 || fail "lorv (${LABELS[$k]}) did not start: $(cat "$WORK/lorv$k.log")"
  out=$(ip netns exec "$ns" "$BUILD/tools/lorvctl" --port=5341 load "$WORK/list")
  [ "$out" = "loaded 1000 entries from $WORK/list" ] || fail "load: $out"
  NS+=("$ns")
done

FAILED=0
RATE_RATIOS=() CPU_RATIOS=() RATES0=() RATES1=()
for ((rep = 1; rep <= REPS; rep++)); do
  say "repetition $rep of $REPS"
  V=(0 0) S=(0 0) T=(0 0)
  for ((round = 1; round <= ROUNDS; round++)); do
    # Each build goes first in every other round, so that neither gains
    # from its place (a warm cache, the other's leftover work on the CPU).
    order="0 1"
    [ $((round % 2)) = 0 ] && order="1 0"
    for k in $order; do
      ip netns exec "${NS[$k]}" taskset -c "$CPU_SINK" "$SINK" >"$WORK/sink.out" 2>"$WORK/sink.err" &
      sink=$!
      for ((i = 0; i < 100; i++)); do grep -q listening "$WORK/sink.err" && break; sleep 0.05; done
      t0=$(cpu_ticks "${PIDS[$k]}")
      out=$(ip netns exec "${NS[$k]}" taskset -c "$CPU_GEN" "$FLOOD" --count="$SLICE" --window=2048 \
        --file="$WORK/list" --listed=0.5 --seed=$((rep * 10 + round)))
      t1=$(cpu_ticks "${PIDS[$k]}")
      kill -TERM "$sink" 2>/dev/null || true
      wait "$sink" 2>/dev/null || true
      if [ "$(field verdicts "$out")" != "$(field sent "$out")" ] || [ "$(field lost "$out")" != 0 ]; then
        say "CHECK FAILED (${LABELS[$k]}): not every request got a verdict: $out"
        FAILED=1
      fi
      V[$k]=$((V[k] + $(field verdicts "$out")))
      S[$k]=$(awk -v a="${S[$k]}" -v b="$(field verdict_seconds "$out")" 'BEGIN { printf "%.6f", a + b }')
      T[$k]=$((T[k] + t1 - t0))
    done
  done
  r0=$(awk -v v="${V[0]}" -v s="${S[0]}" 'BEGIN { printf "%.0f", v / s }')
  r1=$(awk -v v="${V[1]}" -v s="${S[1]}" 'BEGIN { printf "%.0f", v / s }')
  RATES0+=("$r0") RATES1+=("$r1")
  RATE_RATIOS+=("$(awk -v a="$r0" -v b="$r1" 'BEGIN { printf "%.4f", a / b }')")
  CPU_RATIOS+=("$(awk -v a="${T[1]}" -v b="${T[0]}" -v va="${V[0]}" -v vb="${V[1]}" \
    'BEGIN { printf "%.4f", (b > 0 && a > 0 ? (va / b) / (vb / a) : 0) }')")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s to %s", lo, hi }'; }
COST=$(awk -v q="$(median "${RATE_RATIOS[@]}")" 'BEGIN { printf "%.2f", (1 - q) * 100 }')
CPU_COST=$(awk -v q="$(median "${CPU_RATIOS[@]}")" 'BEGIN { printf "%.2f", (1 - q) * 100 }')
GOAL=$(awk -v c="$COST" 'BEGIN { print (c <= 2 ? "met" : "MISSED") }')
{
  echo "## What the counters cost the packet path"
  echo
  echo "Command: bench/counters_cost.sh ($REPS repetitions of $PACKETS requests per build; median (range))."
  echo "Machine: $(nproc) CPUs, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r)."
  echo
  echo "| Figure | with counters | counters compiled out | ratio | cost | goal |"
  echo "|---|---|---|---|---|---|"
  echo "| Verdicts/s | $(median "${RATES0[@]}") ($(range "${RATES0[@]}")) | $(median "${RATES1[@]}") ($(range "${RATES1[@]}")) | $(median "${RATE_RATIOS[@]}") ($(range "${RATE_RATIOS[@]}")) | $COST% | <= 2%: $GOAL |"
  echo "| Verdicts per CPU-second of lorv | | | $(median "${CPU_RATIOS[@]}") ($(range "${CPU_RATIOS[@]}")) | $CPU_COST% | |"
  echo
  echo "1 000 entries (a third tagged), half of the requests listed, at most 2048 waiting in the queue."
} | tee "$BUILD/counters-cost.md"
for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
wait 2>/dev/null || true
[ "$FAILED" = 0 ]

# The opening the benchmark scripts share: source it first, never run it.
# Sourcing it moves to the top of the tree and sets ROOT there, and BUILD to
# the build the figures come from (LORV_BENCH_BUILD, default build-release);
# a script that keeps its build elsewhere sets BUILD before bench_open.
#
#   bench_open NAME [root=WHY] [cmake=FLAGS] [needs=PATHS] [jobs=N] [WHAT...]
#     root=WHY    exits 1 unless run as root ("bench/NAME.sh: needs root (WHY)")
#     needs=PATHS the programs the script runs, under BUILD; when one is
#                 missing their targets (the file names) are built, Release,
#                 with the extra configure FLAGS and N jobs (default 8)
#     then exports LORV_BUILD_DIR=BUILD and LORV_SOURCE_DIR=ROOT for
#     tests/e2e/lib.sh, sources it, and hands each other WHAT to its
#     lorv_test_open (work=VAR:TEMPLATE, netns=VAR, ...).
#   say TEXT     a progress line on standard error, "[NAME] TEXT"

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1
ROOT=$(pwd)
BUILD=${LORV_BENCH_BUILD:-$ROOT/build-release}
_BENCH_NAME=bench

say() { printf '[%s] %s\n' "$_BENCH_NAME" "$*" >&2; }

bench_open() {
  local what rest=() cmake_flags="" needs="" jobs=8 path targets=() missing=""
  _BENCH_NAME=$1
  shift
  for what in "$@"; do
    case $what in
      root=*)
        if [ "$(id -u)" -ne 0 ]; then
          echo "bench/$_BENCH_NAME.sh: needs root (${what#root=})" >&2
          exit 1
        fi ;;
      cmake=*) cmake_flags=${what#cmake=} ;;
      needs=*) needs=${what#needs=} ;;
      jobs=*) jobs=${what#jobs=} ;;
      *) rest+=("$what") ;;
    esac
  done
  for path in $needs; do
    targets+=("$(basename "$path")")
    [ -x "$BUILD/$path" ] || missing=$path
  done
  if [ -n "$missing" ]; then
    say "building (Release) in $BUILD"
    # shellcheck disable=SC2086
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release $cmake_flags >/dev/null || exit 1
    cmake --build "$BUILD" -j"$jobs" --target "${targets[@]}" >/dev/null || exit 1
  fi
  export LORV_BUILD_DIR=$BUILD LORV_SOURCE_DIR=$ROOT
  # shellcheck source=tests/e2e/lib.sh
  source "$ROOT/tests/e2e/lib.sh"
  lorv_test_open "${rest[@]}"
}

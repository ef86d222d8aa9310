#!/usr/bin/env bash
# Speed figures of the engine on the host backend, too long for a test.
#
# Table mode (the default): for each length, one Lucas-Lehmer iteration
# against two bare executions of the same FFT plan (wanted: at most 1.25
# times), and the set-up time in a new process with no FFTW wisdom (the
# plan is measured) and in a second new process that finds it in the
# wisdom kept meanwhile. Each length grows ms/iter by about n log n.
#   bash scripts/bench_engine.sh [threads [iterations [rounds [length-in-K ...]]]]
# Defaults: OMP_NUM_THREADS or all cores, 5 iterations, 10 rounds, the
# lengths 1024K 2048K 4096K 6480K 7776K 8192K, each with an exponent near
# the top of its range.
#
# One length in detail, the kernels apart:
#   bash scripts/bench_engine.sh --one [exponent [length-in-K [iterations [rounds]]]]
#
# The Linux host build against the Windows build under wine, each length
# run by one and then the other (wanted: Windows at most 1.2 times Linux's
# ms/iter), with the kernel variant each chose and the load average:
#   bash scripts/bench_engine.sh --windows [threads [iterations [rounds [length-in-K ...]]]]
# Defaults: 8 threads, 5 iterations, 10 rounds, 1024K and 4096K.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh" host engine_bench >&2
bin="$root/build/host/tests/engine_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# Wisdom in the scratch folder: the first process plans from nothing.
export XDG_CACHE_HOME="$work/cache"

# An exponent near the top of the range of each length.
exponent_for() {
  case "$1" in
    1024) echo 19535569 ;;
    2048) echo 38492887 ;;
    4096) echo 74207281 ;;
    6480) echo 117377567 ;;
    7776) echo 142017539 ;;
    8192) echo 149447533 ;;
    *) echo $(($1 * 1024 * 17)) ;;
  esac
}

field() { tr -d '\r' | grep "^$1" | head -1 | sed 's/.*: *//; s/ .*//'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

if [[ "${1:-}" == "--windows" ]]; then
  shift
  bash "$root/scripts/build.sh" windows engine_bench >&2
  winbin="$root/build/windows/tests/engine_bench.exe"
  export OMP_NUM_THREADS="${1:-8}"
  iterations="${2:-5}"
  rounds="${3:-10}"
  shift $(($# < 3 ? $# : 3))
  lengths=("$@")
  [[ ${#lengths[@]} -gt 0 ]] || lengths=(1024 4096)
  echo "== $OMP_NUM_THREADS threads, best of $rounds samples of $iterations iterations, the builds back to back"
  printf '%7s %8s %10s %9s %12s %15s %15s\n' length build kernels "ms/iter" "2 FFTs (ms)" "windows/linux" "load"
  for length in "${lengths[@]}"; do
    exponent="$(exponent_for "$length")"
    linux_ms=
    for build in linux windows; do
      now="$(load)"
      if [ "$build" = linux ]; then
        out="$("$bin" "$exponent" "$length" "$iterations" "$rounds" </dev/null 2>"$work/err")" ||
          { cat "$work/err" >&2; exit 1; }
      else
        # Its own wisdom file beside the scratch folder, planned from nothing too.
        out="$(BRANNOXEL_HOST_DEVICE=wisdom=windows-wisdom bash "$root/scripts/wine_run.sh" \
               "$winbin" "$exponent" "$length" "$iterations" "$rounds" </dev/null 2>"$work/err")" ||
          { cat "$work/err" >&2; exit 1; }
      fi
      ms="$(field 'one iteration' <<<"$out")"
      ratio=
      if [ "$build" = linux ]; then linux_ms="$ms"; else ratio="$(awk -v w="$ms" -v l="$linux_ms" 'BEGIN { printf "%.2f", w / l }')"; fi
      printf '%6sK %8s %10s %9s %12s %15s %15s\n' "$length" "$build" \
        "$(field 'kernels built for' <<<"$out")" "$ms" "$(field 'two bare FFTs' <<<"$out")" \
        "$ratio" "$now"
    done
  done
  echo "== load after: $(load)"
  exit 0
fi

if [[ "${1:-}" == "--one" ]]; then
  shift
  exponent="${1:-74207281}"
  length="${2:-4096}"
  iterations="${3:-5}"
  rounds="${4:-10}"
  echo "== M$exponent at ${length}K, best of $rounds samples of $iterations"
  "$bin" "$exponent" "$length" "$iterations" "$rounds" </dev/null | grep -v '^Using threads'
  echo "== a new process at the same length"
  "$bin" "$exponent" "$length" 1 1 </dev/null | grep 'set-up, first'
  exit 0
fi

threads="${1:-${OMP_NUM_THREADS:-$(nproc)}}"
iterations="${2:-5}"
rounds="${3:-10}"
shift $(($# < 3 ? $# : 3))
lengths=("$@")
[[ ${#lengths[@]} -gt 0 ]] || lengths=(1024 2048 4096 6480 7776 8192)
export OMP_NUM_THREADS="$threads"


echo "== $threads threads, best of $rounds samples of $iterations iterations; load: $(load)"
printf '%7s %10s %9s %12s %6s %15s %16s %9s\n' length exponent "ms/iter" "2 FFTs (ms)" ratio \
  "plan first (s)" "plan second (s)" "max err"
for length in "${lengths[@]}"; do
  exponent="$(exponent_for "$length")"
  out="$("$bin" "$exponent" "$length" "$iterations" "$rounds" </dev/null 2>"$work/err")" ||
    { cat "$work/err" >&2; exit 1; }
  again="$("$bin" "$exponent" "$length" 1 1 </dev/null 2>"$work/err")" ||
    { cat "$work/err" >&2; exit 1; }
  printf '%6sK %10s %9s %12s %6s %15s %16s %9s\n' "$length" "$exponent" \
    "$(field 'one iteration' <<<"$out")" "$(field 'two bare FFTs' <<<"$out")" \
    "$(field 'iteration / two FFTs' <<<"$out")" \
    "$(field 'set-up, first' <<<"$out")" "$(field 'set-up, first' <<<"$again")" \
    "$(field 'largest round-off' <<<"$out")"
done
echo "== load after: $(load)"

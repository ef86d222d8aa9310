#!/usr/bin/env bash
# Speed figures of the engine on the host backend, too long for a test: one
# Lucas-Lehmer iteration against two bare executions of the same FFT plan
# (wanted: at most 1.3 times), the kernels apart, and what a set-up costs
# the first and the second time at a length in one process, then in a new
# process, which finds the plan in the kept wisdom.
#   bash scripts/bench_engine.sh [exponent [length-in-K [iterations [rounds]]]]
# Defaults: M74207281 at 4096K. OMP_NUM_THREADS limits the cores used.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exponent="${1:-74207281}"
length="${2:-4096}"
iterations="${3:-5}"
rounds="${4:-10}"
bash "$root/scripts/build.sh" host >&2
bin="$root/build/host/tests/engine_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "== M$exponent at ${length}K, best of $rounds samples of $iterations"
"$bin" "$exponent" "$length" "$iterations" "$rounds" </dev/null | grep -v '^Using threads'
echo "== a new process at the same length"
"$bin" "$exponent" "$length" 1 1 </dev/null | grep 'set-up, first'

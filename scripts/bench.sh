#!/usr/bin/env bash
# Timings of the host backend, too long for the tests: the breakdown of one
# Lucas-Lehmer iteration into carry, splice, squaring and the two FFTs at an
# FFT length (default 4096K), then, when an exponent is given, a whole test
# of it in a scratch folder.
#   bash scripts/bench.sh [length-in-K [exponent]]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
length="${1:-4096}"
exponent="${2:-}"
bash "$root/scripts/setup.sh" >&2
bash "$root/scripts/build.sh" host >&2
bin="$root/build/host/brannoxel"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "== iteration breakdown at ${length}K (stage 3 is a whole iteration)"
"$bin" -threadbench 0 "$length" 5 0 </dev/null
if [ -n "$exponent" ]; then
  echo "== whole test of M$exponent"
  time "$bin" "$exponent" </dev/null
fi

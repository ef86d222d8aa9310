#!/usr/bin/env bash
# Configures and builds one flavour of the program under build/<flavour>
# (only the named targets when any follow the flavour):
#   host      the default backend: kernels and FFTs on the CPU
#   sanitize  the host backend with AddressSanitizer and UBSan
#   cuda      the NVIDIA backend (needs the CUDA toolkit; no GPU to build)
#   windows   the host backend for Windows x64, cross-compiled by MinGW-w64
#             (build/windows/brannoxel.exe, static), with its unit tests run
#             under wine by CTest; needs scripts/setup.sh's library cache
# Exit code 3 when the cuda flavour is asked for and no toolkit is found.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-host}"
shift || true
jobs="$(nproc)"
case "$flavour" in
  host) args=(-DBRANNOXEL_BACKEND=host) ;;
  sanitize) args=(-DBRANNOXEL_BACKEND=host -DBRANNOXEL_SANITIZE=ON) ;;
  cuda) args=(-DBRANNOXEL_BACKEND=cuda) ;;
  windows) args=(-DBRANNOXEL_BACKEND=host -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake") ;;
  *) echo "build.sh: unknown flavour '$flavour' (host, sanitize, cuda or windows)" >&2; exit 2 ;;
esac
dir="$root/build/$flavour"
log="$(mktemp)"
if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "${args[@]}" >"$log" 2>&1; then
  if [ "$flavour" = cuda ] && grep -q "no CUDA toolkit found" "$log"; then
    rm -f "$log"
    exit 3
  fi
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
targets=()
for target in "$@"; do targets+=(--target "$target"); done
# Only the unit tests run under the sanitizers (they build the program they run).
if [ "$flavour" = sanitize ] && [ $# -eq 0 ]; then targets=(--target unit_tests); fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"

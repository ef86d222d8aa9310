#!/usr/bin/env bash
# Shows that scripts/check_kernels.sh fails on what it is for, on small
# fixture kernels here: too many registers for the widest launch, too much
# shared memory, a kernel without a known launch width, C++11 in the device
# code (refused, warned of, or taken silently by nvcc). Needs nvcc. Exits 1 when a case went wrong.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
here=tests/kernel_checks
bad=0

# case: description | expected exit code | text that must appear | text that must not | arguments
run_case() {
  local what="$1" want_rc="$2" want="$3" unwanted="$4"
  shift 4
  local output rc
  output="$(bash scripts/check_kernels.sh "$@" 2>&1)"
  rc=$?
  if [ "$rc" != "$want_rc" ] || [[ "$output" != *"$want"* ]] ||
     { [ -n "$unwanted" ] && [[ "$output" == *"$unwanted"* ]]; }; then
    echo "FAIL  $what (exit $rc, wanted $want_rc)"
    echo "$output" | sed 's/^/      /'
    bad=1
  else
    echo "ok    $what"
  fi
}

run_case "a kernel too fat for 1024 threads fails by name; the same at 128 passes" \
  1 "FAIL  square:" "FAIL  rcb" resources "$here/fat.cu"
run_case "the table of figures is printed" \
  1 "kernel                   registers  block  product  shared" "" resources "$here/fat.cu"
run_case "8 KiB of shared memory is within 48 KiB" \
  0 "ok    1 kernels" "FAIL" resources "$here/shared.cu"
run_case "shared memory equal to the limit passes" \
  0 "ok    1 kernels" "FAIL" resources --shared 8192 "$here/shared.cu"
run_case "shared memory one byte over the limit fails by name" \
  1 "FAIL  copy_kernel: 8192 bytes of shared memory > 8191" "" resources --shared 8191 "$here/shared.cu"
run_case "a kernel with no known launch width fails" \
  1 "FAIL  mystery: no launch width known" "" resources "$here/unknown.cu"
run_case "nullptr fails the C++03 compile" \
  1 "FAIL  $here/cxx11.cu does not compile as C++03" "" dialect "$here/cxx11.cu"
run_case "a scoped enum, which nvcc only warns of, fails the C++03 compile" \
  1 "FAIL  $here/scoped_enum.cu does not compile as C++03" "" dialect "$here/scoped_enum.cu"
run_case "a variadic template, which nvcc takes silently, fails on the host compiler" \
  1 "FAIL  $here/variadic.cu is not C++03 for the host compiler" "" dialect "$here/variadic.cu"
run_case "plain device code passes the C++03 compile" \
  0 "ok    $here/shared.cu compiles as C++03" "FAIL" dialect "$here/shared.cu"

# The register bound is inclusive: at the fat kernel's own product it
# passes, one below it fails.
product="$(bash scripts/check_kernels.sh resources "$here/fat.cu" 2>&1 |
  awk '$1 == "square" && NF == 5 { print $4 }')"
if [ -z "$product" ]; then
  echo "FAIL  no figures for the fat square kernel"
  bad=1
else
  run_case "registers x block equal to the limit pass" \
    0 "ok    2 kernels" "FAIL" resources --registers "$product" "$here/fat.cu"
  run_case "registers x block one over the limit fail" \
    1 "FAIL  square: " "FAIL  rcb" resources --registers $((product - 1)) "$here/fat.cu"
fi

exit "$bad"

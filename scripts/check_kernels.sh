#!/usr/bin/env bash
# Checks of the device code that only nvcc can make, without a GPU.
#
#   check_kernels.sh dialect [FILE.cu ...]
#     Compiles each kernel source on its own as C++03, the dialect of the
#     oldest toolkits of cmake/cuda_toolkits.cmake, as
#     nvcc -std=c++03 -I. -arch=compute_75 -ptx kernels/NAME.cu
#     from the project root (the PTX goes to a temporary folder); a warning
#     fails too, as nvcc warns of some C++11 only. nvcc's front end takes a
#     few C++11 features, variadic templates among them, without a word in
#     C++03 mode, so the file is also compiled through the host compiler in
#     C++03 with those made errors.
#
#   check_kernels.sh resources [--registers N] [--shared BYTES] [FILE.cu ...]
#     Compiles for sm_75 and checks every kernel against the resources of a
#     multiprocessor: registers per thread times the largest block the
#     program launches it with at most N (65536), static shared memory at
#     most BYTES (48 KiB). A launch beyond them is refused on a GPU, and the
#     program does not check its launches. Prints the table of figures.
#
# The files default to kernels/*.cu. nvcc is the cuda build's compiler, else
# the one on PATH. Exits 1 naming what failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

nvcc=nvcc
cache=build/cuda/CMakeCache.txt
if [ -f "$cache" ]; then
  configured="$(sed -n 's/^CMAKE_CUDA_COMPILER:[A-Z]*=//p' "$cache")"
  if [ -n "$configured" ] && [ -x "$configured" ]; then nvcc="$configured"; fi
fi

mode="${1:-}"
shift || true
max_registers=65536
max_shared=49152
while [ $# -gt 0 ]; do
  case "$1" in
    --registers) max_registers="$2"; shift 2 ;;
    --shared) max_shared="$2"; shift 2 ;;
    *) break ;;
  esac
done
sources=("$@")
if [ ${#sources[@]} -eq 0 ]; then sources=(kernels/*.cu); fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# The largest block each kernel is launched with. square, splice and
# splicel take the thread widths, which never exceed the largest power of
# two within the device's maxThreadsPerBlock: 1024 on sm_75. The others
# have the fixed shapes of their launchers' callers.
largest_block() {
  case "$1" in
    square | splice | splicel) echo 1024 ;;
    rcb | rcbl | apply_weights) echo 128 ;;
    copy_kernel | compare_kernel) echo 512 ;;
    *) echo 0 ;;
  esac
}

check_dialect() {
  local failed=() src
  for src in "${sources[@]}"; do
    local name log="$out/dialect.log"
    name="$(basename "$src" .cu)"
    if ! "$nvcc" -std=c++03 -I. -arch=compute_75 -ptx "$src" -o "$out/$name.ptx" >"$log" 2>&1 ||
       grep -q warning "$log"; then
      cat "$log"
      echo "FAIL  $src does not compile as C++03"
      failed+=("$src")
    elif ! "$nvcc" -std=c++03 -I. -arch=compute_75 -c "$src" -o "$out/$name.o" \
        -Xcompiler -Wpedantic,-Werror=c++11-extensions >"$log" 2>&1; then
      # Pedantic mode also speaks of every line directive: show the errors.
      grep -A3 'error:' "$log"
      echo "FAIL  $src is not C++03 for the host compiler"
      failed+=("$src")
    else
      echo "ok    $src compiles as C++03"
    fi
  done
  if ((${#failed[@]})); then
    echo "check_kernels.sh: not C++03: ${failed[*]}"
    return 1
  fi
}

check_resources() {
  local failed=() src kernels=0
  printf '%-24s %9s %6s %8s %7s\n' kernel registers block product shared
  for src in "${sources[@]}"; do
    local name log
    name="$(basename "$src" .cu)"
    log="$out/$name.log"
    if ! "$nvcc" -I. -arch=sm_75 -cubin --fmad=false --resource-usage "$src" \
        -o "$out/$name.cubin" >"$log" 2>&1; then
      cat "$log"
      echo "FAIL  $src does not compile for sm_75"
      failed+=("$src")
      continue
    fi
    local line entry="" found=0
    while IFS= read -r line; do
      if [[ "$line" =~ Compiling\ entry\ function\ \'([^\']+)\' ]]; then
        entry="${BASH_REMATCH[1]}"
      elif [ -n "$entry" ] && [[ "$line" =~ Used\ ([0-9]+)\ registers ]]; then
        local regs="${BASH_REMATCH[1]}" shared=0 pretty base block
        if [[ "$line" =~ ([0-9]+)\ bytes\ smem ]]; then shared="${BASH_REMATCH[1]}"; fi
        # void rcb<7, 0, 0>(double*, ...) -> rcb<7, 0, 0>
        pretty="$(echo "$entry" | c++filt)"
        pretty="${pretty#void }"
        pretty="${pretty%%(*}"
        base="${pretty%%<*}"
        block="$(largest_block "$base")"
        printf '%-24s %9d %6d %8d %7d\n' "$pretty" "$regs" "$block" $((regs * block)) "$shared"
        if [ "$block" = 0 ]; then
          echo "FAIL  $pretty: no launch width known for this kernel"
          failed+=("$pretty")
        elif ((regs * block > max_registers)); then
          echo "FAIL  $pretty: $regs registers x $block threads > $max_registers"
          failed+=("$pretty")
        fi
        if ((shared > max_shared)); then
          echo "FAIL  $pretty: $shared bytes of shared memory > $max_shared"
          failed+=("$pretty")
        fi
        entry=""
        found=$((found + 1))
      fi
    done <"$log"
    if [ "$found" = 0 ]; then
      cat "$log"
      echo "FAIL  $src: no kernel found in nvcc's resource report"
      failed+=("$src")
    fi
    kernels=$((kernels + found))
  done
  if ((${#failed[@]})); then
    echo "check_kernels.sh: over the launch resources: ${failed[*]}"
    return 1
  fi
  echo "ok    $kernels kernels within $max_registers registers per block and $max_shared bytes of shared memory"
}

case "$mode" in
  dialect) check_dialect ;;
  resources) check_resources ;;
  *) echo "usage: check_kernels.sh dialect|resources [--registers N] [--shared BYTES] [FILE.cu ...]" >&2
     exit 2 ;;
esac

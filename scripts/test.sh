#!/usr/bin/env bash
# The whole check of the project, as CI runs it: set-up; the host, sanitizer,
# cuda and windows builds; the cuda binary's start-up on this machine (no
# GPU here); the kernels' dialect and launch resources; the unit tests under
# the sanitizers and, beside the residue self-test, the windows build's
# unit tests under wine; then every test of the host build, whose summary
# ends the output. Exits non-zero when anything failed.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
failed=()

step() { printf '\n==== %s\n' "$*"; }

step "set-up"
bash scripts/setup.sh || { echo "test.sh: set-up failed"; exit 1; }

step "host build"
bash scripts/build.sh host || failed+=("host build")
step "sanitizer build"
bash scripts/build.sh sanitize || failed+=("sanitizer build")
step "cuda build"
bash scripts/build.sh cuda
case $? in
  0) cuda_built=1 ;;
  3) cuda_built=0; echo "cuda build skipped: no CUDA toolkit on this machine" ;;
  *) cuda_built=0; failed+=("cuda build") ;;
esac
step "windows build"
bash scripts/build.sh windows || failed+=("windows build")

# Runs a binary in a fresh folder with no input; sets out, err, rc.
run_in_temp() {
  local bin="$1"
  shift
  local dir
  dir="$(mktemp -d)"
  out="$(cd "$dir" && "$bin" "$@" </dev/null 2>"$dir/.err")"
  rc=$?
  err="$(cat "$dir/.err")"
  rm -rf "$dir"
}

check() {  # description, condition (evaluated)
  if eval "$2"; then
    echo "ok    $1"
  else
    echo "FAIL  $1"
    cuda_checks_ok=0
  fi
}

if [ "$cuda_built" = 1 ] && [ -x build/host/brannoxel ]; then
  step "cuda binary start-up"
  cuda_bin="$(ls build/cuda/brannoxel-cuda* | head -n 1)"
  host_bin=build/host/brannoxel
  cuda_checks_ok=1
  # The same sources make the same texts: compare with the host build.
  for args in "-v" "-h" "-c 0"; do
    # shellcheck disable=SC2086
    run_in_temp "$root/$host_bin" $args
    host_out="$out" host_err="$err" host_rc="$rc"
    # shellcheck disable=SC2086
    run_in_temp "$root/$cuda_bin" $args
    check "$cuda_bin $args: exit code 2" '[ "$rc" = 2 ]'
    check "$cuda_bin $args: same output as the host build" \
      '[ "$out" = "$host_out" ] && [ "$err" = "$host_err" ] && [ "$rc" = "$host_rc" ]'
  done
  run_in_temp "$root/$cuda_bin" -v
  check "-v names the program" '[[ "$out" == *Brannoxel* ]]'
  run_in_temp "$root/$cuda_bin" -h
  check "-h prints the usage" '[[ "$err" == *"-h|-v"* ]]'
  run_in_temp "$root/$cuda_bin" -c 0
  check "-c 0 is refused" "[[ \"\$err\" == *\"can't parse -c option\"* ]]"
  run_in_temp "$root/$cuda_bin"
  check "plain start without a driver: exit code 2" '[ "$rc" = 2 ]'
  check "plain start without a driver: the two device lines" \
    "[[ \"\$out\" == *\"device_number >=  device_count ... exiting\"* ]] && [[ \"\$out\" == *\"(If you didn't select a device this is probably a driver problem)\"* ]]"
  [ "$cuda_checks_ok" = 1 ] || failed+=("cuda binary start-up")
fi

# What only nvcc can check without a GPU: the kernels compile as C++03 for
# the older toolkits, and fit the registers and shared memory of sm_75 at
# the widest launch the program makes.
if [ "$cuda_built" = 1 ]; then
  step "kernels as C++03, each on its own"
  bash scripts/check_kernels.sh dialect || failed+=("kernels as C++03")
  step "kernel launch resources, sm_75"
  bash scripts/check_kernels.sh resources || failed+=("kernel launch resources")
  step "kernel checks catch their faults"
  bash tests/kernel_checks/check_kernels_test.sh || failed+=("kernel checks")
fi

# Many test programs share the cores at once: idle OpenMP threads sleep
# instead of spinning, and each test keeps to one core. A parallel region
# needs all its threads scheduled, so crowding the cores slows everything.
export OMP_WAIT_POLICY=passive
shared_threads="${OMP_NUM_THREADS:-1}"

if [ -d build/sanitize ]; then
  step "unit tests under AddressSanitizer and UBSan"
  OMP_NUM_THREADS="$shared_threads" ctest --test-dir build/sanitize -L unit -j "$jobs" --output-on-failure ||
    failed+=("unit tests under the sanitizers")
fi

# The kernels again in the sanitizer build, with the threads of every
# phase and the blocks of every grid reversed, then shuffled by a fixed
# seed: these orders also poison shared and per_thread storage at every
# block start and abort on a barrier inside a phase, a phase with no
# barrier after the one before it, or a foreign per_thread index. Whole
# runs, kernels, memory-test kernels and self-test rows must still match
# the GMP reference (and the kernels' bits the natural order's).
checked_tests='LucasLehmer|CarryTest|KernelTest|SquareTest|MemoryTest|EngineRun|SelfTestRow|CheckedLaunch|HostLaunch'
if [ -d build/sanitize ]; then
  for order in reverse shuffle:20261226; do
    step "kernels in the checked order $order, sanitizer build"
    BRANNOXEL_HOST_DEVICE="order=$order" OMP_NUM_THREADS="$shared_threads" \
      ctest --test-dir build/sanitize -L unit -R "$checked_tests" -j "$jobs" --output-on-failure ||
      failed+=("checked order $order")
  done
fi

# The residue self-test is long, so it runs alone on half the cores (a
# parallel region waits for its slowest thread, so a few spare cores keep a
# stray process from stalling it), and its threads may spin briefly between
# the many parallel regions of an FFT.
selftest='SelfTestProgram.ShortSetResiduesAreAllCorrect'
selftest_threads=$((jobs / 2 > 4 ? jobs / 2 : 4))
# Meanwhile the Windows build's unit tests run under wine on the cores the
# self-test leaves, one core each, all but one spare; their output follows
# the self-test's.
wine_jobs=$((jobs - selftest_threads - 1 > 1 ? jobs - selftest_threads - 1 : 1))
wine_log="$(mktemp)"
wine_pid=
if [ -f build/windows/CTestTestfile.cmake ]; then
  OMP_NUM_THREADS=1 ctest --test-dir build/windows -L windows -j "$wine_jobs" --output-on-failure \
    >"$wine_log" 2>&1 &
  wine_pid=$!
fi
step "residue self-test, short set, host build"
env -u OMP_WAIT_POLICY OMP_NUM_THREADS="${OMP_NUM_THREADS:-$selftest_threads}" \
  ctest --test-dir build/host -R "$selftest" --output-on-failure ||
  failed+=("residue self-test")
step "unit tests of the windows build, under wine"
if [ -n "$wine_pid" ]; then
  wait "$wine_pid"
  wine_rc=$?
  cat "$wine_log"
  [ "$wine_rc" = 0 ] || failed+=("unit tests under wine")
else
  echo "no windows build to test"
  failed+=("unit tests under wine")
fi
rm -f "$wine_log"

# The end-to-end tests again, on the Windows build under wine: the test
# programs of the host build run build/windows/brannoxel.exe through wine,
# one core each, and the tests of files passing between the builds run
# both. The long residue self-test stays with the host build.
windows_exe="$root/build/windows/brannoxel.exe"
if [ -f cmake/mingw-w64-x86_64.cmake ] && command -v wine >/dev/null && [ -d build/host ]; then
  if [ ! -f "$windows_exe" ]; then
    step "windows build"
    bash scripts/build.sh windows brannoxel || failed+=("windows build")
  fi
  if [ -f "$windows_exe" ]; then
    step "end-to-end tests of the Windows build, under wine"
    export WINEPREFIX="${WINEPREFIX:-$root/build/wine-prefix}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    # The prefix is made once before the tests start together, and one wine
    # server serves them all, gone a while after the last.
    if [ -f scripts/wine_run.sh ]; then
      bash scripts/wine_run.sh cmd /c exit >/dev/null 2>&1
    else
      wineboot -i >/dev/null 2>&1
    fi
    wineserver -p30 || true
    wine_started=$(date +%s)
    BRANNOXEL_TEST_PROGRAM="$windows_exe" BRANNOXEL_TEST_EMULATOR=wine OMP_NUM_THREADS=1 \
      ctest --test-dir build/host -L e2e -E "$selftest" -j "$jobs" --output-on-failure ||
      failed+=("end-to-end tests of the Windows build")
    echo "end-to-end tests under wine: $(($(date +%s) - wine_started)) s"
  fi
fi

if ((${#failed[@]})); then
  printf '\ntest.sh: FAILED before the main test run: %s\n' "$(IFS=,; echo "${failed[*]}")"
fi

step "all tests, host build"
OMP_NUM_THREADS="$shared_threads" ctest --test-dir build/host -E "$selftest" -j "$jobs" --output-on-failure
host_rc=$?
if [ "$host_rc" -ne 0 ] || ((${#failed[@]})); then exit 1; fi
exit 0

// Program entry: settings from the command line and the ini file, the
// device, then exactly one mode.
#include <cstdint>
#include <cstdio>

#include "app/settings.h"
#include "app/workfile.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "testrun/testrun.h"

// The exponent from the command line, or the next prime above it.
static int run_single_exponent(int32_t exponent) {
  if (!results_file_usable(settings.ResultsFile)) return 1;
  int verdict = check_assignment(exponent, fft_req);
  if (verdict == 0) return 2;
  if (verdict == -1) {
    uint32_t candidate = static_cast<uint32_t>(exponent) | 1u;
    while (!is_prime(candidate)) candidate += 2;  // 2^31 - 1 is prime: the search ends there
    exponent = static_cast<int32_t>(candidate);
    std::fprintf(stderr, "Using %d instead.\n", exponent);
  }
  run_ll_test(exponent);
  return 0;
}

static int run_work_file(int32_t remembered_fft_req) {
  if (!check_fft_request(remembered_fft_req)) return 2;
  if (!results_file_usable(settings.ResultsFile)) return 1;
  for (;;) {
    // A line's FFT length or id must not carry over to the next line.
    fft_req = remembered_fft_req;
    current_aid[0] = '\0';
    int32_t exponent = -1;
    if (get_next_assignment(settings.WorkFile, &exponent, current_aid) != 0) return 2;
    run_ll_test(exponent);
    // A stopped test resumes from its checkpoint next time; a finished one
    // is removed even when the stop came after its result was written.
    if (stop_requested && !test_result_written) return 0;
    if (clear_assignment(settings.WorkFile, exponent) != 0) return 2;
    if (stop_requested) return 0;
  }
}

int main(int argc, char** argv) {
  std::printf("\n");
  int32_t exponent = -1, bench_first = 0, bench_second = 0, bench_third = 0, bench_mode = -1;
  preset_settings();
  current_aid[0] = '\0';
  parse_command_line(argc, argv, &exponent, &bench_first, &bench_second, &bench_third,
                     &bench_mode);
  read_ini_file();
  int32_t remembered_fft_req = fft_req;
  init_device(settings.PrintDeviceInfo);

  // The values decide the mode, not the option that set them.
  if (settings.residue_test >= 0) {
    self_test();
  } else if (bench_mode >= 0) {
    thread_bench(bench_first, bench_second, bench_third, bench_mode);
  } else if (bench_third > 0) {
    fft_bench(bench_first, bench_second, bench_third);
  } else if (bench_second > 0) {
    memory_test(bench_first, bench_second);
  } else if (exponent > 0) {
    return run_single_exponent(exponent);
  } else {
    return run_work_file(remembered_fft_req);
  }
  return 0;
}

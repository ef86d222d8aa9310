// Per-kernel timing: an iteration broken down into its kernels and FFTs, or
// an endless timed loop of FFTs.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/settings.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "platform/os/os.h"

static void print_clock() {
  char text[32];
  const time_t now = std::time(nullptr);
  os_format_local_time(text, sizeof text, "%D ", now);
  std::printf("%s", text);
  os_format_local_time(text, sizeof text, "%T ", now);
  std::printf("%s", text);
}

[[noreturn]] static void endless_fft_loop(int mode) {
  const int timing = mode & 1;
  const int interval = mode - timing;
  if (timing) bench_mark_start();
  cufftDoubleComplex* x = (cufftDoubleComplex*)g_x;
  // 64-bit so the count goes on past 2^31 FFTs.
  for (long long i = 1;; ++i) {
    // A count of transforms that never ran would be a false figure.
    cufftSafeCall((int)cufftExecZ2Z(fft_plan, x, x, CUFFT_INVERSE), __LINE__);
    if (i % interval == 0) {
      print_clock();
      if (timing) {
        float elapsed = 0.0f;
        cudaSafeCall(bench_mark_stop(&elapsed));
        const float avg = elapsed / (float)i;
        std::printf("Iteration %lld, Average iteration time =  %0.5f, Total time = %0.1f\n", i,
                    (double)avg, (double)((float)i * avg));
      } else {
        std::printf("Iteration %lld\n", i);
      }
      std::fflush(stdout);
    } else if (timing && i % 100 != 0) {
      cuda_sync_report(__LINE__);  // reported, and the loop goes on
    }
  }
}

void kernel_time_bench(int K, int passes, int mode) {
  if (const char* why = kernel_time_bad_args(K, passes, mode)) bench_refuse(why);
  const int n = K * 1024;
  alloc_gpu_mem(n);
  bench_create_events();
  cufftSafeCall((int)cufftPlan1d(&fft_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
  if (passes == 0) endless_fft_loop(mode);

  set_threads(n);
  float sweeps[2][4] = {};
  for (float* sums : sweeps) {
    for (int stage = STAGE_RCB; stage <= STAGE_ITERATION; ++stage) {
      for (int s = 0; s < passes; ++s) {
        float ms = 0.0f;
        if (bench_sample(stage, n, threads[0], threads[1], 0.0f, 1, &ms)) std::exit(-1);
        sums[stage] += ms;
      }
    }
  }
  bench_destroy_events();
  free_gpu_mem(1);
  kernel_time_print(stdout, sweeps[0], sweeps[1], passes);
  std::fflush(stdout);
}

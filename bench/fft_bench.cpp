// FFT-length benchmark: times an iteration at every 7-smooth length of a
// range and writes the lengths worth using into the per-device table file.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/lockfile.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "platform/os/os.h"

// Device buffers and events again after a reset has taken them.
static void fft_bench_setup(int alloc_n) {
  alloc_gpu_mem(alloc_n);
  bench_create_events();
}

// Times length k K into sum and worst; returns 1 when a sample failed.
static int fft_bench_length(int k, int passes, float* sum, float* worst) {
  const int n = k * 1024;
  cufftSafeCall((int)cufftPlan1d(&fft_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
  *sum = 0.0f;
  *worst = 0.0f;
  for (int s = 0; s < passes; ++s) {
    float ms = 0.0f;
    if (bench_sample(STAGE_ITERATION, n, 256, 128, 0.5f, 0, &ms)) {
      // Only the retry's samples may count for this length.
      *sum = 0.0f;
      *worst = 0.0f;
      return 1;
    }
    *sum += ms;
    if (ms > *worst) *worst = ms;
  }
  // The plan of a failed attempt went with the device reset.
  cufftSafeCall((int)cufftDestroy(fft_plan), __LINE__);
  return 0;
}

static void fft_bench_write(const float sum[], int start, int count, int passes, int warn) {
  char stamp[16];
  const time_t now = std::time(nullptr);
  struct tm local;
  os_local_time(now, &local);
  fft_bench_stamp(&local, stamp);
  char name[320], backup[336];
  std::snprintf(name, sizeof name, "%s fft.txt", device_prop.name);
  std::snprintf(backup, sizeof backup, "%s fft%s.txt", device_prop.name, stamp);

  // There may be no old file: a failure is fine.
  os_replace_file(name, backup);

  FILE* f = fopen_locked(name, "w");
  if (f) {
    fft_bench_write_table(f, sum, start, count, passes, 0);
    fclose_locked(f);
    if (warn)
      std::printf(
          "\nWARNING, the bounds were not both powers of two, results at either end may not be "
          "accurate.\n\n");
    std::printf("Old %s moved to %s.\n", name, backup);
    std::printf("Optimal fft lengths saved in %s.\n", name);
    std::printf("Please consider submitting a benchmark at %s.\n", benchmark_submit_address);
  } else {
    std::printf("Cannot open %s.\n", name);
    fft_bench_write_table(stdout, sum, start, count, passes, 1);
  }
  std::fflush(stdout);
}

void fft_bench(int start, int end, int passes) {
  if (const char* why = fft_bench_bad_args(start, end, passes)) bench_refuse(why);

  std::printf("CUDA bench, testing reasonable fft sizes %dK to %dK, doing %d passes.\n", start, end,
              passes);
  const int warn = fft_bench_warning(start, end);
  const int count = end >= start ? end - start + 1 : 0;
  float* sum = (float*)std::calloc((size_t)count + 1, sizeof(float));
  float* worst = (float*)std::calloc((size_t)count + 1, sizeof(float));
  if (!sum || !worst) {
    std::fprintf(stderr, "Cannot allocate the timing tables for %d lengths.\n", count);
    std::exit(2);
  }
  // With the end below the start nothing is measured; the buffers still exist.
  const int alloc_n = (end > 0 ? end : 1) * 1024;
  fft_bench_setup(alloc_n);

  for (int k = start; k <= end; ++k) {
    if (!is_7smooth(k)) continue;
    const int i = k - start;
    int attempts = 1;
    while (fft_bench_length(k, passes, &sum[i], &worst[i])) {
      if (attempts >= FFT_BENCH_MAX_ATTEMPTS) {
        std::fprintf(stderr,
                     "fft size %dK failed %d times in a row; benchmark stopped, the fft table "
                     "file was not changed.\n",
                     k, attempts);
        std::exit(2);
      }
      ++attempts;
      cudaDeviceReset();
      init_device(0);
      fft_bench_setup(alloc_n);
    }
    const float ave = sum[i] / (float)passes;
    std::printf("fft size = %dK, ave time = %6.4f msec, max-ave = %0.5f\n", k, (double)ave,
                (double)(worst[i] - ave));
    std::fflush(stdout);
  }

  free_gpu_mem(0);
  bench_destroy_events();

  fft_bench_keep(sum, count, start);
  fft_bench_write(sum, start, count, passes, warn);
  std::free(sum);
  std::free(worst);
}

// Argument checks, width lists and winner rules of the benchmarks: plain
// decisions, kept apart from the timing loops so they can be checked alone.
#include <cstdio>
#include <cstdlib>

#include "bench/bench.h"

// Turns benchmark arguments, lengths and summed timings into decisions and printed lines, keeping
// no state between calls. The argument checks return nullptr or a message, which callers such as
// kernel_time_bench pass to bench_refuse; that ends the process, so nothing is allocated or timed
// before the check. Lengths are in K in those checks but in doubles in the usability tests.
int is_7smooth(long long k) {
  if (k <= 0) return 0;  // the division loop would never end on 0
  while (k % 2 == 0) k /= 2;
  static const int odd_primes[] = {3, 5, 7};
  for (int p : odd_primes)
    while (k % p == 0) k /= p;
  return k == 1;
}

void bench_refuse(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(2);
}

const char* fft_bench_bad_args(int start, int end, int passes) {
  if (start < 1) return "-cufftbench: the first length must be at least 1K.";
  if (passes < 1) return "-cufftbench: passes must be at least 1.";
  if (end > BENCH_MAX_K) return "-cufftbench: the last length must be below 2097152K.";
  return nullptr;
}

const char* thread_bench_bad_args(int start, int end, int passes) {
  if (start < 1) return "-threadbench: the first length must be at least 1K.";
  if (passes < 1) return "-threadbench: passes must be at least 1.";
  if (start > BENCH_MAX_K || end > BENCH_MAX_K)
    return "-threadbench: lengths must be below 2097152K.";
  return nullptr;
}

const char* kernel_time_bad_args(int K, int passes, int mode) {
  if (K < 1) return "-threadbench 0: the length must be at least 1K.";
  if (K > BENCH_MAX_K) return "-threadbench 0: the length must be below 2097152K.";
  if (passes < 0) return "-threadbench 0: passes must not be negative.";
  // Zero passes selects the endless loop, which takes its counter modulo this difference. Mode 1
  // gives 0 and is refused; mode 3 gives 2.
  if (passes == 0 && mode - (mode & 1) <= 0)
    return "-threadbench 0 with 0 passes: the mode must give a line interval of at least 2 FFTs.";
  return nullptr;
}

const char* memory_test_bad_args(int /*size*/, int passes) {
  // A size beyond the free memory (or negative) is reduced, not refused.
  if (passes < 1) return "-memtest: passes must be at least 1.";
  return nullptr;
}

int memtest_fit_size(int size, uint64_t free_bytes) {
  // The size is widened before multiplying, as 82 chunks already exceed a signed 32-bit byte
  // count. Asking for 100 with 2000 MiB free gives 80.
  if ((uint64_t)(int64_t)size * MEMTEST_CHUNK_BYTES > free_bytes || size < 0)
    return (int)((free_bytes >> 20) / 25);
  return size;
}

int thread_width(int i) { return 32 << i; }

int thread_width_limit(int max_threads) {
  // Starting at 1 keeps width 32 whatever the limit. For 1024 threads, index 6 (2048) is too wide,
  // so 6 is returned.
  for (int i = 1; i < THREAD_WIDTHS; ++i)
    if (thread_width(i) > max_threads) return i;
  // A device that allows the largest width tries them all.
  return THREAD_WIDTHS;
}

// With c = 6, mode 6 gives [1, 5), widths 64 to 512; with c = 1 it gives an empty range.
void thread_square_range(int mode, int c, int* s0, int* s1) {
  *s0 = (mode & 2) ? 1 : 0;
  *s1 = (mode & 4) ? c - 1 : c;
}

int thread_winner(const float sum[], int c, int previous, float* bound) {
  float best = 1000000.0f;
  int winner = previous;
  for (int i = 0; i < c; ++i) {
    // The sums {0, 5, 4, 4} give index 2 and bound 4.
    if (sum[i] > 0.0f && sum[i] < best) {
      best = sum[i];
      winner = i;
    }
  }
  *bound = best;
  return winner;
}

int thread_length_usable(long long n, int max_grid) {
  // The grid bound matches the n / 1024 blocks that run_sequence launches. Zero is rejected by
  // is_7smooth.
  return n % 1024 == 0 && n / 1024 <= max_grid && is_7smooth(n);
}

int thread_square_usable(long long n, int w, int max_grid) {
  return n % (4LL * w) == 0 && n / (4LL * w) <= max_grid;
}

int thread_write_results(FILE* f, const thread_result slots[], int count) {
  int lines = 0;
  for (int i = 0; i < count; ++i) {
    if (slots[i].fft_k == 0) continue;
    std::fprintf(f, "%5d %4d %4d %10.5f\n", slots[i].fft_k, slots[i].square, slots[i].splice,
                 (double)slots[i].ms);
    ++lines;
  }
  return lines;
}

// The sums are cumulative by stage, so subtracting the previous stage isolates one kind of launch.
// With a = {2, 3, 5, 10} the shares are 20, 10, 20 and 50 percent. Shares come from sweep a alone,
// and passes must not be 0.
void kernel_time_print(FILE* f, const float a[4], const float b[4], int passes) {
  const float p = (float)passes;
  std::fprintf(f, "Total time: %11.5f, %8.5f, %6.2f\n", (double)(a[3] / p), (double)(b[3] / p),
               100.0);
  std::fprintf(f, "RCB Kernel: %11.5f, %8.5f, %6.2f\n", (double)(a[0] / p), (double)(b[0] / p),
               (double)(a[0] / a[3]) * 100.0);
  std::fprintf(f, "Splice Kernel: %8.5f, %8.5f, %6.2f\n", (double)((a[1] - a[0]) / p),
               (double)((b[1] - b[0]) / p), (double)((a[1] - a[0]) / a[3]) * 100.0);
  std::fprintf(f, "Mult Kernel: %10.5f, %8.5f, %6.2f\n", (double)((a[2] - a[1]) / p),
               (double)((b[2] - b[1]) / p), (double)((a[2] - a[1]) / a[3]) * 100.0);
  std::fprintf(f, "FFTs: %17.5f, %8.5f, %6.2f\n", (double)((a[3] - a[2]) / p),
               (double)((b[3] - b[2]) / p), (double)((a[3] - a[2]) / a[3]) * 100.0);
}

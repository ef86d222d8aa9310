// The per-device FFT table file: which measured lengths are kept, the
// largest exponent each can test, and the file's lines.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "app/settings.h"
#include "app/workfile.h"
#include "bench/bench.h"
#include "engine/engine.h"

// Reduces summed timings to the table's rows. Index i of a sum array stands for the length start +
// i in K. fft_bench_keep must run before fft_bench_write_table, because it zeroes dropped sums in
// place and the writer skips whatever is not positive.
const char benchmark_submit_address[] = "https://brannoxel.org/benchmarks/submit";

static long long least_power_of_two_at_least(long long v) {
  long long p = 1;
  while (p < v) p *= 2;
  return p;
}

int fft_bench_warning(int start, int end) {
  const long long a = least_power_of_two_at_least(start);
  long long b = least_power_of_two_at_least(end);
  // Raising b to a makes an end below the start warn even when both are powers of two.
  if (b < a) b = a;
  return a > start || b > end;
}

void fft_bench_keep(float sum[], int count, int start) {
  if (count < 1) return;
  // For 1024K to 8192K, count is 7169, so P starts at 4096 and t at 3072; each hit halves P,
  // protecting 2048K and then 1024K.
  long long P = least_power_of_two_at_least(count) / 2;
  long long t = P - start;
  // The margin lets the longest measured length pass the comparison below and become the first
  // best.
  float best = sum[count - 1] + 1000000.0f;
  for (int i = count - 1; i >= 0; --i) {
    if (sum[i] > 0.0f && sum[i] < best) {
      best = sum[i];
    } else if (i != t) {
      sum[i] = 0.0f;
    }
    if (i == t) {
      P /= 2;
      t = P - start;
    }
  }
}

int fft_bench_max_exponent(int k, int console) {
  const double slope = console ? 0.9782989529 : 0.9784876919;
  const double scale = console ? 22379.9259682859 : 22366.92473079;
  const double fit = std::exp(slope * std::log((double)k)) * scale / 1.01;
  // From about 124800K on the fit passes the largest exponent there is.
  int m = fit < 2147483647.0 ? (int)fit : 2147483647;
  // Odd candidates allow steps of 2. For k = 1 the table fit gives 22145, a multiple of 5, so
  // 22143 is tried next.
  if (m % 2 == 0) m -= 1;
  while (m > 2 && !is_prime((uint32_t)m)) m -= 2;
  return m;
}

void fft_bench_stamp(const struct tm* when, char stamp[16]) {
  std::strftime(stamp, 16, "%d%H%M%S", when);
}

void fft_bench_write_table(FILE* f, const float sum[], int start, int count, int passes,
                           int console) {
  std::fprintf(f, "Device              %s\n", device_prop.name);
  std::fprintf(f, "Compatibility       %d.%d\n", device_prop.major, device_prop.minor);
  std::fprintf(f, "clockRate (MHz)     %d\n",
               brx_prop_clock_rate(device_prop, settings.DeviceNumber) / 1000);
  std::fprintf(f, "memClockRate (MHz)  %d\n",
               brx_prop_memory_clock_rate(device_prop, settings.DeviceNumber) / 1000);
  std::fprintf(f, "\n  fft    max exp  ms/iter\n");
  for (int i = 0; i < count; ++i) {
    if (!(sum[i] > 0.0f)) continue;
    const int k = start + i;
    std::fprintf(f, "%5d %10d %8.4f\n", k, fft_bench_max_exponent(k, console),
                 (double)(sum[i] / (float)passes));
  }
}

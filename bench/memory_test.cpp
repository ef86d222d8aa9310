// GPU memory test: data patterns made by the squaring engine are copied from
// chunk to chunk over and over, and every double that arrives changed counts.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/settings.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "kernels/launch.h"
#include "testrun/testrun.h"

// Exponent and length whose squaring pipeline makes the patterns.
constexpr int MEMTEST_EXPONENT = 60000091;

// Callers may use the result unchecked, because a failed malloc ends the process with status 2.
// The caller owns the block and releases it with std::free.
static void* host_alloc_or_exit(size_t bytes, const char* what) {
  void* p = std::malloc(bytes);
  if (!p) {
    std::fprintf(stderr, "Cannot allocate %zu bytes of host memory for the %s.\n", bytes, what);
    std::exit(2);
  }
  return p;
}

// Pattern t starts t chunks into the host array. The copy to host memory finishes before it
// returns, so the caller may overwrite g_x straight after.
static void keep_signal(double* patterns, int t) {
  cudaMemcpy(patterns + (size_t)t * MEMTEST_CHUNK_DOUBLES, g_x, MEMTEST_CHUNK_BYTES,
             cudaMemcpyDeviceToHost);
}

// Uploads the digits to g_xint, then lets the kernel build the weighted signal in g_x. Whatever
// g_x held before is lost, so a pattern has to be kept before the next call.
static void weigh_digits(const int32_t* digits) {
  cudaMemcpy(g_xint, digits, sizeof(int32_t) * MEMTEST_CHUNK_DOUBLES, cudaMemcpyHostToDevice);
  launch_apply_weights(MEMTEST_CHUNK_DOUBLES / 1024, 128, g_x, g_xint, g_ittp, g_s);
}

// The five patterns: weights, weighted random digits, their transform, its
// square, and the transform of that. None, after the runtime's or cuFFT's
// text, when the work that makes them failed.
static double* make_patterns() {
  double* patterns = (double*)host_alloc_or_exit(MEMTEST_PATTERNS * MEMTEST_CHUNK_BYTES,
                                                 "test patterns");
  int32_t* digits =
      (int32_t*)host_alloc_or_exit(sizeof(int32_t) * MEMTEST_CHUNK_DOUBLES, "digit buffer");
  alloc_gpu_mem(MEMTEST_CHUNK_DOUBLES);
  init_device_tables(MEMTEST_EXPONENT, MEMTEST_CHUNK_DOUBLES);
  // The free-memory query is not ours to answer for.
  forget_device_failures();
  std::srand((unsigned)std::time(nullptr));

  for (int i = 0; i < MEMTEST_CHUNK_DOUBLES; ++i) digits[i] = 1;
  weigh_digits(digits);
  keep_signal(patterns, 0);

  for (int i = 0; i < MEMTEST_CHUNK_DOUBLES; ++i) digits[i] = (std::rand() & 262143) - 131072;
  weigh_digits(digits);
  keep_signal(patterns, 1);

  inverse_fft_in_place(g_x);
  keep_signal(patterns, 2);

  const int t = threads[0] > 0 ? threads[0] : 256;
  launch_square(MEMTEST_CHUNK_DOUBLES / (4 * t), t, MEMTEST_CHUNK_DOUBLES, g_x, g_ct);
  keep_signal(patterns, 3);

  inverse_fft_in_place(g_x);
  keep_signal(patterns, 4);
  // Patterns from work that never ran would test nothing.
  const int failed = device_work_failed(__LINE__);

  std::free(digits);
  std::free(big_bits);
  big_bits = nullptr;
  free_gpu_mem(1);
  if (failed) {
    std::free(patterns);
    return nullptr;
  }
  return patterns;
}

// 6400 blocks of 512 threads make 3276800, one thread for each double of a chunk. Mismatches add
// up in the device counter until the caller clears it.
void memtest_compare(const double* a, const double* b, int* counter) {
  launch_compare_kernel(6400, 512, a, b, counter);
}

// pos and dst are chunk indices, not offsets in doubles. The compare is launched after the copy,
// so it checks what has just arrived in dst against its source.
void memtest_copy_compare(double* buffer, int pos, int dst, int* counter) {
  launch_copy_kernel(6400, 512, buffer, MEMTEST_CHUNK_DOUBLES, pos, dst);
  // Chunk addresses in 64 bits: buffers beyond 655 chunks pass 2^31 doubles.
  memtest_compare(buffer + (size_t)dst * MEMTEST_CHUNK_DOUBLES,
                  buffer + (size_t)pos * MEMTEST_CHUNK_DOUBLES, counter);
}

// From 10 s 200000 us to 12 s 500000 us this gives 2 * 1000000 + 300000 = 2300000.
static long long micros_between(const timer_value& a, const timer_value& b) {
  return (long long)(int32_t)(b.seconds - a.seconds) * 1000000 + (b.microseconds - a.microseconds);
}

// Every block of every chunk and pattern; 1, after the runtime's text, when
// the work of a block failed: its count proves nothing.
static int test_chunks(double* buffer, int* counter, const double* patterns, int size, int passes,
                       int block_copies) {
  timer_value previous;
  get_timeval(&previous);

  const long long blocks_all = 5LL * size * passes;
  const long long steps = (long long)passes * block_copies;
  long long errors = 0, blocks_done = 0, blocks_left = blocks_all;
  uint64_t total_us = 0;
  for (int position = 0; position < size; ++position) {
    const int next = (position + 1) % size;
    for (int t = 0; t < MEMTEST_PATTERNS; ++t) {
      cudaSafeCall(cudaMemcpy(buffer + (size_t)position * MEMTEST_CHUNK_DOUBLES,
                              patterns + (size_t)t * MEMTEST_CHUNK_DOUBLES, MEMTEST_CHUNK_BYTES,
                              cudaMemcpyHostToDevice));
      for (long long k = 1; k <= steps; ++k) {
        memtest_copy_compare(buffer, position, next, counter);
        // Reported here; the block's check below ends the test.
        if (k % 100 == 0) cuda_sync_report(__LINE__);
        if (k % block_copies != 0) continue;
        int found = 0;
        cudaSafeCall(cudaMemcpy(&found, counter, sizeof(int), cudaMemcpyDeviceToHost));
        // A failed synchronisation is the runtime's last error too.
        if (cuda_report_error(cudaGetLastError(), __LINE__)) return 1;
        cudaSafeCall(cudaMemset(counter, 0, sizeof(int)));
        errors += found;
        ++blocks_done;
        --blocks_left;
        timer_value now;
        get_timeval(&now);
        const long long dt = micros_between(previous, now);
        previous = now;
        total_us += (uint64_t)dt;
        const double write_rate = 244140625.0 / (double)dt;
        const float done = (float)(blocks_done * 100) / (float)blocks_all;
        std::printf(
            "Position %d, Data Type %d, Iteration %lld, Errors: %lld, completed %2.2f%%, Read "
            "%0.2fGB/s, Write %0.2fGB/s, ETA ",
            position, t, blocks_done * 100000, errors, (double)done, 3.0 * write_rate, write_rate);
        print_time((uint32_t)((uint64_t)blocks_left * total_us / (uint64_t)blocks_done / 1000000),
                   nullptr, 0);
        std::printf(")\n");
        std::fflush(nullptr);
      }
    }
  }
  std::printf("Test complete. Total errors: %lld.\n", errors);
  std::fflush(nullptr);
  return 0;
}

int memory_test_run(int size, int passes, int block_copies) {
  size_t free_bytes = 0, total_bytes = 0;
  cudaMemGetInfo(&free_bytes, &total_bytes);
  std::printf("CUDA reports %lluM of %lluM GPU memory free.\n",
              (unsigned long long)(free_bytes >> 20), (unsigned long long)(total_bytes >> 20));
  const int fitted = memtest_fit_size(size, free_bytes);
  if (fitted != size) {
    size = fitted;
    std::printf("Reducing size to %d\n", size);
  }
  std::printf("\nInitializing memory test using %0.0fMB of memory on device %d...\n",
              (double)size * 25.0, settings.DeviceNumber);

  double* patterns = make_patterns();
  if (!patterns) return -1;

  int* counter = nullptr;
  cudaSafeCall(cudaMalloc((void**)&counter, sizeof(int)));
  cudaSafeCall(cudaMemset(counter, 0, sizeof(int)));
  double* buffer = nullptr;
  if (size > 0) cudaSafeCall(cudaMalloc((void**)&buffer, (size_t)size * MEMTEST_CHUNK_BYTES));

  std::printf("Beginning test.\n\n");
  std::fflush(nullptr);
  const int failed = test_chunks(buffer, counter, patterns, size, passes, block_copies);
  std::fflush(nullptr);

  // After a failure the device may refuse these too: the failure is told.
  if (failed) {
    cudaFree(buffer);
    cudaFree(counter);
    cudaGetLastError();
  } else {
    if (buffer) cudaSafeCall(cudaFree(buffer));
    cudaSafeCall(cudaFree(counter));
  }
  std::free(patterns);
  return failed ? -1 : 0;
}

void memory_test(int size, int passes) {
  if (const char* why = memory_test_bad_args(size, passes)) bench_refuse(why);
  if (memory_test_run(size, passes, MEMTEST_BLOCK_COPIES) != 0) std::exit(-1);
}

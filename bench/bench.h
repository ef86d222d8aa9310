// Benchmarks and diagnostics.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/gpu_api.h"

void fft_bench(int start, int end, int passes);
void thread_bench(int start, int end, int passes, int mode);
void kernel_time_bench(int K, int passes, int mode);
void memory_test(int size, int passes);

// ---- shared by the timing benchmarks ----
// Launch sequences queued between the two events of one sample.
constexpr int BENCH_SEQUENCES_PER_SAMPLE = 50;
// Largest length in K whose length in doubles still fits a signed 32-bit count.
constexpr int BENCH_MAX_K = 2097151;

// 1 when k > 0 has no prime factor above 7.
int is_7smooth(long long k);
// Prints the refusal on the error stream and ends the process with exit code 2.
[[noreturn]] void bench_refuse(const char* message);

// Stages of a timed sequence: each adds one kind of launch to the one before.
enum bench_stage {
  STAGE_RCB = 0,          // rcb
  STAGE_RCB_SPLICE = 1,   // rcb, splice
  STAGE_SQUARE = 2,       // square, rcb, splice
  STAGE_ITERATION = 3,    // fft, square, fft, rcb, splice
};
// The start event and the stop event (blocking synchronisation) of every sample.
void bench_create_events();
void bench_destroy_events();
// Records the start event.
void bench_mark_start();
// Records the stop event and waits for it; on success *elapsed_ms is the time
// since the start event. Returns the wait's result.
cudaError_t bench_mark_stop(float* elapsed_ms);
// Queues one sample of the stage on length n with square width ws and splice
// width wp, waits for its stop event, checks its launches and transforms and
// stores the time of one sequence in *ms. Returns 1, after printing the
// runtime's or cuFFT's text, when the wait or the work failed: what to do
// then is the caller's.
int bench_sample(int stage, int n, int ws, int wp, float maxerr, int checked_fft, float* ms);

// ---- FFT-length benchmark and FFT table file ----
extern const char benchmark_submit_address[];
// Attempts of one length whose waits failed before the benchmark gives up.
constexpr int FFT_BENCH_MAX_ATTEMPTS = 4;
// nullptr when the arguments can be served, else why not.
const char* fft_bench_bad_args(int start, int end, int passes);
// 1 when start or end is not a power of two, or end is below start.
int fft_bench_warning(int start, int end);
// Drops every length that is not strictly faster than all longer kept ones,
// except the longest and the power-of-two lengths the rule protects.
void fft_bench_keep(float sum[], int count, int start);
// Largest prime exponent for a length of k K; console picks the other fit.
int fft_bench_max_exponent(int k, int console);
// DDHHMMSS of the given local time.
void fft_bench_stamp(const struct tm* when, char stamp[16]);
// The six header lines and one line per length whose sum is positive.
void fft_bench_write_table(FILE* f, const float sum[], int start, int count, int passes,
                           int console);

// ---- thread benchmark and thread table file ----
constexpr int THREAD_WIDTHS = 10;         // 32 .. 16384
constexpr int THREAD_RESULT_SLOTS = 512;  // capacity of the result table
struct thread_result {
  int fft_k;  // 0 marks an empty slot
  int square;
  int splice;
  float ms;
};
int thread_width(int i);
// Number of permitted widths for a device limit of max_threads per block.
int thread_width_limit(int max_threads);
// The square sweep's index range [*s0, *s1) for the mode bits.
void thread_square_range(int mode, int c, int* s0, int* s1);
// Smallest positive sum over indexes 0..c-1 (the lower index on ties);
// previous when none is positive. *bound gets the winning sum, or 1e6.
int thread_winner(const float sum[], int c, int previous, float* bound);
// Whether a length of n doubles is timed at all.
int thread_length_usable(long long n, int max_grid);
// Whether the square kernel can cover n with blocks of w threads.
int thread_square_usable(long long n, int w, int max_grid);
const char* thread_bench_bad_args(int start, int end, int passes);
struct thread_plan_entry {
  int n;     // length in doubles
  int slot;  // its result slot
};
// The lengths to time, from length n at table index slot up to end K, each
// with its result slot (room for THREAD_RESULT_SLOTS entries). *full_at gets
// the first length left out because every slot was used, else 0.
int thread_bench_plan(long long n, int slot, int end, int mode, int grid, thread_plan_entry plan[],
                      long long* full_at);
// Writes every non-empty slot in slot order; returns the lines written.
int thread_write_results(FILE* f, const thread_result slots[], int count);

// ---- per-kernel timing ----
const char* kernel_time_bad_args(int K, int passes, int mode);
// The five breakdown lines from the sums of sweeps A and B.
void kernel_time_print(FILE* f, const float a[4], const float b[4], int passes);

// ---- memory test ----
constexpr int MEMTEST_CHUNK_DOUBLES = 3276800;
constexpr uint64_t MEMTEST_CHUNK_BYTES = 26214400;
constexpr int MEMTEST_PATTERNS = 5;
constexpr int MEMTEST_BLOCK_COPIES = 10000;
const char* memory_test_bad_args(int size, int passes);
// The number of chunks that fit: size itself, or (free MiB) / 25 when it asks
// for more than is free (a negative size does too).
int memtest_fit_size(int size, uint64_t free_bytes);
// The test with a chosen number of copies per block (the mode uses 10000).
// -1, after the runtime's or cuFFT's text and with no verdict, when the work
// that makes the patterns or that of a block failed; else 0.
int memory_test_run(int size, int passes, int block_copies);
// Adds to the device counter the number of doubles of one chunk that differ
// between a and b.
void memtest_compare(const double* a, const double* b, int* counter);
// One copy of chunk pos onto chunk dst and the compare of the two.
void memtest_copy_compare(double* buffer, int pos, int dst, int* counter);

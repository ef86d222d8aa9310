// Thread benchmark: for each length of a range, the fastest block sizes of
// the square and splice kernels, appended to the per-device thread table.
#include <cstdio>
#include <cstdlib>

#include "app/lockfile.h"
#include "bench/bench.h"
#include "engine/engine.h"

// Adds the milliseconds of each pass to *sum and never resets it, so the caller must zero it
// before a sweep. The printed average is that total over passes.
static void time_pair(int n, int passes, int quiet, int ws, int wp, float* sum) {
  for (int s = 0; s < passes; ++s) {
    float ms = 0.0f;
    // Nothing is appended from work that failed.
    if (bench_sample(STAGE_ITERATION, n, ws, wp, 0.5f, 0, &ms)) std::exit(-1);
    *sum += ms;
  }
  if (!quiet)
    std::printf("fft = %dK, ave time = %7.4f ms, square: %4d, splice: %4d\n", n / 1024,
                (double)(*sum / (float)passes), ws, wp);
  std::fflush(stdout);
}

// Index of the first table entry at or above n, or -1.
static int first_entry_at_least(int n) {
  for (int i = 0; i < fft_count; ++i)
    if (fft_table[i] >= n) return i;
  return -1;
}

// Appends to the same device-named file that set_threads reads when no widths were given. The
// reader lets the last line for a length win, so new results override older ones without a
// rewrite.
static void save_results(const thread_result slots[]) {
  char name[320];
  std::snprintf(name, sizeof name, "%s threads.txt", device_prop.name);
  FILE* f = fopen_locked(name, "a+");
  if (!f) {
    // Keep the measurements visible when they cannot be saved.
    std::printf("Cannot open %s; the results were not saved:\n", name);
    thread_write_results(stdout, slots, THREAD_RESULT_SLOTS);
    std::fflush(stdout);
    return;
  }
  thread_write_results(f, slots, THREAD_RESULT_SLOTS);
  fclose_locked(f);
}

// Fills plan with usable lengths up to end (in K) and returns their number. With mode bit 0 set,
// slot is also the index into fft_table; otherwise n rises by 1024 and only usable lengths take a
// slot. With a table of 1K, 2K, 4K, 8K, 10K, 14K, slot 3 and end 14, the walk gives 8K, 10K, 14K
// in slots 3 to 5; stepping gives 8K to 14K in slots 3 to 9 if all are usable.
int thread_bench_plan(long long n, int slot, int end, int mode, int grid, thread_plan_entry plan[],
                      long long* full_at) {
  const int walk = mode & 1;
  int count = 0;
  *full_at = 0;
  while (n <= end * 1024LL) {
    if (!thread_length_usable(n, grid)) {
      if (walk) ++slot;  // a skipped length still uses up its table index
    } else if (slot >= THREAD_RESULT_SLOTS) {
      *full_at = n;
      break;
    } else {
      plan[count++] = {(int)n, slot++};
    }
    if (walk) {
      // Both branches above have already advanced slot, so this keeps the next read inside the
      // filled part of the table.
      if (slot >= fft_count) break;
      n = fft_table[slot];
    } else {
      n += 1024;
    }
  }
  return count;
}

// Times one length: the square sweep, then the splice sweep with the square
// winner; the winners carry over to the next length.
static thread_result time_length(int n, int passes, int mode, int* square_win, int* splice_win) {
  const int quiet = mode & 8;
  const int c = thread_width_limit(device_prop.maxThreadsPerBlock);
  const int grid = device_prop.maxGridSize[0];
  int s0, s1;
  thread_square_range(mode, c, &s0, &s1);
  // A length of n doubles is n / 2 complex points. The plan belongs to this length alone and is
  // destroyed after both sweeps.
  cufftSafeCall((int)cufftPlan1d(&fft_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
  float sum[THREAD_WIDTHS] = {};
  for (int k = s0; k < s1; ++k)
    if (thread_square_usable(n, thread_width(k), grid))
      time_pair(n, passes, quiet, thread_width(k), 128, &sum[k]);
  float bound;
  *square_win = thread_winner(sum, c, *square_win, &bound);
  // Both sweeps index sum by width, so square times left here would be added to the splice times.
  for (float& v : sum) v = 0.0f;
  for (int k = 0; k < c; ++k)
    time_pair(n, passes, quiet, thread_width(*square_win), thread_width(k), &sum[k]);
  *splice_win = thread_winner(sum, c, *splice_win, &bound);
  cufftSafeCall((int)cufftDestroy(fft_plan), __LINE__);

  // The second thread_winner call has overwritten bound, so this figure comes from the splice
  // sweep, run with the winning square width.
  const float best = bound / (float)passes;
  const int square = thread_width(*square_win), splice = thread_width(*splice_win);
  std::printf("fft = %dK, min time = %7.4f ms, square: %4d, splice: %4d\n", n / 1024, (double)best,
              square, splice);
  if (!quiet) std::printf("\n");
  return {n / 1024, square, splice, best};
}

void thread_bench(int start, int end, int passes, int mode) {
  if (start == 0) {
    kernel_time_bench(end, passes, mode);
    return;
  }
  if (const char* why = thread_bench_bad_args(start, end, passes)) bench_refuse(why);

  fft_count = build_fft_table(start * 1024);
  // Must come before choose_fft_length, which clamps to the last entry and would quietly give a
  // shorter length than asked for.
  if (first_entry_at_least(start * 1024) < 0) {
    char why[160];
    std::snprintf(why, sizeof why, "-threadbench: the fft table holds no length of %dK or more.",
                  start);
    bench_refuse(why);
  }
  int32_t request = start * 1024;
  // Exponent 0 leaves the fft_lo and fft_hi limits as they are. On return request holds the table
  // index of the length, which becomes the first slot.
  const int first = choose_fft_length(0, &request);
  thread_plan_entry* plan =
      (thread_plan_entry*)std::calloc(THREAD_RESULT_SLOTS, sizeof(thread_plan_entry));
  thread_result* slots = (thread_result*)std::calloc(THREAD_RESULT_SLOTS, sizeof(thread_result));
  if (!plan || !slots) {
    std::fprintf(stderr, "Cannot allocate the thread benchmark's result table.\n");
    std::exit(2);
  }
  long long full_at = 0;
  const int lengths =
      thread_bench_plan(first, request, end, mode, device_prop.maxGridSize[0], plan, &full_at);

  if (start == end)
    std::printf("Thread bench, testing various thread sizes for fft %dK, doing %d passes.\n", end,
                passes);
  else
    std::printf("Thread bench, testing various thread sizes for ffts %dK to %dK, doing %d passes.\n",
                start, end, passes);
  std::fflush(stdout);
  std::fflush(stderr);

  // Allocated once at the upper end of the range, since no planned length exceeds it.
  alloc_gpu_mem((end > 0 ? end : 1) * 1024);
  bench_create_events();
  int square_win = 0, splice_win = 0;
  for (int i = 0; i < lengths; ++i)
    slots[plan[i].slot] = time_length(plan[i].n, passes, mode, &square_win, &splice_win);
  if (full_at) {
    std::printf("All %d result slots are used; lengths from %lldK on were not timed.\n",
                THREAD_RESULT_SLOTS, full_at / 1024);
    std::fflush(stdout);
  }
  // Passes 0 because time_length has already destroyed each plan it made.
  free_gpu_mem(0);
  bench_destroy_events();

  save_results(slots);
  std::free(slots);
  std::free(plan);
}

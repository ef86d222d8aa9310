// Argument checks, width list, sweeps and winner rule of the benchmarks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench_test_helpers.h"

namespace {

// Pins down the benchmarks' rules without timing anything: which arguments are refused, which
// lengths and widths are usable, how the sweep range and winner are chosen, how results are
// printed and how the memory test size is cut. Most tests are tables of inputs with expected
// results. The two print tests send their output through this helper, which hands a temporary file
// and a context pointer to a callback and returns the text written.
std::string written(void (*fill)(FILE*, const void*), const void* ctx) {
  FILE* f = std::tmpfile();
  fill(f, ctx);
  return read_back_and_close(f);
}

TEST(BenchRules, SevenSmoothLengths) {
  struct row {
    long long k;
    int smooth;
  } rows[] = {{1, 1}, {2, 1}, {8, 1}, {11, 0}, {12, 1}, {13, 0}, {4096, 1}, {3136, 1},
              {3200, 1}, {3276800, 1}, {22, 0}, {0, 0}, {-4, 0}, {7 * 7 * 7 * 5 * 3, 1},
              {2147482624LL, 0}, {1LL << 31, 1}};
  // 22 fails through its factor 11, and zero and negative values are not smooth. The last two rows
  // need 64 bits: 2147482624 is 2097151 * 1024, and 2^31 no longer fits an int.
  for (const row& r : rows) EXPECT_EQ(is_7smooth(r.k), r.smooth) << r.k;
}

// A check returns null to accept and a message pointer to refuse. The upper limit of 2097151K is
// the last whose count of doubles, k * 1024, stays below 2^31. A start above the end is not
// refused.
TEST(BenchRules, ArgumentsThatCannotBeServedAreRefused) {
  struct row {
    int start, end, passes;
    bool refused;
  } fft_rows[] = {{1, 8, 2, false},        {0, 8, 2, true},       {-3, 8, 2, true},
                  {1, 8, 0, true},         {1, 8, -1, true},      {1, 2097151, 1, false},
                  {1, 2097152, 1, true},   {1024, 1000, 1, false}, {1, 0, 1, false}};
  for (const row& r : fft_rows)
    EXPECT_EQ(fft_bench_bad_args(r.start, r.end, r.passes) != nullptr, r.refused)
        << r.start << " " << r.end << " " << r.passes;

  // Here the start has the upper limit as well: 2097152 to 1 is refused although its end is small.
  row thread_rows[] = {{1, 8, 1, false},       {-1, 8, 1, true},     {1, 8, 0, true},
                       {1, 2097152, 1, true},  {2097152, 1, 1, true}, {2097151, 2097151, 1, false}};
  for (const row& r : thread_rows)
    EXPECT_EQ(thread_bench_bad_args(r.start, r.end, r.passes) != nullptr, r.refused)
        << r.start << " " << r.end << " " << r.passes;

  // Zero passes are refused in modes 0 and 1 but accepted in the higher modes listed.
  struct krow {
    int K, passes, mode;
    bool refused;
  } kernel_rows[] = {{4, 1, 0, false},    {4, 2, 17, false},   {0, 1, 0, true},
                     {2097152, 1, 0, true}, {4, -1, 0, true},  {4, 0, 0, true},
                     {4, 0, 1, true},     {4, 0, 2, false},    {4, 0, 3, false},
                     {4, 0, 1000, false}, {4, 0, 1001, false}};
  for (const krow& r : kernel_rows)
    EXPECT_EQ(kernel_time_bad_args(r.K, r.passes, r.mode) != nullptr, r.refused)
        << r.K << " " << r.passes << " " << r.mode;

  EXPECT_EQ(memory_test_bad_args(1, 1), nullptr);
  EXPECT_EQ(memory_test_bad_args(-5, 1), nullptr);  // reduced later, not refused
  EXPECT_NE(memory_test_bad_args(1, 0), nullptr);
}

TEST(BenchRules, WidthLimitFollowsTheDevice) {
  struct row {
    int max_threads, c;
  } rows[] = {{1024, 6}, {512, 5}, {2048, 7}, {1023, 5}, {32, 1},
              {8192, 9}, {16384, 10}, {65536, 10}};
  // The result counts the usable widths, which double from 32, so it is also the exclusive end of
  // their indexes. A limit of 1023 rules out 1024 and leaves five; 65536 is capped at the ten
  // widths that exist.
  for (const row& r : rows) EXPECT_EQ(thread_width_limit(r.max_threads), r.c) << r.max_threads;
  std::vector<int> widths;
  for (int i = 0; i < THREAD_WIDTHS; ++i) widths.push_back(thread_width(i));
  EXPECT_EQ(widths, (std::vector<int>{32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384}));
}

TEST(BenchRules, SquareSweepRangeByMode) {
  struct row {
    int mode, c, s0, s1;
  } rows[] = {{0, 6, 0, 6}, {2, 6, 1, 6}, {4, 6, 0, 5}, {6, 6, 1, 5},
              {8, 6, 0, 6}, {1, 6, 0, 6}, {14, 10, 1, 9}, {16, 5, 0, 5}};
  for (const row& r : rows) {
    int s0 = -1, s1 = -1;
    // Bit 2 of the mode skips the narrowest width and bit 4 the widest; bits 1, 8 and 16 leave the
    // range alone. Mode 14 with ten widths therefore gives 1 to 9, end exclusive.
    thread_square_range(r.mode, r.c, &s0, &s1);
    EXPECT_EQ(s0, r.s0) << r.mode;
    EXPECT_EQ(s1, r.s1) << r.mode;
  }
  // Mode 6 on a 1024-thread device: square widths 64 to 512.
  int s0, s1;
  thread_square_range(6, thread_width_limit(1024), &s0, &s1);
  EXPECT_EQ(thread_width(s0), 64);
  EXPECT_EQ(thread_width(s1 - 1), 512);
}

TEST(BenchRules, WinnerIsTheSmallestPositiveSumLowerIndexOnTies) {
  float bound = 0;
  const float tie[6] = {0.0f, 3.0f, 2.0f, 2.0f, 5.0f, 2.5f};
  // Index 0 holds zero, which means not measured and must not win as the smallest. Indexes 2 and 3
  // tie at 2.0 and the lower one is taken.
  EXPECT_EQ(thread_winner(tie, 6, 0, &bound), 2);
  EXPECT_FLOAT_EQ(bound, 2.0f);

  const float none[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(thread_winner(none, 6, 4, &bound), 4);  // the previous winner stays
  // With nothing measured, bound comes back as the large starting value, not as a time.
  EXPECT_FLOAT_EQ(bound, 1000000.0f);

  // Only indexes below c take part.
  const float beyond[6] = {9.0f, 8.0f, 7.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(thread_winner(beyond, 3, 0, &bound), 2);
  EXPECT_FLOAT_EQ(bound, 7.0f);
}

TEST(BenchRules, LengthsAndSquareWidthsThatAreSkipped) {
  // The largest int as grid limit takes that limit out of play, so the checks using it test the
  // length alone.
  const int grid = 2147483647;
  EXPECT_TRUE(thread_length_usable(12 * 1024, grid));
  EXPECT_FALSE(thread_length_usable(11 * 1024, grid));
  EXPECT_FALSE(thread_length_usable(13 * 1024, grid));
  EXPECT_FALSE(thread_length_usable(12 * 1024 + 512, grid));  // not a multiple of 1024
  EXPECT_FALSE(thread_length_usable(65536LL * 1024, 65535));  // 65536K blocks > grid
  // Lengths are in doubles and need one block per 1024 of them: 65536K makes 65536 blocks, and a
  // grid of exactly that size is still enough.
  EXPECT_TRUE(thread_length_usable(65536LL * 1024, 65536));

  // Odd multiples of 1024: widths 512 and up do not divide the length.
  for (int w : {32, 64, 128, 256}) EXPECT_TRUE(thread_square_usable(3 * 1024, w, grid)) << w;
  // The results fit blocks of four times the width in doubles: 3072 / (4 * 256) is 3, but 3072 /
  // (4 * 512) is 1.5 and leaves a partial block.
  for (int w : {512, 1024, 2048}) EXPECT_FALSE(thread_square_usable(3 * 1024, w, grid)) << w;
  // A grid too small for the block count.
  EXPECT_FALSE(thread_square_usable(4096LL * 1024, 32, 32767));
  // By the same measure 4096 * 1024 / (4 * 32) is 32768 blocks, which just fits.
  EXPECT_TRUE(thread_square_usable(4096LL * 1024, 32, 32768));
}

TEST(BenchRules, ThreadTableLinesSkipEmptySlotsInSlotOrder) {
  // Zeroed slots are the empty ones. Gaps may lie anywhere, so the writer has to look through the
  // whole array.
  thread_result slots[THREAD_RESULT_SLOTS] = {};
  slots[3] = {4096, 256, 128, 12.345678f};
  slots[7] = {8, 32, 1024, 0.5f};
  slots[8] = {1, 64, 64, 0.0123456f};
  struct ctx_t {
    thread_result* s;
    int lines;
  } ctx{slots, 0};
  // The callback is a plain function pointer, so the lambda cannot capture; the line count travels
  // back through the context.
  const std::string text = written(
      [](FILE* f, const void* c) {
        auto* x = (ctx_t*)c;
        x->lines = thread_write_results(f, x->s, THREAD_RESULT_SLOTS);
      },
      &ctx);
  EXPECT_EQ(ctx.lines, 3);
  EXPECT_EQ(text,
            " 4096  256  128   12.34568\n"
            "    8   32 1024    0.50000\n"
            "    1   64   64    0.01235\n");
}

TEST(BenchRules, KernelBreakdownLines) {
  // Each array holds running totals after successive stages, summed over passes, so a stage is the
  // difference of neighbours.
  const float a[4] = {1.0f, 1.5f, 2.5f, 10.0f};
  const float b[4] = {2.0f, 3.0f, 4.0f, 12.0f};
  const float* sweeps[2] = {a, b};
  const std::string text = written(
      [](FILE* f, const void* c) {
        auto* ab = (const float* const*)c;
        kernel_time_print(f, ab[0], ab[1], 2);
      },
      sweeps);
  // With two passes Splice is (1.5 - 1.0) / 2 = 0.25 for a and (3.0 - 2.0) / 2 = 0.5 for b. The
  // percentage uses a alone: 0.5 of 10 is 5.00.
  EXPECT_EQ(text,
            "Total time:     5.00000,  6.00000, 100.00\n"
            "RCB Kernel:     0.50000,  1.00000,  10.00\n"
            "Splice Kernel:  0.25000,  0.50000,   5.00\n"
            "Mult Kernel:    0.50000,  0.50000,  10.00\n"
            "FFTs:           3.75000,  4.00000,  75.00\n");
}

// One unit of size takes 25 MiB, rounded down: 1024 MiB holds 40, 24 MiB none. A negative size
// means as much as fits, and a huge one must not overflow on the way to 40.
TEST(BenchRules, MemoryTestSizeIsReducedToWhatIsFree) {
  const uint64_t MiB = 1 << 20;
  struct row {
    int size;
    uint64_t free_bytes;
    int fitted;
  } rows[] = {{1, 1024 * MiB, 1},     {40, 1000 * MiB, 40},  {41, 1000 * MiB, 40},
              {100, 1024 * MiB, 40},  {-1, 1024 * MiB, 40},  {0, 10 * MiB, 0},
              {1, 24 * MiB, 0},       {1, 25 * MiB, 1},      {2000, 80000 * MiB, 2000},
              {2147483647, 1024 * MiB, 40}};
  for (const row& r : rows)
    EXPECT_EQ(memtest_fit_size(r.size, r.free_bytes), r.fitted) << r.size << " " << r.free_bytes;
}

}  // namespace

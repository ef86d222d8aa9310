// Which lengths the thread benchmark times, and into which result slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "bench/bench.h"
#include "engine/engine.h"

namespace {

class ThreadPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::copy(fft_table, fft_table + FFT_TABLE_MAX, saved_table_);
    saved_count_ = fft_count;
  }
  void TearDown() override {
    std::copy(saved_table_, saved_table_ + FFT_TABLE_MAX, fft_table);
    fft_count = saved_count_;
  }
  void use_table(const std::vector<int>& k) {
    for (size_t i = 0; i < k.size(); ++i) fft_table[i] = k[i] * 1024;
    fft_count = (int)k.size();
  }
  // Lengths in K and slots of the plan.
  std::vector<std::pair<int, int>> plan(int first_index, int end, int mode, int grid,
                                        long long* full_at) {
    std::vector<thread_plan_entry> out(THREAD_RESULT_SLOTS);
    const int count =
        thread_bench_plan(fft_table[first_index], first_index, end, mode, grid, out.data(), full_at);
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < count; ++i) got.push_back({out[i].n / 1024, out[i].slot});
    return got;
  }
  int saved_table_[FFT_TABLE_MAX];
  int saved_count_;
};

const int big_grid = 2147483647;

TEST_F(ThreadPlan, StepsBy1KFromTheFirstEntryAndSkipsRoughLengths) {
  use_table({1, 2, 4, 8, 10, 14, 16});
  long long full_at = -1;
  // 11 and 13 are skipped and use no slot outside table walk mode.
  EXPECT_EQ(plan(3, 14, 0, big_grid, &full_at),
            (std::vector<std::pair<int, int>>{{8, 3}, {9, 4}, {10, 5}, {12, 6}, {14, 7}}));
  EXPECT_EQ(full_at, 0);
}

TEST_F(ThreadPlan, TableWalkUsesTheTableIndexAsSlotAndStopsAtItsEnd) {
  // 11K and 13K in the table are skipped but still use up their index.
  use_table({1, 2, 11, 12, 13, 16});
  long long full_at = -1;
  EXPECT_EQ(plan(0, 100000, 1, big_grid, &full_at),
            (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {12, 3}, {16, 5}}));
  EXPECT_EQ(full_at, 0);
  EXPECT_EQ(plan(1, 12, 1 | 8, big_grid, &full_at),
            (std::vector<std::pair<int, int>>{{2, 1}, {12, 3}}));
}

TEST_F(ThreadPlan, NothingWhenTheFirstLengthIsBeyondTheEnd) {
  use_table({1, 2, 4, 8});
  long long full_at = -1;
  EXPECT_TRUE(plan(3, 7, 0, big_grid, &full_at).empty());
  EXPECT_TRUE(plan(3, 7, 1, big_grid, &full_at).empty());
  EXPECT_EQ(full_at, 0);
}

TEST_F(ThreadPlan, LengthsBeyondTheGridLimitAreSkipped) {
  use_table({1, 2, 4, 8});
  long long full_at = -1;
  EXPECT_EQ(plan(0, 8, 0, 4, &full_at),
            (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}, {4, 3}}));
}

TEST_F(ThreadPlan, StopsWhenEveryResultSlotIsUsed) {
  use_table({1, 2, 4, 8});
  long long full_at = -1;
  const auto got = plan(2, BENCH_MAX_K, 0, big_grid, &full_at);
  ASSERT_EQ(got.size(), (size_t)(THREAD_RESULT_SLOTS - 2));
  EXPECT_EQ(got.front(), std::make_pair(4, 2));
  EXPECT_EQ(got.back().second, THREAD_RESULT_SLOTS - 1);
  // The first length left out is the next 7-smooth one.
  ASSERT_GT(full_at, 0);
  EXPECT_EQ(full_at % 1024, 0);
  EXPECT_TRUE(is_7smooth(full_at / 1024));
  EXPECT_GT(full_at / 1024, got.back().first);
  for (long long k = got.back().first + 1; k < full_at / 1024; ++k) EXPECT_FALSE(is_7smooth(k)) << k;
}

TEST_F(ThreadPlan, CountsPastTwoBillionDoublesDoNotWrap) {
  // The last length of the largest range lies just below 2^31 doubles.
  use_table({2097150});
  long long full_at = -1;
  const auto got = plan(0, BENCH_MAX_K, 0, big_grid, &full_at);
  // 2097150 = 2 * 3 * 5^2 * 11 * 31 * 41 and 2097151 = 7^2 * 127 * 337: none is 7-smooth.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(full_at, 0);
}

}  // namespace

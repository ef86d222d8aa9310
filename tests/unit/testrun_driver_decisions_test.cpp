// The test driver's decisions that stand on their own: error limit, read-back
// cadence, estimates, the progress line, the round-off policy, and the state
// it puts into the checkpoint image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "testrun/testrun.h"

namespace {

TEST(DriverRoundoffLimit, FollowsErrorLimitAndMeasuringInterval) {
  struct row {
    int limit, iterations;
    float expected;
  };
  const row rows[] = {
      {40, 1, 0.40f},     {40, 10, 0.375f}, {40, 100, 0.35f}, {40, 1000, 0.325f},
      {40, 10000, 0.30f}, {47, 100, 0.41125f}, {20, 100, 0.175f},
  };
  for (const row& r : rows)
    EXPECT_FLOAT_EQ(roundoff_limit_for(r.limit, r.iterations), r.expected)
        << r.limit << " " << r.iterations;
}

TEST(DriverIterationFlags, ReportsLastIterationAndErrorReads) {
  struct row {
    int j, p, report, flags;
  };
  const row rows[] = {
      {10000, 86243, 10000, 1},  // report
      {86241, 86243, 10000, 1},  // the last iteration, though no multiple of anything
      {300, 86243, 10000, 2},    // error read only
      {301, 86243, 10000, 0},
      {86200, 86243, 10000, 2},
      {50, 86243, 50, 1},        // a report interval below 100
      {100, 86243, 50, 1},
      {150, 86243, 1000, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(iteration_flags(r.j, r.p, r.report), r.flags) << r.j << " " << r.report;
}

TEST(DriverEstimates, ZeroWhereNoIterationLiesBetween) {
  // 20 s for 10000 iterations since the baseline, 75241 to go.
  EXPECT_EQ(estimate_eta(25000000, 5000000, 86243, 11000, 1000), 150ull);
  EXPECT_EQ(estimate_eta(25000000, 5000000, 86243, 1000, 1000), 0ull);
  EXPECT_NEAR(ms_per_iteration(65432100, 20000, 10000), 6.54321, 1e-12);
  EXPECT_DOUBLE_EQ(ms_per_iteration(65432100, 20000, 20000), 0.0);
}

TEST(DriverProgressLine, BuiltInForm) {
  testing::internal::CaptureStdout();
  print_progress_line(86243, 4096, 20000, 0x0123456789abcdefull, 0.1875f, 65, 65432100, 90061,
                      10000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("Iteration 20000 / 86243, 0x0123456789abcdef, 4K, ") + program_name +
                     ", error = 0.18750, real: 1:05, 6.5432 ms/iter, ETA: 25:01:01, 23.19%\n");

  // A report right at the start of a pass: nothing to divide by.
  testing::internal::CaptureStdout();
  print_progress_line(86243, 4096, 20000, 2, 0.25f, 0, 0, 0, 20000);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(", error = 0.25000, real: 0:00, 0.0000 ms/iter, ETA: 0:00, 23.19%\n"),
            std::string::npos)
      << out;
}

TEST(DriverRoundoffPolicy, NormalRepeatingLargerAndTheEnd) {
  struct row {
    roundoff_state before;
    int at_largest;
    int action;
    roundoff_state after;
    const char* message;
  };
  const row rows[] = {
      {{1, 0}, 0, ROUNDOFF_REPEAT, {0, 0},
       "Restarting from last checkpoint to see if the error is repeatable.\n\n"},
      {{0, 0}, 0, ROUNDOFF_LARGER_FFT, {0, 1},
       "The error persists.\nTrying a larger fft until the next checkpoint.\n\n"},
      {{0, 1}, 0, ROUNDOFF_GIVE_UP, {0, 1}, "The error won't go away. I give up.\n\n"},
      // At the largest usable length nothing is tried, in every state.
      {{1, 0}, 1, ROUNDOFF_QUIT, {1, 0}, "Something is wrong! Quitting.\n\n"},
      {{0, 0}, 1, ROUNDOFF_QUIT, {0, 0}, "Something is wrong! Quitting.\n\n"},
      {{0, 1}, 1, ROUNDOFF_QUIT, {0, 1}, "Something is wrong! Quitting.\n\n"},
  };
  for (const row& r : rows) {
    roundoff_state s = r.before;
    testing::internal::CaptureStdout();
    int action = roundoff_policy(&s, r.at_largest);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(action, r.action);
    EXPECT_EQ(out, r.message);
    EXPECT_EQ(s.first_error, r.after.first_error);
    EXPECT_EQ(s.bigger_fft, r.after.bigger_fft);
  }
}

// big_bits for p and n from the digit boundaries ceil(j*p/n), made here so
// that the test does not depend on the engine's table code.
class DriverStateStore : public testing::Test {
 protected:
  void use_length(int p, int n) {
    std::free(mine_);
    mine_ = static_cast<uint32_t*>(std::calloc(size_t(n) / 32 + 1, sizeof(uint32_t)));
    int qn = p / n;
    for (int j = 0; j < n; j++) {
      long long lo = (1LL * j * p + n - 1) / n, hi = (1LL * (j + 1) * p + n - 1) / n;
      if (hi - lo == qn + 1) mine_[j / 32] |= 1u << (j % 32);
    }
    big_bits = mine_;
  }
  void SetUp() override { saved_ = big_bits; }
  void TearDown() override {
    big_bits = saved_;
    std::free(mine_);
  }
  uint32_t* saved_ = nullptr;
  uint32_t* mine_ = nullptr;
};

TEST_F(DriverStateStore, HeaderAndResidueWordsFromBalancedDigits) {
  struct row {
    int p, n;
  };
  std::mt19937 rng(86243);
  for (const row& r : {row{86243, 4096}, row{86243, 10240}, row{19937, 1024}, row{132049, 8192}}) {
    use_length(r.p, r.n);
    size_t w = checkpoint_residue_words(r.p);
    for (int trial = 0; trial < 4; trial++) {
      std::vector<uint32_t> value(w);
      for (uint32_t& word : value) word = rng();
      value[w - 1] &= (1u << (r.p % 32)) - 1;  // below 2^p
      if (trial == 0) value.assign(w, 0);
      if (trial == 1) value[w - 1] = (1u << (r.p % 32)) - 1;  // top digit well above half

      std::vector<int32_t> x(r.n);
      unpack_residue(x.data(), value.data(), r.p, r.n);
      balance_digits(x.data(), r.p, r.n);

      std::vector<uint32_t> image(checkpoint_words(r.p), 0xdeadbeef);
      uint64_t total = (123456789ull << 15) + 32767, base = 77ull << 15;
      store_test_state(image.data(), x.data(), r.p, r.n, 40000, 1234, total, base, 30001);
      for (size_t k = 0; k < w; k++) ASSERT_EQ(image[k], value[k]) << r.p << " word " << k;
      EXPECT_EQ(image[w + CK_NEXT_ITERATION], 40001u);
      EXPECT_EQ(image[w + CK_OFFSET], 1234u);
      EXPECT_EQ(image[w + CK_TOTAL_TIME], 123456789u);
      EXPECT_EQ(image[w + CK_BASE_TIME], 77u);
      EXPECT_EQ(image[w + CK_BASE_ITERATION], 30001u);
      // Exponent, length and the words the file writer owns are not ours.
      EXPECT_EQ(image[w + CK_EXPONENT], 0xdeadbeefu);
      EXPECT_EQ(image[w + CK_FFT_LENGTH], 0xdeadbeefu);
      EXPECT_EQ(image[w + CK_CRC], 0xdeadbeefu);
    }
  }
}

TEST_F(DriverStateStore, IllegalResidues) {
  const int p = 86243, n = 4096;
  use_length(p, n);
  std::vector<int32_t> x(n, 0);
  EXPECT_EQ(residue_is_illegal(0, x.data(), p, n, 0), 1);
  // The value 2 itself, unshifted and shifted.
  x[0] = 2;
  EXPECT_EQ(residue_is_illegal(find_res64(x.data(), p, n, 0), x.data(), p, n, 0), 1);
  x[0] = 0;
  int digit, place;
  bit_position(p, n, 1001, &digit, &place);  // 2 = 2^1 carried with shift 1000
  x[digit] = 1 << place;
  EXPECT_EQ(residue_is_illegal(find_res64(x.data(), p, n, 1000), x.data(), p, n, 1000), 1);
  EXPECT_EQ(residue_is_illegal(3, x.data(), p, n, 1000), 0);
  EXPECT_EQ(residue_is_illegal(0xfffffffffffffffeull, x.data(), p, n, 1000), 0);
}

}  // namespace

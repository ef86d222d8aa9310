// The transform tables against the digit representation they encode:
// widths from ceil(j*p/n), weights 2^(B_j/n) with B_j = (-c*j) mod n.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "engine/engine.h"
#include "kernels/launch.h"
#include "tests/unit/engine_core_helpers.h"

namespace {

// Host copies of the tables, so the checks can run after the device buffers are gone. ittp holds
// pairs of forward and inverse weight; s holds pairs of big-digit bits and halve flags, one pair
// for each 32 digits.
struct tables {
  std::vector<double> ittp, ttp1_base, ct;
  std::vector<uint32_t> s, bits;
  long long ttp1_offset;
};

// Copies everything to the host before it releases the buffers, so calls can follow one another.
// ittp has 32 column pairs (64 doubles), then one pair per group of 32 digits (n / 16 doubles).
// The block-start levels n/64 to n/1024 together stay below n / 32.
tables build_tables(int p, int n) {
  use_quick_fft_plans();
  alloc_gpu_mem(n);
  init_device_tables(p, n);
  tables t;
  t.ittp = device_read(g_ittp, 64 + n / 16);
  t.ttp1_base = device_read(g_ttp1_base, n / 32);
  t.ct = device_read(g_ct, n / 4);
  t.s = device_read(g_s, n / 16);
  t.bits.assign(big_bits, big_bits + n / 32);
  // Counted in doubles, and taken while both pointers still refer to a live buffer.
  t.ttp1_offset = g_ttp1 - g_ttp1_base;
  std::free(big_bits);
  big_bits = nullptr;
  free_gpu_mem(1);
  return t;
}

// A C++ remainder keeps the sign of the dividend, so n is added to land in 0..n-1. For p = 9689, n
// = 1024, c is 473 and j = 1 gives -473, then 551.
long long weight_exponent(int p, int n, long long j) {
  const long long c = p % n;
  return ((-c * j) % n + n) % n;
}

struct table_case {
  int p, n;
};

class TablesTest : public ::testing::TestWithParam<table_case> {};

// Big digits, halve flags, weights and inverse weights of every digit.
TEST_P(TablesTest, DigitsMatchTheirWidthsAndWeights) {
  const int p = GetParam().p, n = GetParam().n;
  const int qn = p / n, c = p % n;
  const tables t = build_tables(p, n);

  long long big_count = 0, width_sum = 0;
  for (long long j = 0; j < n; ++j) {
    const int G = (int)(j / 32), k = (int)(j % 32);
    const int big = (t.bits[G] >> k) & 1;
    const long long B = weight_exponent(p, n, j);
    // With c = 473 and n = 1024, digits 0, 1, 2 have exponents 0, 551, 78: big, small, big, so
    // widths 10, 9, 10.
    ASSERT_EQ(big, B < c ? 1 : 0) << "digit " << j;
    ASSERT_EQ(qn + big, digit_width(p, n, j)) << "digit " << j;
    ASSERT_EQ(t.s[2 * G], t.bits[G]);
    big_count += big;
    width_sum += qn + big;

    const int halve = (t.s[2 * G + 1] >> k) & 1;
    const long long column = weight_exponent(p, n, k);
    const long long group = ((-32LL * c * G) % n + n) % n;
    // Column and group exponents add up; a sum of n or more makes the product twice too large,
    // which the flag corrects. For p = 9689, digit 41 has 863 + 224 = 1087, so it is halved and
    // its exponent is 63.
    ASSERT_EQ(halve, column + group >= n ? 1 : 0) << "digit " << j;
    const double fwd = t.ittp[64 + 2 * G] * (t.ittp[2 * k] * (halve ? 0.5 : 1.0));
    const double inv = t.ittp[65 + 2 * G] * (t.ittp[2 * k + 1] * (halve ? 2.0 : 1.0));
    const long double a = exp2l((long double)B / n);
    ASSERT_NEAR(fwd / a, 1.0L, 1e-15) << "digit " << j;
    const long double sign = (j & 1) ? -1.0L : 1.0L;
    // The inverse weight also carries the factor 2 / n and a minus sign on odd digits; both are
    // taken out here.
    ASSERT_NEAR(inv * a * n / 2 * sign, 1.0L, 1e-15) << "digit " << j;
  }
  EXPECT_EQ(big_count, c);
  EXPECT_EQ(width_sum, p);

  // Digit 0: big, weight exactly 1; digit n - 1 has exponent c and is small.
  EXPECT_EQ(t.ittp[0], 1.0);
  EXPECT_EQ(t.ittp[1], 2.0 / n);
  EXPECT_EQ(t.ittp[64], 1.0);
  EXPECT_EQ(t.ittp[65], 1.0);
  EXPECT_EQ(t.ttp1_base[0], -1.0);
  EXPECT_EQ(weight_exponent(p, n, n - 1), c);
  EXPECT_EQ((t.bits[(n - 1) / 32] >> 31) & 1, 0u);
}

// Each level of block-start weights, and where g_ttp1 points.
TEST_P(TablesTest, BlockStartWeightsByLevel) {
  const int p = GetParam().p, n = GetParam().n;
  const tables t = build_tables(p, n);
  long long start = 0;
  for (int stride = 64; stride <= 1024 && n / stride > 0; stride *= 2) {
    for (long long i = 0; i < n / stride; ++i) {
      const long long j = stride * i;
      // j is a multiple of 32, so its column weight is 1 and the group weight alone is the full
      // weight.
      const double w = t.ittp[64 + 2 * (j / 32)];
      const bool big = (t.bits[j / 32] & 1) != 0;
      ASSERT_EQ(t.ttp1_base[start + i], big ? -w : w) << "stride " << stride << " entry " << i;
    }
    if (stride == (1 << carry_block_log2(n))) {
      EXPECT_EQ(t.ttp1_offset, start);
    }
    // Levels lie back to back: for n = 1024 they start at 0, 16, 24, 28 and 30.
    start += n / stride;
  }
}

TEST_P(TablesTest, Twiddles) {
  const int p = GetParam().p, n = GetParam().n;
  const tables t = build_tables(p, n);
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int i = 1; i < n / 4; ++i)
    ASSERT_NEAR(t.ct[i], 0.5L * cosl(2 * pi * i / n), 2.5e-16) << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(Lengths, TablesTest,
                         ::testing::Values(table_case{9689, 1024}, table_case{86243, 4096},
                                           table_case{216091, 10240}, table_case{280001, 14336},
                                           table_case{1000003, 49152},
                                           table_case{2000003, 98304}),
                         [](const ::testing::TestParamInfo<table_case>& i) {
                           return "p" + std::to_string(i.param.p) + "_n" +
                                  std::to_string(i.param.n);
                         });

TEST(Tables, SmallestLengthAndMemoryTestPair) {
  EXPECT_EQ(build_tables(9689, 1024).ttp1_offset, 16);
  const tables t = build_tables(60000091, 3276800);
  EXPECT_EQ(60000091 / 3276800, 18);
  EXPECT_EQ(60000091 % 3276800, 1017691);
  // 51200 + 25600 + 12800 + 6400 entries come before the level of stride 1024.
  EXPECT_EQ(t.ttp1_offset, 96000);
  long long bigs = 0;
  for (uint32_t w : t.bits) bigs += __builtin_popcount(w);
  EXPECT_EQ(bigs, 1017691);
}

}  // namespace

// The self-test's known residues, checked against the GMP reference where
// the reference is quick enough, and the table's shape everywhere.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/ll_reference.h"
#include "testrun/testrun.h"

namespace {

bool is_prime_by_division(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; uint64_t(d) * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(SelfTestTable, TwoAscendingSetsOfDistinctPrimes) {
  std::set<int32_t> exponents;
  std::set<uint64_t> residues;
  for (int i = 0; i < SELF_TEST_ROWS; ++i) {
    const auto& row = self_test_table[i];
    EXPECT_TRUE(is_prime_by_division(uint32_t(row.exponent))) << "row " << i;
    if (i != 0 && i != SELF_TEST_SHORT_ROWS) {
      EXPECT_LT(self_test_table[i - 1].exponent, row.exponent) << "row " << i;
    }
    exponents.insert(row.exponent);
    residues.insert(row.residue);
  }
  EXPECT_EQ(exponents.size(), size_t(SELF_TEST_ROWS));
  EXPECT_EQ(residues.size(), size_t(SELF_TEST_ROWS));
  EXPECT_EQ(self_test_table[0].exponent, 86243);
  EXPECT_EQ(self_test_table[SELF_TEST_SHORT_ROWS - 1].exponent, 57885161);
  EXPECT_EQ(self_test_table[SELF_TEST_SHORT_ROWS].exponent, 22133);
  EXPECT_EQ(self_test_table[SELF_TEST_ROWS - 1].exponent, 149447533);
  EXPECT_EQ(self_test_table[SELF_TEST_ROWS - 1].residue, 0x24702427a0f5d673ull);
}

// The reference takes about 6 s for 10,000 steps at p = 216,091 and grows
// faster than p: the rows below this bound keep each case to seconds.
constexpr int32_t kReferenceBound = 220000;

std::vector<int> quick_rows() {
  std::vector<int> rows;
  for (int i = 0; i < SELF_TEST_ROWS; ++i)
    if (self_test_table[i].exponent < kReferenceBound) rows.push_back(i);
  return rows;
}

struct SelfTestKnownResidue : testing::TestWithParam<int> {};

TEST_P(SelfTestKnownResidue, MatchesTheReference) {
  const auto& row = self_test_table[GetParam()];
  EXPECT_EQ(ref_ll_res64(uint32_t(row.exponent), SELF_TEST_ITERATIONS), row.residue)
      << "M" << row.exponent;
}

INSTANTIATE_TEST_SUITE_P(QuickRows, SelfTestKnownResidue, testing::ValuesIn(quick_rows()),
                         [](const testing::TestParamInfo<int>& info) {
                           return "M" + std::to_string(self_test_table[info.param].exponent);
                         });

}  // namespace

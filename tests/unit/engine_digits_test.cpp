// Digit conversions and the 64-bit residue, against values formed with GMP
// from the digit-width rule (digit j starts at bit ceil(j*p/n)).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine_digits_helpers.h"

namespace {
using namespace digits_ref;

// Standard digits cut straight out of the bit string, bit by bit.
std::vector<int32_t> standard_digits(const layout& l, const mpz& v) {
  // v must lie in 0 to 2^p - 1: to_words has room for p bits only, and the export drops a sign.
  std::vector<uint32_t> w = to_words(v, l.p);
  std::vector<int32_t> x(l.n);
  for (int j = 0; j < l.n; ++j) {
    int32_t d = 0;
    // Bits are taken from the top of the digit down, so each shift makes room for the next lower
    // one.
    for (int k = l.width(j) - 1; k >= 0; --k) {
      int64_t b = l.start[j] + k;
      d = (d << 1) | (int32_t)((w[b / 32] >> (b % 32)) & 1);
    }
    x[j] = d;
  }
  return x;
}

// A digit of width w is drawn from -2^(w-1) to 2^(w-1) - 1, for w = 8 from -128 to 127. Digits
// picked by zero_share keep the 0 the vector starts with.
std::vector<int32_t> random_balanced(std::mt19937_64& rng, const layout& l, double zero_share) {
  std::vector<int32_t> x(l.n);
  std::uniform_real_distribution<double> u(0, 1);
  for (int j = 0; j < l.n; ++j) {
    if (u(rng) < zero_share) continue;
    int w = l.width(j);
    x[j] = (int32_t)(rng() & ((1u << w) - 1)) - (1 << (w - 1));
  }
  return x;
}

struct case_pn {
  int p, n;
};
// Smallest and largest widths, both carry-block regimes, a large length.
const case_pn cases[] = {{7507, 1024},     {9941, 1024},      {86243, 4096},      {86243, 10240},
                         {1257787, 65536}, {2976221, 163840}, {20996011, 1179648}, {74207281, 4194304}};

// Takes one residue through unpack, balance, normalize and pack. Each stage is checked against GMP
// or the bit string, so a failure points at the conversion that caused it.
TEST(EngineDigits, RoundTripThroughBalancedDigits) {
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    // make_layout points big_bits into l.bits, so l must stay alive while the engine functions
    // below read the table.
    layout l = make_layout(c.p, c.n);
    int words = (c.p + 31) / 32;
    for (int round = 0; round < (c.n > 100000 ? 1 : 4); ++round) {
      std::vector<uint32_t> packed = random_residue(rng, c.p);
      // Round 1 uses 2^p - 2, the greatest residue: all p bits set except bit 0. Lengths above
      // 100000 run round 0 only and do not reach it.
      if (round == 1) packed.assign(words, 0xffffffffu), packed[words - 1] = (1u << (c.p % 32)) - 1, packed[0] = ~1u;
      packed.push_back(0xdeadbeefu);  // the image header follows the words
      mpz v;
      from_words(v, std::vector<uint32_t>(packed.begin(), packed.end() - 1));

      std::vector<int32_t> x(c.n);
      unpack_residue(x.data(), packed.data(), c.p, c.n);
      ASSERT_EQ(x, standard_digits(l, v));

      balance_digits(x.data(), c.p, c.n);
      for (int j = 1; j < c.n; ++j) {
        int half = 1 << (l.width(j) - 1);
        ASSERT_TRUE(x[j] >= -half && x[j] < half) << "digit " << j << " = " << x[j];
      }
      // The carry out of the top digit is added to digit 0 after that digit was balanced, so its
      // upper bound is inclusive. At width 8 it may be 128, where the other digits stop at 127.
      ASSERT_LE(x[0], 1 << (l.width(0) - 1));
      mpz bal, m;
      digits_value(bal, l, x);
      mersenne(m, c.p);
      // Only congruence holds here: the wrapped carry replaces 2^p by 1, and the balanced value
      // may be negative.
      ASSERT_TRUE(mpz_congruent_p(bal.v, v.v, m.v));

      normalize_digits(x.data(), c.p, c.n);
      ASSERT_EQ(x, standard_digits(l, v));

      // One word more than needed, filled with a pattern, shows whether the packing stays within
      // its words.
      std::vector<uint32_t> back(words + 1, 0x5a5a5a5au);
      pack_digits(x.data(), back.data(), c.p, c.n);
      EXPECT_EQ(back[words], 0x5a5a5a5au) << "wrote past the last word";
      back.pop_back();
      packed.pop_back();
      EXPECT_EQ(back, packed);
    }
  }
}

TEST(EngineDigits, NormalizeGivesTheResidueOfAnyBalancedDigits) {
  std::mt19937_64 rng(12);
  for (const auto& c : cases) {
    if (c.n > 100000) continue;
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    layout l = make_layout(c.p, c.n);
    // Mostly zero digits make borrows travel far: a borrow turns each zero it meets into the
    // digit's maximum and goes on.
    for (double zeros : {0.0, 0.9, 0.999}) {
      std::vector<int32_t> x = random_balanced(rng, l, zeros);
      mpz v, m, r;
      digits_value(v, l, x);
      mersenne(m, c.p);
      // mpz_mod gives a result from 0 to 2^p - 2 even for a negative v, which is the form
      // normalize_digits has to reach.
      mpz_mod(r.v, v.v, m.v);
      normalize_digits(x.data(), c.p, c.n);
      EXPECT_EQ(x, standard_digits(l, r));
    }
  }
}

TEST(EngineDigits, Res64MatchesReferenceOnRandomDigitsAndOffsets) {
  std::mt19937_64 rng(13);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    layout l = make_layout(c.p, c.n);
    for (double zeros : {0.0, 0.5, 0.99}) {
      std::vector<int32_t> x = random_balanced(rng, l, zeros);
      // Carry-kernel output: digit 0 one above its range, second digits of
      // carry blocks pushed out by a carry.
      x[0] = (1 << (l.width(0) - 1));
      // Adds -3 to 3 to digits 1, 129, 257 and so on, which can leave the balanced range.
      for (int j = 1; j < c.n; j += 128) x[j] += (int32_t)(rng() % 7) - 3;
      mpz v;
      digits_value(v, l, x);
      // The edges: p - 1 and p - 2 make the 64-bit window wrap to bit 0 almost at once, the others
      // start on a digit boundary or one bit before it.
      std::vector<int> offsets = {0, 1, c.p - 1, c.p - 2, (int)l.start[1], (int)l.start[c.n - 1],
                                  (int)l.start[c.n - 1] - 1};
      for (int k = 0; k < 12; ++k) offsets.push_back((int)(rng() % (uint64_t)c.p));
      for (int off : offsets) {
        uint64_t want = unshifted_res64(v, c.p, off);
        ASSERT_EQ(find_res64(x.data(), c.p, c.n, off), want) << "offset " << off;
        ASSERT_EQ(find_res64_full(x.data(), c.p, c.n, off), want) << "offset " << off;
      }
    }
  }
}

TEST(EngineDigits, Res64OfSparseAndSpecialValues) {
  layout l = make_layout(86243, 4096);
  const int p = l.p, n = l.n;
  std::vector<int32_t> x(n, 0);

  // All digits 0.
  EXPECT_EQ(find_res64(x.data(), p, n, 0), 0u);
  EXPECT_EQ(find_res64(x.data(), p, n, 1234), 0u);
  std::vector<int32_t> z = x;
  normalize_digits(z.data(), p, n);
  EXPECT_EQ(z, x);
  // The filler 7 makes a word that pack_digits leaves unwritten show up in the comparison.
  std::vector<uint32_t> packed((p + 31) / 32, 7);
  pack_digits(z.data(), packed.data(), p, n);
  EXPECT_EQ(packed, std::vector<uint32_t>((p + 31) / 32, 0));

  // The balanced value -1 is 2^p - 2.
  x[0] = -1;
  EXPECT_EQ(find_res64(x.data(), p, n, 0), 0xFFFFFFFFFFFFFFFEull);
  std::vector<int32_t> y = x;
  normalize_digits(y.data(), p, n);
  // Adding 2^p - 1 to -1 gives all p bits set but the lowest, so digit 0 ends one below its
  // maximum.
  EXPECT_EQ(y[0], (1 << l.width(0)) - 2);
  for (int j = 1; j < n; ++j) ASSERT_EQ(y[j], (1 << l.width(j)) - 1) << j;

  // Only the digit that holds the shift set, negative: its own sign decides.
  for (int off : {0, 100, 5000, p - 1}) {
    int h, d;
    bit_position(p, n, off, &h, &d);
    std::vector<int32_t> s(n, 0);
    s[h] = -3;
    mpz v;
    digits_value(v, l, s);
    EXPECT_EQ(find_res64(s.data(), p, n, off), unshifted_res64(v, p, off)) << off;
    // Digit h starts d bits below the shift, so 5 << d stands for 5 * 2^off, and removing the
    // shift leaves 5 even if the value passes 2^p.
    s[h] = 5 << d;
    digits_value(v, l, s);
    EXPECT_EQ(find_res64(s.data(), p, n, off), 5u) << off;
  }
}

TEST(EngineDigits, BalanceCarriesOutOfTheTopIntoDigitZero) {
  layout l = make_layout(9941, 1024);
  std::vector<int32_t> x(l.n, 0);
  // The last digit is 9 bits wide, so 511 becomes 511 - 512 = -1 with a carry of 1. That carry has
  // weight 2^p, which is 1 modulo 2^p - 1, and so turns 5 into 6.
  x[l.n - 1] = (1 << l.width(l.n - 1)) - 1;  // the top digit at its maximum
  x[0] = 5;
  balance_digits(x.data(), l.p, l.n);
  EXPECT_EQ(x[l.n - 1], -1);
  EXPECT_EQ(x[0], 6);
}

TEST(EngineDigits, BitPositionIsExactAndMatchesTheDoubleFormBelowItsLimit) {
  std::mt19937_64 rng(14);
  const case_pn big[] = {{7507, 1024}, {74207281, 4194304}, {199999991, 11534336},
                         {1000000007, 67108864}, {2147483647, 67108864}};
  for (const auto& c : big) {
    for (int k = 0; k < 20000; ++k) {
      // The first four rounds take the ends of the range, 0, 1, p - 1 and p - 2; the rest are
      // random.
      int m = k < 4 ? (k < 2 ? k : c.p - 1 - (k - 2)) : (int)(rng() % (uint64_t)c.p);
      int digit, place;
      bit_position(c.p, c.n, m, &digit, &place);
      int64_t first = ceil_div((int64_t)digit * c.p, c.n);
      int64_t next = ceil_div((int64_t)(digit + 1) * c.p, c.n);
      ASSERT_TRUE(digit >= 0 && digit < c.n && first <= m && m < next) << c.p << " m=" << m;
      ASSERT_EQ(place, m - first);
      // The double form is compared only where p * n is well inside the 53 bits a double holds
      // exactly. The first three pairs qualify; the two with n = 67108864 do not.
      if ((double)c.p * c.n < 4e15) {
        int dd = (int)std::floor(((double)c.n / c.p) * m);
        ASSERT_EQ(digit, dd);
        ASSERT_EQ(place, m - (int)std::ceil(((double)c.p / c.n) * dd));
      }
    }
  }
}

}  // namespace

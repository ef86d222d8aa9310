// Digit conversions and the 64-bit residue, against values formed with GMP
// from the digit-width rule (digit j starts at bit ceil(j*p/n)).
#include <gmp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/engine.h"

namespace {

struct layout {
  int p, n;
  std::vector<int64_t> start;  // n + 1 entries, start[n] = p
  std::vector<uint32_t> bits;  // the big-digit table the engine reads
  int width(int j) const { return (int)(start[j + 1] - start[j]); }
};

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

layout make_layout(int p, int n) {
  layout l{p, n, std::vector<int64_t>(n + 1), std::vector<uint32_t>(n / 32 + 1, 0)};
  for (int j = 0; j <= n; ++j) l.start[j] = ceil_div((int64_t)j * p, n);
  int qn = p / n;
  for (int j = 0; j < n; ++j)
    if (l.width(j) == qn + 1) l.bits[j / 32] |= 1u << (j % 32);
  big_bits = l.bits.data();
  return l;
}

struct mpz {
  mpz_t v;
  mpz() { mpz_init(v); }
  ~mpz() { mpz_clear(v); }
  mpz(const mpz&) = delete;
  mpz& operator=(const mpz&) = delete;
};

void mersenne(mpz& m, int p) {
  mpz_set_ui(m.v, 1);
  mpz_mul_2exp(m.v, m.v, p);
  mpz_sub_ui(m.v, m.v, 1);
}

void from_words(mpz& out, const std::vector<uint32_t>& w) {
  mpz_import(out.v, w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
}

std::vector<uint32_t> to_words(const mpz& v, int p) {
  std::vector<uint32_t> w((p + 31) / 32, 0);
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, v.v);
  return w;
}

// The value of digits x as an integer: positive and negative digits are
// laid into two non-overlapping bit strings, so this is linear in p.
void digits_value(mpz& out, const layout& l, const std::vector<int32_t>& x) {
  std::vector<uint32_t> pos((l.p + 160) / 32, 0), neg((l.p + 160) / 32, 0);
  for (int j = 0; j < l.n; ++j) {
    std::vector<uint32_t>& dst = x[j] < 0 ? neg : pos;
    uint64_t mag = x[j] < 0 ? (uint64_t)(-(int64_t)x[j]) : (uint64_t)x[j];
    int64_t b = l.start[j];
    // A magnitude may exceed its width by a little: add, don't overwrite.
    uint64_t lo = mag << (b % 32);  // magnitudes stay below 2^32
    size_t k = (size_t)(b / 32);
    uint64_t carry = 0;
    uint64_t parts[2] = {lo & 0xffffffffu, lo >> 32};
    for (int i = 0; i < 2 || carry; ++i) {
      uint64_t s = (uint64_t)dst[k + i] + (i < 2 ? parts[i] : 0) + carry;
      dst[k + i] = (uint32_t)s;
      carry = s >> 32;
    }
  }
  mpz a, b;
  from_words(a, pos);
  from_words(b, neg);
  mpz_sub(out.v, a.v, b.v);
}

// Low 64 bits of (v * 2^-offset) mod 2^p - 1: v reduced, then rotated
// right by offset bits within its p bits.
uint64_t unshifted_res64(const mpz& v, int p, int offset) {
  mpz m, r;
  mersenne(m, p);
  mpz_mod(r.v, v.v, m.v);
  std::vector<uint32_t> w = to_words(r, p);
  uint64_t out = 0;
  for (int k = 0; k < 64; ++k) {
    int64_t b = ((int64_t)offset + k) % p;
    out |= (uint64_t)((w[b / 32] >> (b % 32)) & 1) << k;
  }
  return out;
}

std::vector<uint32_t> random_residue(std::mt19937_64& rng, int p) {
  int words = (p + 31) / 32;
  std::vector<uint32_t> w(words);
  for (auto& v : w) v = (uint32_t)rng();
  w[words - 1] &= (1u << (p % 32)) - 1;
  w[0] &= ~1u;  // never all ones, so below 2^p - 1
  return w;
}

// Standard digits cut straight out of the bit string, bit by bit.
std::vector<int32_t> standard_digits(const layout& l, const mpz& v) {
  std::vector<uint32_t> w = to_words(v, l.p);
  std::vector<int32_t> x(l.n);
  for (int j = 0; j < l.n; ++j) {
    int32_t d = 0;
    for (int k = l.width(j) - 1; k >= 0; --k) {
      int64_t b = l.start[j] + k;
      d = (d << 1) | (int32_t)((w[b / 32] >> (b % 32)) & 1);
    }
    x[j] = d;
  }
  return x;
}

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

TEST(EngineDigits, RoundTripThroughBalancedDigits) {
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " n=" << c.n);
    layout l = make_layout(c.p, c.n);
    int words = (c.p + 31) / 32;
    for (int round = 0; round < (c.n > 100000 ? 1 : 4); ++round) {
      std::vector<uint32_t> packed = random_residue(rng, c.p);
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
      ASSERT_LE(x[0], 1 << (l.width(0) - 1));
      mpz bal, m;
      digits_value(bal, l, x);
      mersenne(m, c.p);
      ASSERT_TRUE(mpz_congruent_p(bal.v, v.v, m.v));

      normalize_digits(x.data(), c.p, c.n);
      ASSERT_EQ(x, standard_digits(l, v));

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
    for (double zeros : {0.0, 0.9, 0.999}) {
      std::vector<int32_t> x = random_balanced(rng, l, zeros);
      mpz v, m, r;
      digits_value(v, l, x);
      mersenne(m, c.p);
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
      for (int j = 1; j < c.n; j += 128) x[j] += (int32_t)(rng() % 7) - 3;
      mpz v;
      digits_value(v, l, x);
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
  std::vector<uint32_t> packed((p + 31) / 32, 7);
  pack_digits(z.data(), packed.data(), p, n);
  EXPECT_EQ(packed, std::vector<uint32_t>((p + 31) / 32, 0));

  // The balanced value -1 is 2^p - 2.
  x[0] = -1;
  EXPECT_EQ(find_res64(x.data(), p, n, 0), 0xFFFFFFFFFFFFFFFEull);
  std::vector<int32_t> y = x;
  normalize_digits(y.data(), p, n);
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
    s[h] = 5 << d;
    digits_value(v, l, s);
    EXPECT_EQ(find_res64(s.data(), p, n, off), 5u) << off;
  }
}

TEST(EngineDigits, BalanceCarriesOutOfTheTopIntoDigitZero) {
  layout l = make_layout(9941, 1024);
  std::vector<int32_t> x(l.n, 0);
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
      int m = k < 4 ? (k < 2 ? k : c.p - 1 - (k - 2)) : (int)(rng() % (uint64_t)c.p);
      int digit, place;
      bit_position(c.p, c.n, m, &digit, &place);
      int64_t first = ceil_div((int64_t)digit * c.p, c.n);
      int64_t next = ceil_div((int64_t)(digit + 1) * c.p, c.n);
      ASSERT_TRUE(digit >= 0 && digit < c.n && first <= m && m < next) << c.p << " m=" << m;
      ASSERT_EQ(place, m - first);
      if ((double)c.p * c.n < 4e15) {
        int dd = (int)std::floor(((double)c.n / c.p) * m);
        ASSERT_EQ(digit, dd);
        ASSERT_EQ(place, m - (int)std::ceil(((double)c.p / c.n) * dd));
      }
    }
  }
}

}  // namespace

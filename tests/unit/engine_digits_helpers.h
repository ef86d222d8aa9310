// Helpers of the engine-host tests: an independent view of the digit
// layout (digit j starts at bit ceil(j*p/n), values formed with GMP), and a
// working directory of a test's own.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "support/run_program.h"

namespace digits_ref {

struct layout {
  int p, n;
  std::vector<int64_t> start;  // n + 1 entries, start[n] = p
  std::vector<uint32_t> bits;  // the big-digit table the engine reads
  int width(int j) const { return (int)(start[j + 1] - start[j]); }
};

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// With install set, the layout's table becomes the engine's big_bits.
inline layout make_layout(int p, int n, bool install = true) {
  layout l{p, n, std::vector<int64_t>(n + 1), std::vector<uint32_t>(n / 32 + 1, 0)};
  for (int j = 0; j <= n; ++j) l.start[j] = ceil_div((int64_t)j * p, n);
  int qn = p / n;
  for (int j = 0; j < n; ++j)
    if (l.width(j) == qn + 1) l.bits[j / 32] |= 1u << (j % 32);
  if (install) big_bits = l.bits.data();
  return l;
}

struct mpz {
  mpz_t v;
  mpz() { mpz_init(v); }
  ~mpz() { mpz_clear(v); }
  mpz(const mpz&) = delete;
  mpz& operator=(const mpz&) = delete;
};

inline void mersenne(mpz& m, int p) {
  mpz_set_ui(m.v, 1);
  mpz_mul_2exp(m.v, m.v, p);
  mpz_sub_ui(m.v, m.v, 1);
}

inline void from_words(mpz& out, const std::vector<uint32_t>& w) {
  mpz_import(out.v, w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
}

inline std::vector<uint32_t> to_words(const mpz& v, int p) {
  std::vector<uint32_t> w((p + 31) / 32, 0);
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, v.v);
  return w;
}

// The value of digits x as an integer: positive and negative digits are
// laid into two non-overlapping bit strings, so this is linear in p.
inline void digits_value(mpz& out, const layout& l, const std::vector<int32_t>& x) {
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
inline uint64_t unshifted_res64(const mpz& v, int p, int offset) {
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

// A random residue below 2^p - 1 as packed words.
inline std::vector<uint32_t> random_residue(std::mt19937_64& rng, int p) {
  int words = (p + 31) / 32;
  std::vector<uint32_t> w(words);
  for (auto& v : w) v = (uint32_t)rng();
  w[words - 1] &= (1u << (p % 32)) - 1;
  w[0] &= ~1u;  // never all ones, so below 2^p - 1
  return w;
}

// The per-device table files are looked up in the working directory: a
// test that builds the FFT table runs in a fresh one.
struct scoped_work_dir {
  temp_dir dir;
  char old[4096];
  scoped_work_dir() {
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
  }
  ~scoped_work_dir() { EXPECT_EQ(chdir(old), 0); }
  scoped_work_dir(const scoped_work_dir&) = delete;
  scoped_work_dir& operator=(const scoped_work_dir&) = delete;
};

}  // namespace digits_ref

/*
 * Computes Lucas-Lehmer residues with GMP's exact integers. The public functions set up the
 * modulus, bring a value in as the start value 4 or as 32-bit words, step, shift or add to it, and
 * hand back words, the low 64 bits or a verdict. Apart from the sum with the modulus, values are
 * kept fully reduced, so equal residues give equal words. For p = 5 the sequence modulo 31 runs 4,
 * 14, 8, 0.
 */
#include "support/ll_reference.h"

#include <gmp.h>

#include <cstdio>

namespace {

struct mersenne {
  mpz_t m, t;
  uint32_t p;
  explicit mersenne(uint32_t p_) : p(p_) {
    mpz_init(m);
    mpz_init(t);
    mpz_ui_pow_ui(m, 2, p);
    mpz_sub_ui(m, m, 1);
  }
  ~mersenne() {
    mpz_clear(m);
    mpz_clear(t);
  }
  // x mod 2^p - 1 without division: fold the high part onto the low part.
  void reduce(mpz_t x) {
    // Since 2^p is 1 modulo m, x = high * 2^p + low is congruent to high + low. With p = 5, 196 =
    // 6 * 32 + 4 folds to 10. The sum can again exceed p bits, hence the loop.
    while (mpz_sizeinbase(x, 2) > p) {
      mpz_tdiv_q_2exp(t, x, p);
      mpz_tdiv_r_2exp(x, x, p);
      mpz_add(x, x, t);
    }
    // The modulus itself has just p bits, so the loop leaves it alone; without this line zero
    // would have two forms.
    if (mpz_cmp(x, m) == 0) mpz_set_ui(x, 0);
  }
  void step(mpz_t x) {
    mpz_mul(x, x, x);
    reduce(x);
    // Adding m first keeps 0 and 1 from going negative: for p = 5, 1 becomes 1 + 31 - 2 = 30.
    if (mpz_cmp_ui(x, 2) >= 0)
      mpz_sub_ui(x, x, 2);
    else
      mpz_add(x, x, m), mpz_sub_ui(x, x, 2);
  }
};

std::vector<uint32_t> to_words(uint32_t p, const mpz_t x) {
  // mpz_export writes only the words x needs, and none for zero, so the rest must be zero
  // beforehand. x must be reduced to fit.
  std::vector<uint32_t> w((p + 31) / 32, 0);
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, x);
  return w;
}

void from_words(mpz_t x, const std::vector<uint32_t>& w) {
  mpz_import(x, w.size(), -1, sizeof(uint32_t), 0, 0, w.data());
}

uint64_t low64(const mpz_t x) {
  mpz_t t;
  mpz_init(t);
  mpz_tdiv_r_2exp(t, x, 64);
  uint64_t r = 0;
  size_t count = 0;
  uint32_t w[2] = {0, 0};
  mpz_export(w, &count, -1, sizeof(uint32_t), 0, 0, t);
  r = (uint64_t(w[1]) << 32) | w[0];
  mpz_clear(t);
  return r;
}

}  // namespace

std::vector<uint32_t> ref_ll_words(uint32_t p, uint64_t k) {
  mersenne M(p);
  mpz_t x;
  mpz_init_set_ui(x, 4);
  for (uint64_t i = 0; i < k; ++i) M.step(x);
  auto w = to_words(p, x);
  mpz_clear(x);
  return w;
}

uint64_t ref_ll_res64(uint32_t p, uint64_t k) {
  mersenne M(p);
  mpz_t x;
  mpz_init_set_ui(x, 4);
  for (uint64_t i = 0; i < k; ++i) M.step(x);
  uint64_t r = low64(x);
  mpz_clear(x);
  return r;
}

uint64_t ref_ll_continue_res64(uint32_t p, const std::vector<uint32_t>& words, uint64_t k) {
  mersenne M(p);
  mpz_t x;
  mpz_init(x);
  from_words(x, words);
  M.reduce(x);
  for (uint64_t i = 0; i < k; ++i) M.step(x);
  uint64_t r = low64(x);
  mpz_clear(x);
  return r;
}

bool ref_is_mersenne_prime(uint32_t p) {
  mersenne M(p);
  mpz_t x;
  mpz_init_set_ui(x, 4);
  // Runs p - 2 steps; written as a sum so that a small p cannot wrap below zero.
  for (uint32_t i = 0; i + 2 < p; ++i) M.step(x);
  bool zero = mpz_sgn(x) == 0;
  mpz_clear(x);
  return zero;
}

std::vector<uint32_t> ref_rotate_words(uint32_t p, const std::vector<uint32_t>& words,
                                       uint32_t shift) {
  mersenne M(p);
  mpz_t x;
  mpz_init(x);
  from_words(x, words);
  // Doubling modulo 2^p - 1 rotates the p bits: for p = 5, 20 (10100) shifted by 1 is 40, which
  // folds to 9 (01001).
  mpz_mul_2exp(x, x, shift % p);
  M.reduce(x);
  auto w = to_words(p, x);
  mpz_clear(x);
  return w;
}

std::vector<uint32_t> ref_add_modulus_words(uint32_t p, const std::vector<uint32_t>& words) {
  mersenne M(p);
  mpz_t x;
  mpz_init(x);
  from_words(x, words);
  mpz_add(x, x, M.m);
  // The extra word takes a carry out of the top. It is dropped again when unused, while leading
  // zero words of the input's length stay.
  std::vector<uint32_t> w(words.size() + 1, 0);
  size_t count = 0;
  mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, x);
  w.resize(count > words.size() ? count : words.size());
  mpz_clear(x);
  return w;
}

std::string ref_composite_line_start(uint32_t p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "M( %u )C, 0x%016llx,", p,
                static_cast<unsigned long long>(ref_ll_res64(p, p - 2)));
  return buf;
}

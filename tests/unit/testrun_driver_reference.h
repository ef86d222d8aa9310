// Low 64 bits of every Lucas-Lehmer value of an exponent, from one GMP pass,
// for tests that check many residues of the same exponent.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <map>
#include <vector>

// s_0 .. s_last (at least), cached per exponent.
inline const std::vector<uint64_t>& reference_residues(uint32_t p, uint32_t last) {
  static std::map<uint32_t, std::vector<uint64_t>> cache;
  std::vector<uint64_t>& r = cache[p];
  if (r.size() > last) return r;
  mpz_t x, m, high, low;
  mpz_inits(x, m, high, low, nullptr);
  mpz_ui_pow_ui(m, 2, p);
  mpz_sub_ui(m, m, 1);
  mpz_set_ui(x, 4);
  r.assign(1, 4);
  for (uint32_t k = 1; k <= last; k++) {
    mpz_mul(x, x, x);
    // 2^p = 1: fold the high half onto the low one.
    mpz_tdiv_q_2exp(high, x, p);
    mpz_tdiv_r_2exp(x, x, p);
    mpz_add(x, x, high);
    if (mpz_cmp(x, m) >= 0) mpz_sub(x, x, m);
    if (mpz_cmp_ui(x, 2) >= 0)
      mpz_sub_ui(x, x, 2);
    else
      mpz_add(x, x, m), mpz_sub_ui(x, x, 2);
    mpz_tdiv_r_2exp(low, x, 64);
    uint64_t words[2] = {0, 0};
    mpz_export(words, nullptr, -1, sizeof(uint64_t), 0, 0, low);
    r.push_back(words[0]);
  }
  mpz_clears(x, m, high, low, nullptr);
  return r;
}

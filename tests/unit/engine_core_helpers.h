// Shared pieces of the engine-core tests: device reads and writes, and an
// independent view of the digit representation on GMP (digit j starts at
// bit ceil(j*p/n)), so results are judged without the engine's own
// conversions.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#if defined(BRANNOXEL_BACKEND_HOST)
#include "platform/host/host_device.h"
#endif

// Tests need correct transforms, not the fastest: plans by estimate are
// made at once, where measuring them takes long on a busy machine.
inline void use_quick_fft_plans() {
#if defined(BRANNOXEL_BACKEND_HOST)
  brx_host_configure("planner=estimate");
#endif
}

template <class T>
std::vector<T> device_read(const T* dev, size_t count) {
  std::vector<T> v(count);
  cudaMemcpy(v.data(), dev, sizeof(T) * count, cudaMemcpyDeviceToHost);
  return v;
}

template <class T>
void device_write(T* dev, const std::vector<T>& v) {
  cudaMemcpy(dev, v.data(), sizeof(T) * v.size(), cudaMemcpyHostToDevice);
}

// First bit of digit j.
inline long long digit_start(int p, int n, long long j) { return (j * p + n - 1) / n; }
inline int digit_width(int p, int n, long long j) {
  return (int)(digit_start(p, n, j + 1) - digit_start(p, n, j));
}

// Holds 2^p - 1 and does the modular bookkeeping of the tests.
struct mersenne_ref {
  int p;
  mpz_t m;
  explicit mersenne_ref(int p_) : p(p_) {
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, p);
    mpz_sub_ui(m, m, 1);
  }
  ~mersenne_ref() { mpz_clear(m); }
  mersenne_ref(const mersenne_ref&) = delete;
  mersenne_ref& operator=(const mersenne_ref&) = delete;

  // sum x_j * 2^start(j) mod 2^p - 1, in [0, 2^p - 1). The positive and
  // the negative digits are summed apart in 64-bit limbs, in one pass.
  void value_of(mpz_t out, const std::vector<long long>& x, int n) const {
    std::vector<uint64_t> pos(p / 64 + 3, 0), neg(p / 64 + 3, 0);
    for (int j = 0; j < n; ++j) {
      if (x[j] == 0) continue;
      std::vector<uint64_t>& acc = x[j] > 0 ? pos : neg;
      const uint64_t mag = x[j] > 0 ? (uint64_t)x[j] : 0 - (uint64_t)x[j];
      const long long s = digit_start(p, n, j);
      unsigned __int128 add = (unsigned __int128)mag << (s % 64);
      for (size_t limb = (size_t)(s / 64); add != 0; ++limb) {
        const unsigned __int128 sum = (unsigned __int128)acc[limb] + (uint64_t)add;
        acc[limb] = (uint64_t)sum;
        add = (add >> 64) + (sum >> 64);
      }
    }
    mpz_t t;
    mpz_init(t);
    mpz_import(out, pos.size(), -1, sizeof(uint64_t), 0, 0, pos.data());
    mpz_import(t, neg.size(), -1, sizeof(uint64_t), 0, 0, neg.data());
    mpz_sub(out, out, t);
    mpz_mod(out, out, m);
    mpz_clear(t);
  }
  void value_of(mpz_t out, const std::vector<int32_t>& x, int n) const {
    value_of(out, std::vector<long long>(x.begin(), x.end()), n);
  }
  // Balanced digits of v (0 <= v < 2^p - 1), cut from its bit string.
  std::vector<int32_t> balanced_digits(const mpz_t v, int n) const {
    std::vector<uint32_t> w = words_of(v);
    w.push_back(0);
    std::vector<int32_t> x(n);
    long long carry = 0;
    for (int j = 0; j < n; ++j) {
      const int width = digit_width(p, n, j);
      const long long s = digit_start(p, n, j);
      const uint64_t pair = w[s / 32] | (uint64_t)w[s / 32 + 1] << 32;
      long long d = (long long)((pair >> (s % 32)) & ((1ULL << width) - 1)) + carry;
      carry = 0;
      if (d >= (1LL << (width - 1))) d -= 1LL << width, carry = 1;
      x[j] = (int32_t)d;
    }
    x[0] += (int32_t)carry;  // 2^p == 1
    return x;
  }
  void random_residue(mpz_t out, unsigned long seed) const {
    gmp_randstate_t state;
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, seed);
    mpz_urandomm(out, state, m);
    gmp_randclear(state);
  }
  std::vector<uint32_t> words_of(const mpz_t v) const {
    std::vector<uint32_t> w((p + 31) / 32, 0);
    size_t count = 0;
    mpz_export(w.data(), &count, -1, sizeof(uint32_t), 0, 0, v);
    return w;
  }
};

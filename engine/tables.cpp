// Weight, twiddle and digit-flag tables of one (exponent, FFT length) pair,
// and the FFT plan of the squaring.
//
// Digit j of n starts at bit ceil(j*p/n) and has weight 2^(B_j/n) with
// B_j = (-c*j) mod n, c = p mod n; it is one bit wider than p div n exactly
// when B_j < c. Weights are kept as 32 column factors times n/32 group
// factors, so the kernels rebuild each with one multiplication.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/engine.h"
#include "kernels/launch.h"

uint32_t* big_bits = nullptr;
cufftHandle fft_plan;

static void* table_alloc(size_t bytes, const char* what) {
  void* p = std::malloc(bytes);
  if (!p) {
    std::fprintf(stderr, "Cannot allocate %llu bytes of host memory for the %s.\n",
                 (unsigned long long)bytes, what);
    std::exit(2);
  }
  return p;
}

// 0.5*cos(pi*x) with the argument reduced to a quarter period first.
static double half_cos_pi(double x) {
  const double q = std::nearbyint(x / 0.5);
  const double r = x - q * 0.5;
  const double pi = 3.14159265358979323846;
  const long long m = (long long)q + 1;
  double v = (m & 1) ? std::cos(r * pi) : std::sin(r * pi);
  if (m & 2) v = -v;
  return v * 0.5;
}

void init_device_tables(int p, int n) {
  const int qn = p / n;
  const int c = p % n;
  const double two_n = 2.0 / n;
  const double inv_n = two_n * 0.5;
  const int groups = n / 32;

  double* ct = (double*)table_alloc(sizeof(double) * (n / 4), "twiddle table");
  ct[0] = 0.0;  // never read
  for (int i = n / 4 - 1; i >= 1; --i) ct[i] = half_cos_pi(i * two_n);
  cudaSafeCall(cudaMemcpy(g_ct, ct, sizeof(double) * (n / 4), cudaMemcpyHostToDevice));
  std::free(ct);

  // Column pairs, then group pairs. Exponents are integers times inv_n so
  // that equal exponents give equal powers wherever they arise.
  double* ittp = (double*)table_alloc(sizeof(double) * (64 + n / 16), "weight table");
  long long B = 0;
  for (int k = 0; k < 32; ++k) {
    ittp[2 * k] = std::pow(2.0, B * inv_n);
    const double inverse = std::pow(2.0, (-B) * inv_n) * 2.0 * inv_n;
    ittp[2 * k + 1] = (k & 1) ? -inverse : inverse;
    B -= c;
    if (B < 0) B += n;
  }
  const long long group_step = (32LL * c) % n;
  long long F = 0;
  for (int G = 0; G < groups; ++G) {
    ittp[64 + 2 * G] = std::pow(2.0, F * inv_n);
    ittp[65 + 2 * G] = std::pow(2.0, (-F) * inv_n);
    F -= group_step;
    if (F < 0) F += n;
  }
  cudaSafeCall(cudaMemcpy(g_ittp, ittp, sizeof(double) * (64 + n / 16), cudaMemcpyHostToDevice));

  const double ratio[2] = {std::pow(2.0, (long long)(n - c) * inv_n),
                           std::pow(2.0, (long long)(-c) * inv_n)};
  cudaSafeCall(upload_ttpinc(ratio));
  cudaSafeCall(upload_qn(qn));

  // A digit is big when its weight is below J = 2^(c/n); the margin keeps a
  // rounded weight of exactly J small and stays far below the gap to the
  // next smaller weight.
  big_bits = (uint32_t*)table_alloc(sizeof(uint32_t) * groups, "digit-width table");
  uint32_t* flags = (uint32_t*)table_alloc(sizeof(uint32_t) * (n / 16), "digit flag table");
  const double A = std::pow(2.0, c * inv_n) - 1e-9;
  for (int G = 0; G < groups; ++G) {
    uint32_t big = 0, halve = 0;
    for (int k = 0; k < 32; ++k) {
      const double w = ittp[64 + 2 * G] * ittp[2 * k];
      const int halved = w >= 2.0;
      if (halved ? w < 2 * A : w < A) big |= 1u << k;
      if (halved) halve |= 1u << k;
    }
    big_bits[G] = big;
    flags[2 * G] = big;
    flags[2 * G + 1] = halve;
  }
  cudaSafeCall(cudaMemcpy(g_s, flags, sizeof(uint32_t) * (n / 16), cudaMemcpyHostToDevice));
  std::free(flags);

  // Signed weights of carry-block starts (negative: big digit), stride 64
  // first, then each coarser level read from the one before.
  const int K0 = n / 64;
  double* starts = (double*)table_alloc(sizeof(double) * groups, "block-start table");
  for (int i = 0; i < K0; ++i) {
    const double w = ittp[64 + 2 * (2 * i)];
    starts[i] = (big_bits[2 * i] & 1) ? -w : w;
  }
  for (int m = 0; m < K0; ++m) starts[K0 + m] = starts[2 * m];
  cudaSafeCall(cudaMemcpy(g_ttp1_base, starts, sizeof(double) * groups, cudaMemcpyHostToDevice));
  std::free(starts);
  std::free(ittp);

  const long long L = 1LL << (carry_block_log2(n) - 1);
  g_ttp1 = g_ttp1_base + (L / 32 - 1) * n / L;

  cufftSafeCall(cufftPlan1d(&fft_plan, n / 2, CUFFT_Z2Z, 1), __LINE__);
}

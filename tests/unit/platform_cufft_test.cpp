// The FFT stand-in against a naive DFT, its scaling, layouts, errors and
// plan keeping.
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/gpu_api.h"
#include "platform/host/host_device.h"
#include "support/files.h"
#include "tests/unit/platform_fixture.h"

namespace {

// Checks the FFT calls by putting random signals through device memory and comparing what comes
// back with sums worked out here in long double. Most tests take the same path: random_signal
// makes the input, upload rounds it to double on the device, a plan handle runs the transform, and
// max_error compares the download with naive_dft. The remaining tests look at status codes, at the
// file written for wisdom, and at process-wide counters of plans made. Those counters keep running
// from test to test, so a test reads one first and checks the difference.
typedef std::complex<long double> cl;

// sum_j x_j e^(sign 2 pi i jk / n), unnormalised.
std::vector<cl> naive_dft(const std::vector<cl>& x, int sign) {
  // The double loop takes n * n products, which suits the few thousand points used here and rules
  // it out for the large lengths.
  const size_t n = x.size();
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<cl> root(n);
  for (size_t m = 0; m < n; ++m) {
    long double a = sign * 2 * pi * (long double)m / (long double)n;
    root[m] = cl(std::cos(a), std::sin(a));
  }
  std::vector<cl> y(n);
  for (size_t k = 0; k < n; ++k) {
    cl s = 0;
    // The roots repeat after n, so j * k is reduced to an index into the table: with n = 4 and j =
    // k = 3, 9 % 4 picks root[1]. No angle ever exceeds one turn, which keeps cos and sin
    // accurate.
    for (size_t j = 0; j < n; ++j) s += x[j] * root[(j * k) % n];
    y[k] = s;
  }
  return y;
}

// The caller's seed fixes the signal, so a failing length can be run again on the same input. The
// parts are drawn as doubles, so upload's rounding to double loses nothing.
std::vector<cl> random_signal(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cl> x(n);
  for (cl& v : x) v = cl(u(gen), u(gen));
  return x;
}

void upload(cufftDoubleComplex* d, const std::vector<cl>& x) {
  std::vector<cufftDoubleComplex> h(x.size());
  for (size_t i = 0; i < x.size(); ++i) h[i] = make_double2((double)x[i].real(), (double)x[i].imag());
  // A fatal assertion leaves upload alone, not the test that called it; the caller goes on to its
  // next line.
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d, h.data(), h.size() * sizeof h[0], cudaMemcpyHostToDevice));
}

std::vector<cl> download(const cufftDoubleComplex* d, size_t n) {
  std::vector<cufftDoubleComplex> h(n);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, n * sizeof h[0], cudaMemcpyDeviceToHost));
  std::vector<cl> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = cl(h[i].x, h[i].y);
  return x;
}

// The error is absolute, so each caller scales its bound to the length. The loop runs over a, so b
// must have at least as many elements.
long double max_error(const std::vector<cl>& a, const std::vector<cl>& b) {
  long double e = 0;
  for (size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

using HostFft = HostDeviceTest;

// Runs one transform through a handle, in place or out of place.
std::vector<cl> run_transform(const std::vector<cl>& x, int direction, bool in_place) {
  // Both buffers are allocated even in place, so the cleanup is the same either way.
  const size_t n = x.size();
  cufftDoubleComplex* d = nullptr;
  cufftDoubleComplex* out = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&d, n * sizeof *d));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&out, n * sizeof *out));
  upload(d, x);
  cufftHandle plan;
  EXPECT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, (int)n, CUFFT_Z2Z, 1));
  EXPECT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, in_place ? d : out, direction));
  std::vector<cl> y = download(in_place ? d : out, n);
  // Exact equality is fair here: the input began as doubles and is merely copied to the device and
  // back, so a single changed bit is a fault of the transform.
  if (!in_place) EXPECT_EQ(max_error(download(d, n), x), 0.0L) << "input left as it was";
  cufftDestroy(plan);
  cudaFree(d);
  cudaFree(out);
  return y;
}

// Round-off of a good transform of unit inputs: values grow like sqrt(n),
// relative errors like eps log n. A direct FFTW transform of 4M points
// stays near a twentieth of this, and so must the split one.
long double split_tolerance(int n) {
  // For n = 4096 this gives 4e-15 * 64 * 12, about 3.1e-12; for 4194304 points, 4e-15 * 2048 * 22,
  // about 1.8e-10.
  return 4e-15L * std::sqrt((long double)n) * std::log2((long double)n);
}

// Lowers the size from which single transforms are split, for one test.
struct split_from {
  // Holds what the setting call returned, which the destructor hands back. Being a destructor, it
  // also runs when a fatal assertion leaves the test early.
  long long was;
  explicit split_from(long long points) : was(brx_host_fft_split_from(points)) {}
  ~split_from() { brx_host_fft_split_from(was); }
};

// Split in two passes at small lengths, against the naive DFT: square and
// lopsided factorings, factors of 3, 5 and 7, in place and out of place.
TEST_F(HostFft, SplitTransformMatchesNaiveDft) {
  // Lives to the end of the test, so the lengths expected to stay whole further down are also run
  // with the threshold at 1. What keeps them whole is then their factors and not their size.
  split_from small(1);
  // Each length may appear once: kept plans would make the count rise by 0 the second time. All
  // six are multiples of 256, while 1000 and 257 * 16 = 4112 below are not.
  for (int n : {256, 768, 1536, 4096, 6144, 256 * 5 * 7}) {
    const int splits = brx_host_fft_split_plans_made();
    for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
      const std::vector<cl> x = random_signal((size_t)n, (unsigned)(n + direction));
      // The direction doubles as the sign of the exponent, since CUFFT_FORWARD is -1 and
      // CUFFT_INVERSE is 1.
      const std::vector<cl> want = naive_dft(x, direction);
      for (bool in_place : {true, false}) {
        std::vector<cl> y = run_transform(x, direction, in_place);
        EXPECT_LT(max_error(y, want), split_tolerance(n))
            << "n=" << n << " direction=" << direction << " in place=" << in_place;
      }
    }
    // Four runs, each with a handle of its own that is destroyed afterwards, may add just two
    // plans. In place and out of place therefore share one, and it outlives the handle.
    EXPECT_EQ(splits + 2, brx_host_fft_split_plans_made())
        << "n=" << n << ": one split plan per direction, kept";
  }
  // Lengths with no factoring into two whole blocks are done whole.
  const int splits = brx_host_fft_split_plans_made();
  for (int n : {1000, 257 * 16}) {
    std::vector<cl> x = random_signal((size_t)n, (unsigned)n);
    // This bound is wider than split_tolerance, about 20 times at n = 1000.
    EXPECT_LT(max_error(run_transform(x, CUFFT_INVERSE, true), naive_dft(x, +1)),
              1e-13L * std::sqrt((long double)n) * 8)
        << "n=" << n;
  }
  EXPECT_EQ(splits, brx_host_fft_split_plans_made());
}

TEST_F(HostFft, MatchesNaiveDftBothDirectionsUnnormalised) {
  // Covers the single point, where the transform returns its input, as well as primes up to 127,
  // powers of two and mixed factors.
  for (int n : {1, 2, 3, 5, 8, 12, 60, 64, 127, 1024, 1536}) {
    for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
      std::vector<cl> x = random_signal((size_t)n, (unsigned)(n * 3 + direction + 1));
      cufftDoubleComplex* d = nullptr;
      ASSERT_EQ(cudaSuccess, cudaMalloc(&d, (size_t)n * sizeof *d));
      upload(d, x);
      cufftHandle plan;
      ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, n, CUFFT_Z2Z, 1));
      ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, d, direction));
      std::vector<cl> want = naive_dft(x, direction);
      // Unnormalised: values grow like sqrt(n), errors like eps * log n.
      EXPECT_LT(max_error(download(d, (size_t)n), want), 1e-13L * std::sqrt((long double)n) * 8)
          << "n=" << n << " direction=" << direction;
      // Destroying the plan and freeing the buffer are asserted in each round, so an error there
      // is reported with the length that caused it.
      ASSERT_EQ(CUFFT_SUCCESS, cufftDestroy(plan));
      ASSERT_EQ(cudaSuccess, cudaFree(d));
    }
  }
}

// The lengths of the largest FFTs in use (8192K, 7776K and 6480K doubles)
// with the usual split size, both directions, against the exact sum at
// the ends and at random outputs.
TEST_F(HostFft, LargeTransformsMatchTheExactSumAtSampledOutputs) {
  const long double pi = 3.141592653589793238462643383279502884L;
  for (int n : {8192 * 512, 7776 * 512, 6480 * 512}) {
    const std::vector<cl> x = random_signal((size_t)n, (unsigned)n);
    // e^(2 pi i m / n) = low[m % 2048] * high[m / 2048], in long double.
    std::vector<cl> low(2048), high((size_t)n / 2048 + 1);
    // Two short tables replace one of n roots, because angles add: m = 5000 is 2 * 2048 + 904, so
    // its root is low[904] * high[2]. The extra entry in high leaves room for an n that is no
    // multiple of 2048.
    for (size_t i = 0; i < low.size(); ++i) low[i] = std::polar(1.0L, 2 * pi * i / n);
    for (size_t i = 0; i < high.size(); ++i) high[i] = std::polar(1.0L, 2 * pi * (i * 2048.0L) / n);
    // A full naive_dft of 4194304 points would need about 1.8e13 products, so ten outputs are
    // summed instead: these four and six drawn from a fixed seed.
    std::vector<long long> ks = {0, 1, n / 2 + 1, n - 1};
    std::mt19937 gen(5);
    for (int i = 0; i < 6; ++i) ks.push_back(gen() % n);
    const int splits = brx_host_fft_split_plans_made();
    for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
      const std::vector<cl> y = run_transform(x, direction, true);
      long double worst = 0;
      for (long long k : ks) {
        // Written out: std::complex products check for infinities, slowly.
        long double re = 0, im = 0;
        long long m = 0;  // j * k mod n
        for (long long j = 0; j < n; ++j) {
          const cl& a = low[(size_t)(m % 2048)];
          const cl& b = high[(size_t)(m / 2048)];
          const long double wr = a.real() * b.real() - a.imag() * b.imag();
          // The tables hold the roots for the + sign; multiplying the imaginary part by -1
          // conjugates them for the forward direction.
          const long double wi = (a.real() * b.imag() + a.imag() * b.real()) * direction;
          const long double xr = x[(size_t)j].real(), xi = x[(size_t)j].imag();
          re += xr * wr - xi * wi;
          im += xr * wi + xi * wr;
          m += k;
          // Both m and k are below n, so their sum is below 2n and one subtraction is enough. This
          // replaces a division in the innermost loop.
          if (m >= n) m -= n;
        }
        worst = std::max(worst, std::abs(y[(size_t)k] - cl(re, im)));
      }
      EXPECT_LT(worst, split_tolerance(n)) << "n=" << n << " direction=" << direction;
    }
    // No split_from guard is set in this test, so these lengths must be split at the threshold
    // already in force.
    EXPECT_EQ(splits + 2, brx_host_fft_split_plans_made()) << "n=" << n << " is split";
  }
}

TEST_F(HostFft, ForwardThenInverseScalesByN) {
  const int n = 4096;
  std::vector<cl> x = random_signal(n, 7);
  cufftDoubleComplex* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, n * sizeof *d));
  upload(d, x);
  cufftHandle plan;
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, n, CUFFT_Z2Z, 1));
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, d, CUFFT_FORWARD));
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, d, CUFFT_INVERSE));
  std::vector<cl> y = download(d, n);
  // Neither direction divides by n, so the round trip returns n times the input: 0.5 comes back as
  // 2048.
  for (cl& v : x) v *= (long double)n;
  EXPECT_LT(max_error(y, x), 1e-9L);
  cufftDestroy(plan);
}

TEST_F(HostFft, OutOfPlaceUnalignedAndBatched) {
  const int n = 48;
  // One spare element in front makes the data start off FFTW's alignment.
  cufftDoubleComplex* buf = nullptr;
  cufftDoubleComplex* out = nullptr;
  // 97 elements serve both layouts: the shifted single transform uses 1 to 48, the batch of two
  // uses 0 to 95.
  ASSERT_EQ(cudaSuccess, cudaMalloc(&buf, (2 * n + 1) * sizeof *buf));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, 2 * n * sizeof *out));
  std::vector<cl> a = random_signal(n, 11), b = random_signal(n, 12);
  std::vector<cl> ab(a);
  // The signals of a batch lie end to end, the second starting at element n.
  ab.insert(ab.end(), b.begin(), b.end());

  cufftHandle one, two;
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&one, n, CUFFT_Z2Z, 1));
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&two, n, CUFFT_Z2Z, 2));
  EXPECT_NE(one, two);

  upload(buf + 1, a);
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(one, buf + 1, buf + 1, CUFFT_INVERSE));
  EXPECT_LT(max_error(download(buf + 1, n), naive_dft(a, +1)), 1e-12L);

  // The in-place run overwrote elements 1 to 48, so the input is uploaded again. The same handle
  // now has to serve another start address and a separate output.
  upload(buf, a);
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(one, buf, out, CUFFT_FORWARD));
  EXPECT_LT(max_error(download(out, n), naive_dft(a, -1)), 1e-12L);

  upload(buf, ab);
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(two, buf, buf, CUFFT_INVERSE));
  std::vector<cl> y = download(buf, 2 * n);
  // Each half is compared with the transform of its own signal, so a batch run as one transform of
  // 96 points would fail.
  std::vector<cl> ya(y.begin(), y.begin() + n), yb(y.begin() + n, y.end());
  EXPECT_LT(max_error(ya, naive_dft(a, +1)), 1e-12L);
  EXPECT_LT(max_error(yb, naive_dft(b, +1)), 1e-12L);
  cufftDestroy(one);
  cufftDestroy(two);
}

TEST_F(HostFft, RefusesBadPlansAndArguments) {
  cufftHandle plan;
  EXPECT_EQ(CUFFT_INVALID_SIZE, cufftPlan1d(&plan, 0, CUFFT_Z2Z, 1));
  EXPECT_EQ(CUFFT_INVALID_SIZE, cufftPlan1d(&plan, 16, CUFFT_Z2Z, 0));
  // C2C is a real cuFFT type that is refused as unsupported; the next line's value is no type at
  // all and gets a different code.
  EXPECT_EQ(CUFFT_NOT_SUPPORTED, cufftPlan1d(&plan, 16, CUFFT_C2C, 1));
  EXPECT_EQ(CUFFT_INVALID_TYPE, cufftPlan1d(&plan, 16, (cufftType)0x77, 1));
  EXPECT_EQ(CUFFT_INVALID_VALUE, cufftPlan1d(nullptr, 16, CUFFT_Z2Z, 1));
  EXPECT_EQ(CUFFT_INVALID_PLAN, cufftDestroy(12345));

  cufftDoubleComplex* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 16 * sizeof *d));
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, 16, CUFFT_Z2Z, 1));
  EXPECT_EQ(CUFFT_INVALID_VALUE, cufftExecZ2Z(plan, d, d, 0));
  // As long as the plan needs, so that its size cannot be the reason for the refusal.
  std::vector<cufftDoubleComplex> host(16);
  EXPECT_EQ(CUFFT_INVALID_VALUE, cufftExecZ2Z(plan, host.data(), host.data(), CUFFT_INVERSE))
      << "host memory is not device memory";
  EXPECT_EQ(CUFFT_INVALID_VALUE, cufftExecZ2Z(plan, d + 1, d + 1, CUFFT_INVERSE))
      << "the transform would run past the allocation";
  EXPECT_EQ(CUFFT_SUCCESS, cufftDestroy(plan));
  EXPECT_EQ(CUFFT_INVALID_PLAN, cufftDestroy(plan));
  EXPECT_EQ(CUFFT_INVALID_PLAN, cufftExecZ2Z(plan, d, d, CUFFT_INVERSE));

  // Comes last because the override stays in force until TearDown. Any failure code will do here.
  use("count=0");
  EXPECT_NE(CUFFT_SUCCESS, cufftPlan1d(&plan, 16, CUFFT_Z2Z, 1));
}

TEST_F(HostFft, PlansOutliveHandlesAndResets) {
  const int n = 2 * 3 * 5 * 7 * 11;  // a length no other test plans
  cufftHandle plan;
  // Reading the counter first works only while no other test plans 2310 points, since a kept plan
  // would leave the count unchanged.
  int before = brx_host_fftw_plans_made();
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, n, CUFFT_Z2Z, 1));
  EXPECT_EQ(before + 1, brx_host_fftw_plans_made()) << "plan creation plans the +1 direction";
  ASSERT_EQ(CUFFT_SUCCESS, cufftDestroy(plan));
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, n, CUFFT_Z2Z, 1));
  ASSERT_EQ(cudaSuccess, cudaDeviceReset());
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, n, CUFFT_Z2Z, 1));
  cufftDoubleComplex* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, n * sizeof *d));
  // Zeros are enough, as this test looks at the counters and not at the output.
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, n * sizeof *d));
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, d, CUFFT_INVERSE));
  EXPECT_EQ(before + 1, brx_host_fftw_plans_made()) << "no second plan for the same transform";
  ASSERT_EQ(CUFFT_SUCCESS, cufftExecZ2Z(plan, d, d, CUFFT_FORWARD));
  EXPECT_EQ(before + 2, brx_host_fftw_plans_made()) << "the other direction is planned once used";
  cufftDestroy(plan);
}

TEST_F(HostFft, WisdomIsSavedAndAnUnwritablePlaceIsNoFailure) {
  temp_dir dir;
  std::string path = dir.file("sub/folder/wisdom");
  std::string text = "wisdom=" + path;
  use(text.c_str());
  cufftHandle plan;
  // 2730 points, and 3570 below, are used by no other test here, so no plan for them is left over
  // from one.
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, 2 * 3 * 5 * 7 * 13, CUFFT_Z2Z, 1));
  cufftDestroy(plan);
  ASSERT_TRUE(file_exists(path)) << "wisdom file written, folders made";
  EXPECT_GT(read_file(path).size(), 0u);

  use("wisdom=/proc/brx-no-such-place/wisdom");
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, 2 * 3 * 5 * 7 * 17, CUFFT_Z2Z, 1));
  cufftDestroy(plan);
}

}  // namespace

// The host's stand-ins for the device's rounding conversions follow the
// device: round to nearest even, clamp to the destination range, NaN to 0.
// Checked one value at a time and inside a kernel, whose loop the compiler
// vectorises.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/device_lang.h"
#include "platform/host/kernel_variants.h"
#include "tests/unit/platform_fixture.h"
#include "tests/unit/variants/conversions.h"

#if defined(BRANNOXEL_KERNEL_VARIANTS)
namespace brx_kernels_x86_64_v4 {
extern const conversion_launchers conversions;
}
namespace brx_kernels_x86_64_v3 {
extern const conversion_launchers conversions;
}
namespace brx_kernels_x86_64 {
extern const conversion_launchers conversions;
}
#endif

namespace {

#include "tests/unit/convert_kernels.h"

struct conversion {
  double x;
  long long ll;
  int i32;
};

// Rows sit on and beside the edges where rounding and clamping interact. For example p31 - 0.5 is
// 2147483647.5, a tie that goes up to the even 2147483648: the long long keeps it, the int clamps
// to INT_MAX.
std::vector<conversion> conversions() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both powers are exact doubles and lie one above the largest long long and int. The doubles
  // just below 2^63 are 1024 apart, which is why its lower neighbour is expected as
  // 0x7ffffffffffffc00.
  const double p63 = 0x1p63, p31 = 0x1p31;
  const long long LMAX = LLONG_MAX, LMIN = LLONG_MIN;
  return {
      {nan, 0, 0},
      {-nan, 0, 0},
      {inf, LMAX, INT_MAX},
      {-inf, LMIN, INT_MIN},
      {p63, LMAX, INT_MAX},
      {std::nextafter(p63, 0.0), 0x7ffffffffffffc00LL, INT_MAX},
      {std::nextafter(p63, inf), LMAX, INT_MAX},
      {-p63, LMIN, INT_MIN},
      {std::nextafter(-p63, 0.0), -0x7ffffffffffffc00LL, INT_MIN},
      {std::nextafter(-p63, -inf), LMIN, INT_MIN},
      {1e300, LMAX, INT_MAX},
      {-1e300, LMIN, INT_MIN},
      {p31, 2147483648LL, INT_MAX},
      {p31 - 1, 2147483647LL, INT_MAX},
      {p31 - 0.5, 2147483648LL, INT_MAX},  // ties to even: up, then clamped
      {p31 - 1.5, 2147483646LL, 2147483646},
      {p31 + 1, 2147483649LL, INT_MAX},
      {-p31, -2147483648LL, INT_MIN},
      {-p31 + 1, -2147483647LL, -2147483647},
      {-p31 + 0.5, -2147483648LL, INT_MIN},
      {-p31 - 0.5, -2147483648LL, INT_MIN},
      {-p31 - 1, -2147483649LL, INT_MIN},
      {0.5, 0, 0},
      {1.5, 2, 2},
      {-2.5, -2, -2},
      {-0.0, 0, 0},
      {4.9e-324, 0, 0},
      {123456789.49999999, 123456789, 123456789},
      {-9007199254740993.0, -9007199254740992LL, INT_MIN},
  };
}

TEST(DeviceConversions, ClampToTheRangeAndGiveZeroForNaN) {
  for (const conversion& c : conversions()) {
    EXPECT_EQ(c.ll, __double2ll_rn(c.x)) << c.x;
    EXPECT_EQ(c.i32, __double2int_rn(c.x)) << c.x;
  }
}

using DeviceConversionsInAKernel = HostDeviceTest;

TEST_F(DeviceConversionsInAKernel, SameAsOneAtATime) {
  // Every case at every place of a 64-thread block, for each vector width.
  const std::vector<conversion> table = conversions();
  const int threads = 64, blocks = (int)table.size(), n = blocks * threads;
  std::vector<double> in(n);
  // With block b and thread t the row is (65 * b + t) % 29 for the 29 rows. As 65 and 29 share no
  // factor, 29 blocks bring each row to each thread place once; a table whose length is a multiple
  // of 5 or 13 would lose that.
  for (int i = 0; i < n; ++i) in[i] = table[(i + i / threads) % table.size()].x;
  double* d_in = nullptr;
  long long* d_ll = nullptr;
  int* d_i32 = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d_in, n * sizeof(double)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d_ll, n * sizeof(long long)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d_i32, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(d_in, in.data(), n * sizeof(double), cudaMemcpyHostToDevice));
  launch_kernel(convert, dim3(blocks), dim3(threads), (const double*)d_in, d_ll, d_i32);
  // The launch reports through the last error, so it is read before the results are copied back.
  ASSERT_EQ(cudaSuccess, cudaGetLastError());
  std::vector<long long> ll(n);
  std::vector<int> i32(n);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(ll.data(), d_ll, n * sizeof(long long), cudaMemcpyDeviceToHost));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(i32.data(), d_i32, n * sizeof(int), cudaMemcpyDeviceToHost));
  for (int i = 0; i < n; ++i) {
    // This must stay the same index formula as the one that filled the input.
    const conversion& c = table[(i + i / threads) % table.size()];
    ASSERT_EQ(c.ll, ll[i]) << c.x << " at " << i;
    ASSERT_EQ(c.i32, i32[i]) << c.x << " at " << i;
  }
  cudaFree(d_in);
  cudaFree(d_ll);
  cudaFree(d_i32);
}

// Each 64-bit integer becomes the nearest double, ties to even; both words
// of the integer count.
TEST(DeviceConversions, LongLongToDoubleRoundsToNearestEven) {
  const struct {
    long long v;
    double d;
  } cases[] = {
      {0, 0.0},
      {-1, -1.0},
      {1LL << 53, 0x1p53},
      {(1LL << 53) + 1, 0x1p53},  // a tie, down to even
      {(1LL << 53) + 3, 0x1p53 + 4.0},  // a tie, up to even
      {-(1LL << 53) - 1, -0x1p53},
      {0x123456789abcdefLL, 0x1.23456789abcdfp56},
      {-0x123456789abcdefLL, -0x1.23456789abcdfp56},
      {0x7ffffffffffffdffLL, 0x1.fffffffffffffp62},
      {0x7ffffffffffffe00LL, 0x1p63},
      {LLONG_MAX, 0x1p63},
      {LLONG_MIN, -0x1p63},
      {LLONG_MIN + 1, -0x1p63},
      {0xffffffffLL, 4294967295.0},
      {0x180000000LL, 6442450944.0},
      {-0x80000000LL, -2147483648.0},
      {-0x100000000LL, -4294967296.0},
      {0x100000001LL, 4294967297.0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d, __ll2double_rn(c.v)) << c.v;
}

// A device copy of h, and the host copy of n values at d (freed).
template <class T>
T* device_copy(const std::vector<T>& h) {
  T* d = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&d, h.size() * sizeof(T)));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}
template <class T>
std::vector<T> host_copy(T* d, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost));
  cudaFree(d);
  return h;
}

// The conversions as the library's rounding and plain casts give them.
long long plain_ll(double x) {
  const double r = std::nearbyint(x);
  return std::isnan(x) ? 0 : r >= 0x1p63 ? LLONG_MAX : r <= -0x1p63 ? LLONG_MIN : (long long)r;
}
int plain_i32(double x) {
  const double r = std::nearbyint(x);
  return std::isnan(x) ? 0 : r >= 0x1p31 ? INT_MAX : r <= -0x1p31 ? INT_MIN : (int)r;
}

// The plain forms, one value at a time, against the vector loop of a kernel
// on many values: any bit pattern, every exponent, integers and halves near
// the ends of both ranges.
TEST_F(DeviceConversionsInAKernel, ManyValuesAsThePlainConversions) {
  std::mt19937_64 rng(20261229);
  const int threads = 256, blocks = 1024, n = threads * blocks;
  std::vector<double> in(n);
  std::vector<long long> wide(n);
  for (int i = 0; i < n; ++i) {
    const uint64_t u = rng();
    const int sign = (u >> 63) ? -1 : 1;
    switch (i % 4) {
      case 0: std::memcpy(&in[i], &u, sizeof u); break;
      case 1: in[i] = sign * std::ldexp((double)(rng() >> 11), (int)(u % 140) - 110); break;
      case 2:
        in[i] = sign * (std::ldexp(1.0, (int)(u % 66)) + 0.5 * (double)(int)(u >> 32 & 7) - 2.0);
        break;
      default:
        in[i] = (double)(long long)(rng() >> (u % 64)) * sign + ((u >> 8) & 1 ? 0.5 : 0.0);
        break;
    }
    wide[i] = (long long)(rng() >> (u % 64)) * sign;
  }
  double* d_in = device_copy(in);
  long long* d_ll = device_copy(std::vector<long long>(n));
  int* d_i32 = device_copy(std::vector<int>(n));
  long long* d_wide = device_copy(wide);
  double* d_out = device_copy(std::vector<double>(n));
  launch_kernel(convert, dim3(blocks), dim3(threads), (const double*)d_in, d_ll, d_i32);
  launch_kernel(widen, dim3(blocks), dim3(threads), (const long long*)d_wide, d_out);
  ASSERT_EQ(cudaSuccess, cudaGetLastError());
  const std::vector<long long> ll = host_copy(d_ll, n);
  const std::vector<int> i32 = host_copy(d_i32, n);
  const std::vector<double> out = host_copy(d_out, n);
  cudaFree(d_in);
  cudaFree(d_wide);
  for (int i = 0; i < n; ++i) {
    const double x = in[i];
    ASSERT_EQ(plain_ll(x), ll[i]) << std::hexfloat << x << " at " << i;
    ASSERT_EQ(plain_i32(x), i32[i]) << std::hexfloat << x << " at " << i;
    ASSERT_EQ((double)wide[i], out[i]) << wide[i] << " at " << i;
  }
}

#if defined(BRANNOXEL_KERNEL_VARIANTS)
// Edge values of every form: the table's cases, both ends of both ranges
// and their neighbours, halves and odd integers where the forms change
// their way of rounding (2^31, 2^51 to 2^53, 2^63), NaNs of any payload,
// subnormals; then integers and halves of every size, doubles of every
// exponent and any bit pattern.
std::vector<double> conversion_inputs(int n) {
  std::vector<double> in;
  for (const conversion& c : conversions()) in.push_back(c.x);
  for (int e = 0; e <= 64; ++e)
    for (double sign : {1.0, -1.0})
      for (double d : {-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5}) {
        const double p = std::ldexp(1.0, e);
        in.push_back(sign * (p + d));
        in.push_back(sign * std::nextafter(p, 0.0));
        in.push_back(sign * std::nextafter(p, 2 * p));
      }
  for (uint64_t bits : {0x7ff0000000000001ull, 0x7ff8000000000001ull, 0xfff0000000000001ull,
                        0xffffffffffffffffull, 0x000fffffffffffffull, 0x8000000000000001ull})
    in.push_back(brx_double(bits));
  std::mt19937_64 rng(20261230);
  while ((int)in.size() < n) {
    const uint64_t u = rng(), r = rng();
    const double sign = (u >> 63) ? -1.0 : 1.0;
    switch (in.size() % 4) {
      case 0: in.push_back(brx_double(r)); break;
      case 1: in.push_back(sign * std::ldexp((double)(r >> 11), (int)(u % 150) - 120)); break;
      case 2: in.push_back(sign * ((double)(r >> (11 + u % 53)) + 0.5)); break;
      default: in.push_back(sign * (double)(long long)(r >> (u % 64))); break;
    }
  }
  in.resize(n);
  return in;
}

// 64-bit integers for the widening: the ends, ties and their neighbours
// at every bit above the 53 a double holds, then any size.
std::vector<long long> widening_inputs(int n) {
  std::vector<long long> in = {0, 1, -1, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1, LLONG_MAX - 1};
  for (int b = 53; b < 63; ++b)
    for (long long d : {-1LL, 0LL, 1LL})
      for (long long half : {0LL, 1LL << (b - 53)}) {
        const long long v = (1LL << b) + half + d;
        in.push_back(v);
        in.push_back(-v);
      }
  std::mt19937_64 rng(20261231);
  while ((int)in.size() < n) {
    const uint64_t u = rng(), v = rng() >> (u % 64);
    in.push_back((long long)((u >> 63) ? 0 - v : v));
  }
  in.resize(n);
  return in;
}

// The conversions of every kernel variant this build compiled, in a
// kernel whose loop vectorises as theirs do, give the same bits as one
// another and as the plain conversions, on edge and random values.
TEST_F(DeviceConversionsInAKernel, EveryVariantGivesTheSameBits) {
  const struct {
    const char* name;
    const conversion_launchers* launch;
  } variants[] = {
      {"x86-64-v4", &brx_kernels_x86_64_v4::conversions},
      {"x86-64-v3", &brx_kernels_x86_64_v3::conversions},
      {"x86-64", &brx_kernels_x86_64::conversions},
  };
  const char* runnable[8];
  const int count = brx_host_kernel_variants(runnable, 8);
  const int threads = 256, blocks = 256, n = threads * blocks;
  const std::vector<double> in = conversion_inputs(n);
  const std::vector<long long> wide = widening_inputs(n);
  struct result {
    const char* name;
    std::vector<long long> ll;
    std::vector<int> i32;
    std::vector<double> out;
  };
  std::vector<result> results;
  std::string not_run;
  for (const auto& v : variants) {
    if (std::find_if(runnable, runnable + count,
                     [&](const char* r) { return std::strcmp(r, v.name) == 0; }) ==
        runnable + count) {
      not_run += std::string(not_run.empty() ? "" : ", ") + v.name;
      continue;
    }
    SCOPED_TRACE(v.name);
    double* d_in = device_copy(in);
    long long* d_ll = device_copy(std::vector<long long>(n));
    int* d_i32 = device_copy(std::vector<int>(n));
    long long* d_wide = device_copy(wide);
    double* d_out = device_copy(std::vector<double>(n));
    v.launch->convert(blocks, threads, d_in, d_ll, d_i32);
    v.launch->widen(blocks, threads, d_wide, d_out);
    ASSERT_EQ(cudaSuccess, cudaGetLastError());
    results.push_back({v.name, host_copy(d_ll, n), host_copy(d_i32, n), host_copy(d_out, n)});
    cudaFree(d_in);
    cudaFree(d_wide);
    const result& r = results.back();
    for (int i = 0; i < n; ++i) {
      const double x = in[i], want_out = (double)wide[i];
      ASSERT_EQ(plain_ll(x), r.ll[i]) << std::hexfloat << x << " at " << i;
      ASSERT_EQ(plain_i32(x), r.i32[i]) << std::hexfloat << x << " at " << i;
      ASSERT_EQ(0, std::memcmp(&want_out, &r.out[i], sizeof want_out)) << wide[i] << " at " << i;
    }
  }
  for (const result& r : results) {
    EXPECT_TRUE(r.ll == results[0].ll) << r.name << " against " << results[0].name;
    EXPECT_TRUE(r.i32 == results[0].i32) << r.name << " against " << results[0].name;
    EXPECT_EQ(0, std::memcmp(r.out.data(), results[0].out.data(), sizeof(double) * n))
        << r.name << " against " << results[0].name;
  }
  ASSERT_FALSE(results.empty());
  if (!not_run.empty()) {
    RecordProperty("not_run_here", not_run);
    std::printf("variants this processor cannot run, compiled only: %s\n", not_run.c_str());
  }
}
#endif

}  // namespace

// The fused multiply-add the plain Windows kernels use, against the
// processor's own on random operands, near-cancellations and ties.
__attribute__((target("fma"))) double hardware_fma(double a, double b, double c) {
  return __builtin_fma(a, b, c);
}

TEST(DeviceFma, SoftwareFmaRoundsOnceAsTheProcessorDoes) {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this processor has no FMA to compare with";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto operand = [&](int spread) {
    const uint64_t u = (next() & 0x800FFFFFFFFFFFFFull) |
                       (uint64_t)(1023 + (int)(next() % (2 * spread + 1)) - spread) << 52;
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  };
  long wrong = 0;
  for (int i = 0; i < 3000000; ++i) {
    const double a = operand(40), b = operand(40);
    double c;
    switch (i % 4) {
      case 0: c = operand(80); break;                                 // any
      case 1: c = -(a * b); break;                                    // the product's rounding
      case 2: c = -(a * b) * (1 + 0x1p-50 * (double)(next() % 64)); break;  // near cancellation
      default: c = std::ldexp(operand(0), std::ilogb(a * b) - 53 - (int)(next() % 3)); break;  // ties
    }
    const double want = hardware_fma(a, b, c), got = brx_host_soft_fma(a, b, c);
    if (std::memcmp(&want, &got, 8) != 0 && ++wrong <= 5)
      ADD_FAILURE() << std::hexfloat << a << " * " << b << " + " << c << ": " << got << ", not "
                    << want;
  }
  EXPECT_EQ(wrong, 0);
}

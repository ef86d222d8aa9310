// The kernels one by one on tables built for a real (p, n), judged by the
// value the digits stand for modulo 2^p - 1.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <limits>
#include <random>
#include <set>

#include "engine/engine.h"
#include "kernels/launch.h"
#include "tests/unit/app_test_util.h"
#include "tests/unit/engine_core_helpers.h"
#include "tests/unit/kernel_copies.h"

namespace {

// Keeps the top `bits` bits of each draw and shifts the range to be centred on zero: 40 bits give
// -2^39 to 2^39 - 1. `bits` must be at least 1, as a shift by 64 is undefined. The fixed seed
// makes a failure repeatable.
std::vector<long long> random_values(int n, int bits, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<long long> v(n);
  for (auto& x : v) x = (long long)(rng() >> (64 - bits)) - (1LL << (bits - 1));
  return v;
}

// Byte images of everything the kernels write.
struct device_image {
  std::vector<double> x;
  std::vector<int32_t> xint, data, carry;
  std::vector<long long> carryl;
  float err;
  // Comparing bytes makes a NaN equal to the same NaN and tells -0.0 from 0.0, which == on doubles
  // would not. The byte count comes from this image's x, so both images must be of the same n.
  bool operator==(const device_image& o) const {
    return std::memcmp(x.data(), o.x.data(), x.size() * sizeof(double)) == 0 && xint == o.xint &&
           data == o.data && carry == o.carry && carryl == o.carryl &&
           std::memcmp(&err, &o.err, sizeof err) == 0;
  }
};

class KernelTest : public ::testing::Test {
 protected:
  int p = 0, n = 0;

  void set_up(int p_, int n_) {
    p = p_;
    n = n_;
    use_quick_fft_plans();
    alloc_gpu_mem(n);
    init_device_tables(p, n);
    ittp = device_read(g_ittp, 64 + n / 16);
    flags = device_read(g_s, n / 16);
  }
  // With n still 0 the body never reached set_up and there is nothing to release. big_bits is set
  // to null after the free, so the global does not keep a dangling pointer into the next test.
  void TearDown() override {
    if (n == 0) return;
    std::free(big_bits);
    big_bits = nullptr;
    free_gpu_mem(1);
  }

  // The weight of digit j is a product of a group factor (32 digits per group) and a factor for
  // the place in the group, doubled when the digit's flag bit is set. For j = 70, G is 2 and k is
  // 6, so it is ittp[69] * ittp[13], with bit 6 of flags[5] deciding the doubling.
  double inverse_weight(int j) const {
    const int G = j / 32, k = j % 32;
    const bool halve = (flags[2 * G + 1] >> k) & 1;
    return ittp[65 + 2 * G] * (ittp[2 * k + 1] * (halve ? 2.0 : 1.0));
  }
  // Uses the even neighbours of the entries inverse_weight reads, and the same flag bit halves
  // here where it doubles there. The halving and doubling therefore cancel in the product of the
  // two weights.
  double forward_weight(int j) const {
    const int G = j / 32, k = j % 32;
    const bool halve = (flags[2 * G + 1] >> k) & 1;
    return ittp[64 + 2 * G] * (ittp[2 * k] * (halve ? 0.5 : 1.0));
  }
  // A signal that unweights to the given integers (within far less than 1/2).
  void put_unweighted(const std::vector<long long>& v) {
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) x[j] = (double)v[j] / inverse_weight(j);
    device_write(g_x, x);
  }
  // rcb + splice at carry-block length 2^block_log2, whatever n is.
  void carry(int block_log2, int check_error, int write_xint, int bigcarry, float maxerr,
             int digit, int bit, int splice_threads = 128) {
    // The offset of ttp1 steps over the parts for shorter blocks. With n = 4096, block_log2 7, 8,
    // 9 and 10 give offsets 64, 96, 112 and 120, and the gaps 32, 16 and 8 are the block counts at
    // 7, 8 and 9. The factor n is multiplied in before the division by L, so that the division
    // comes out whole.
    const int blocks = n >> block_log2;
    const long long L = 1LL << (block_log2 - 1);
    double* ttp1 = g_ttp1_base + (L / 32 - 1) * n / L;
    void* carries = bigcarry ? (void*)g_carryl : (void*)g_carry;
    launch_rcb(block_log2, check_error, write_xint, bigcarry, blocks, 128, g_x, g_xint, g_data,
               g_ittp, g_s, carries, g_err, maxerr, digit, bit);
    // Rounds up, so a last, partly used group still handles the remaining blocks. 32 blocks with
    // 128 threads give one group, where plain division would give none.
    const int grid = (blocks + splice_threads - 1) / splice_threads;
    if (bigcarry)
      launch_splice(write_xint, grid, splice_threads, g_x, g_xint, n, (int)L, g_data, g_carryl,
                    ttp1);
    else
      launch_splice(write_xint, grid, splice_threads, g_x, g_xint, n, (int)L, g_data, g_carry,
                    ttp1);
  }
  float read_err() { return device_read(g_err, 1)[0]; }
  void set_err(float e) { device_write(g_err, std::vector<float>{e}); }

  // Integers of 30 bits and small fractions, weighted.
  std::vector<double> mixed_signal() const {
    std::vector<double> signal(n);
    const std::vector<long long> v = random_values(n, 30, 17);
    for (int j = 0; j < n; ++j) signal[j] = ((double)v[j] + 0.001 * (j % 97)) / inverse_weight(j);
    return signal;
  }
  // Everything the kernels write, after run() in the given order of threads
  // and blocks from the signal and cleared outputs.
  device_image run_in_order(const char* order, const std::vector<double>& signal,
                            const std::function<void()>& run) {
    EXPECT_EQ(0, brx_host_configure((std::string("planner=estimate,order=") + order).c_str()));
    device_write(g_x, signal);
    device_write(g_xint, std::vector<int32_t>(n, 0));
    device_write(g_data, std::vector<int32_t>(n / 64, 0));
    device_write(g_carry, std::vector<int32_t>(n / 128, 0));
    device_write(g_carryl, std::vector<long long>(n / 128, 0));
    set_err(0.0f);
    run();
    return device_image{device_read(g_x, n),           device_read(g_xint, n),
                        device_read(g_data, n / 64),   device_read(g_carry, n / 128),
                        device_read(g_carryl, n / 128), read_err()};
  }

  // The digits in g_xint stand for `expect`, lie within one base of zero
  // (not so under carries far above the digit widths), and the signal
  // holds them weighted.
  void expect_digits(const mpz_t expect, bool huge_carries = false) {
    // Needs a preceding carry with write_xint set, since the digits are read from g_xint. Digits
    // may be negative, so many digit strings stand for one residue; that is why the value is
    // compared and not the digits. A failing ASSERT leaves only this helper, and the calling test
    // goes on.
    const std::vector<int32_t> d = device_read(g_xint, n);
    const std::vector<double> x = device_read(g_x, n);
    mersenne_ref M(p);
    mpz_t got;
    mpz_init(got);
    M.value_of(got, d, n);
    EXPECT_EQ(mpz_cmp(got, expect), 0) << "the digits stand for another value";
    mpz_clear(got);
    for (int j = 0; j < n; ++j) {
      const long long base = 1LL << digit_width(p, n, j);
      if (!huge_carries) {
        ASSERT_LT(std::llabs(d[j]), base) << "digit " << j;
      }
      ASSERT_NEAR(x[j], forward_weight(j) * d[j], 1e-15 * std::fabs(x[j]) + 1e-300)
          << "signal " << j;
    }
  }

  // The digits stand for the values v less 2^place at `digit`.
  void expect_values_less_bit(const std::vector<long long>& v, int digit, int place,
                              bool huge_carries = false) {
    // The subtraction may go below zero, and mpz_mod brings the result back into 0 to 2^p - 2. The
    // bit's weight is 2 to the power of the digit's starting bit plus place, so callers pass carry
    // the matching value 1 << place.
    mersenne_ref M(p);
    mpz_t expect, t;
    mpz_init(expect);
    mpz_init(t);
    M.value_of(expect, v, n);
    mpz_ui_pow_ui(t, 2, (unsigned long)(digit_start(p, n, digit) + place));
    mpz_sub(expect, expect, t);
    mpz_mod(expect, expect, M.m);
    expect_digits(expect, huge_carries);
    mpz_clear(expect);
    mpz_clear(t);
  }

  // Host copies of the device tables. The first 64 entries of ittp hold a forward and inverse pair
  // for each of the 32 places in a group, and the other n / 16 hold such a pair for each of the n
  // / 32 groups.
  std::vector<double> ittp;
  // Two words per group of 32 digits; the weight helpers read the odd one, one bit per digit.
  std::vector<uint32_t> flags;
};

struct carry_case {
  int block_log2, bigcarry, splice_threads, digit_kind;
};

class CarryTest : public KernelTest, public ::testing::WithParamInterface<carry_case> {};

// Integers of 40 bits per digit carried at every carry-block length: the
// digits keep their value, less the subtracted power of two.
TEST_P(CarryTest, DigitsKeepTheValueLessTheSubtractedBit) {
  const carry_case cc = GetParam();
  set_up(86243, 4096);
  const int C = 1 << cc.block_log2;
  // The bit is taken from the very first digit, the first digit of the second block, the last
  // digit, or one inside a block. At n - 1 a borrow out of the top has to come round to digit 0,
  // since 2^p counts as 1.
  const int digit = cc.digit_kind == 0 ? 0 : cc.digit_kind == 1 ? C : cc.digit_kind == 2 ? n - 1
                                                                                        : 1234;
  // The last kind takes the digit's top bit, the largest power of two that still lies inside it.
  const int place = cc.digit_kind == 3 ? digit_width(p, n, digit) - 1 : 1;
  const std::vector<long long> v = random_values(n, 40, 7 + cc.block_log2);
  put_unweighted(v);
  carry(cc.block_log2, 1, 1, cc.bigcarry, 0.0f, digit, 1 << place, cc.splice_threads);
  expect_values_less_bit(v, digit, place);
  // The doubles hold 40-bit integers to within a small fraction of one, so the recorded round-off
  // must be tiny although the values are large.
  EXPECT_LT(read_err(), 1e-3f);
}

// Each block length runs with both carry widths, and each digit kind also meets both widths once.
INSTANTIATE_TEST_SUITE_P(
    Blocks, CarryTest,
    ::testing::Values(carry_case{7, 0, 128, 0}, carry_case{7, 1, 32, 2},
                      carry_case{8, 0, 32, 1}, carry_case{8, 1, 128, 3},
                      carry_case{9, 0, 1024, 2}, carry_case{9, 1, 64, 1},
                      carry_case{10, 0, 128, 3}, carry_case{10, 1, 256, 0}));

// Carries that leave 32 bits: digits of 7 and 8 bits under 44-bit values.
TEST_F(KernelTest, BigCarryHoldsCarriesBeyond32Bits) {
  // 7507 / 1024 is about 7.3 bits per digit. A value near 2^43 over a 7-bit digit raises a carry
  // near 2^36, which needs the 64-bit carry array. What the splice adds can exceed a digit's
  // width, hence the relaxed range check.
  set_up(7507, 1024);
  const std::vector<long long> v = random_values(n, 44, 3);
  put_unweighted(v);
  carry(7, 1, 1, 1, 0.0f, 3, 2);
  expect_values_less_bit(v, 3, 1, true);
}

// The three instances compute the same signal; only (1, 1) stores digits,
// only the measuring ones touch the error word.
TEST_F(KernelTest, InstancesDifferOnlyInWhatTheyStore) {
  set_up(86243, 4096);
  std::vector<long long> v = random_values(n, 38, 11);
  v[17] = 3;
  // 0x5a5a5a5a is far above a digit of 21 or 22 bits, so a stored digit cannot be mistaken for the
  // untouched pattern.
  const std::vector<int32_t> sentinel(n, 0x5a5a5a5a);
  std::vector<double> signal[3];
  const int instance[3][2] = {{0, 0}, {1, 0}, {1, 1}};
  for (int i = 0; i < 3; ++i) {
    for (int big = 0; big < 2; ++big) {
      put_unweighted(v);
      std::vector<double> x = device_read(g_x, n);
      x[17] = 3.25 / inverse_weight(17);  // a known round-off error of 1/4
      device_write(g_x, x);
      device_write(g_xint, sentinel);
      // The word has to be cleared for every run, because a larger error from the run before would
      // stay in it.
      set_err(0.0f);
      carry(7, instance[i][0], instance[i][1], big, 0.0f, 5, 4);
      const std::vector<double> out = device_read(g_x, n);
      // The run with 32-bit carries sets the pattern and the 64-bit run must equal it exactly.
      // Values of 38 bits over 21-bit digits raise carries of about 16 bits, which fit either
      // width.
      if (big == 0) signal[i] = out;
      EXPECT_EQ(out, signal[i]) << "instance " << i << " bigcarry " << big;
      const std::vector<int32_t> d = device_read(g_xint, n);
      if (instance[i][1]) {
        EXPECT_NE(d, sentinel);
      } else {
        EXPECT_EQ(d, sentinel) << "instance " << i;
      }
      EXPECT_EQ(read_err(), instance[i][0] ? 0.25f : 0.0f) << "instance " << i;
    }
  }
  EXPECT_EQ(signal[0], signal[1]);
  EXPECT_EQ(signal[0], signal[2]);
}

// Digit 0 has the exact inverse weight 2/n, so its error is exact.
TEST_F(KernelTest, ErrorWordRecordsOnlyLargerErrors) {
  set_up(86243, 4096);
  struct {
    float before, maxerr;
    bool nan_digit;
    float after;
  } cases[] = {
      {0.0f, 0.0f, false, 0.25f},    {0.0f, 0.25f, false, 0.0f},  {0.0f, 0.2f, false, 0.25f},
      {0.375f, 0.0f, false, 0.375f}, {0.0f, 0.0f, true, 0.25f},
  };
  for (const auto& c : cases) {
    std::vector<double> x(n, 0.0);
    // With n = 4096 this is 10752, which times 2/n is exactly 5.25: it rounds to 5 with an error
    // of 0.25. An error equal to maxerr is not recorded, as the second case shows.
    x[0] = 5.25 * (n / 2);
    if (c.nan_digit) x[9] = std::numeric_limits<double>::quiet_NaN();
    device_write(g_x, x);
    set_err(c.before);
    carry(7, 1, 0, 0, c.maxerr, 0, 0);
    EXPECT_EQ(read_err(), c.after) << "before " << c.before << " maxerr " << c.maxerr;
  }
}

// Signal values past the range of 64 bits, infinite or not a number round
// as on the device: clamped to the range, NaN to 0. The 64-bit carries keep
// the sum of what they round to (with digits of 21 bits the carries they
// raise fit the digits two places up).
TEST_F(KernelTest, OutOfRangeValuesRoundAsOnTheDevice) {
  set_up(86243, 4096);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    int digit;
    double unweighted;
    long long rounded;
  } specials[] = {{5, nan, 0},
                  {130, inf, LLONG_MAX},
                  {300, -inf, LLONG_MIN},
                  {420, 1e300, LLONG_MAX},
                  {555, -0x1p63, LLONG_MIN},
                  {700, -0x1p64, LLONG_MIN},
                  {901, 0x1p63, LLONG_MAX}};
  // The ordinary digits stay within 12 bits, so the large carries come from the special digits
  // alone.
  std::vector<long long> v = random_values(n, 12, 21);
  put_unweighted(v);
  std::vector<double> x = device_read(g_x, n);
  for (const auto& c : specials) {
    x[c.digit] = c.unweighted / inverse_weight(c.digit);
    // Checks that dividing by the weight and multiplying back returns the intended value exactly,
    // since one step off 2^63 would test another case. For NaN both sides are false, as NaN never
    // equals itself.
    ASSERT_EQ(c.unweighted == c.unweighted, x[c.digit] * inverse_weight(c.digit) == c.unweighted);
    v[c.digit] = c.rounded;
  }
  device_write(g_x, x);
  set_err(0.0f);
  carry(7, 1, 1, 1, 0.0f, 2, 4);
  expect_values_less_bit(v, 2, 2, true);
  // The infinite ones count as an infinite error, the NaN as none.
  EXPECT_EQ(inf, read_err());
}

// The threads of a phase and the blocks of a grid give the same bits in
// any order: every carry instance at every carry-block length, the
// weighting, the squaring and the memory-test kernels.
TEST_F(KernelTest, EveryOrderGivesTheSameBits) {
  set_up(86243, 4096);
  const std::vector<double> signal = mixed_signal();
  const std::vector<int32_t> digits = device_read(g_xint, n);
  auto in_order = [&](const char* order, const std::function<void()>& run) {
    return run_in_order(order, signal, run);
  };
  struct job {
    std::string name;
    std::function<void()> run;
  };
  std::vector<job> jobs;
  const int instance[3][2] = {{0, 0}, {1, 0}, {1, 1}};
  for (int block_log2 = 7; block_log2 <= 10; ++block_log2)
    for (int big = 0; big < 2; ++big)
      for (const auto& in : instance)
        jobs.push_back({"rcb " + std::to_string(block_log2) + " bigcarry " + std::to_string(big) +
                            " instance " + std::to_string(in[0]) + std::to_string(in[1]),
                        [=] { carry(block_log2, in[0], in[1], big, 0.0f, 1000, 8, 32); }});
  jobs.push_back({"apply_weights and square", [&] {
                    device_write(g_xint, digits);
                    launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
                    launch_square(n / 512, 128, n, g_x, g_ct);
                  }});
  jobs.push_back({"memory test", [&] {
                    launch_copy_kernel(4, 256, g_x, 1024, 0, 2);
                    launch_copy_kernel(4, 256, g_x, 1024, 1, 3);
                    launch_compare_kernel(8, 256, g_x, g_x + 2048, (int*)g_data);
                  }});
  for (const job& j : jobs) {
    const device_image natural = in_order("natural", j.run);
    for (const char* order : {"reverse", "shuffle:1", "shuffle:2"})
      EXPECT_TRUE(in_order(order, j.run) == natural) << j.name << " in order " << order;
  }
  use_quick_fft_plans();
}

// The carry and weighting kernels, copied from their sources with one
// barrier left out at a time. On the host the phases still run one after
// another, so the results stay right; the checked build must stop at the
// phase that begins with no barrier after the one before it.
TEST_F(KernelTest, EveryBarrierLeftOutIsCaught) {
  set_up(86243, 4096);
  ASSERT_EQ(cudaSuccess, kernel_copy::upload_qn(p / n));
  const std::vector<double> signal = mixed_signal();
  const std::vector<long long> values = random_values(n, 20, 29);
  const std::vector<int32_t> digits(values.begin(), values.end());
  struct job {
    std::string name;
    int blocks;  // of 128 threads
    std::function<void(bool copy)> run;
  };
  const job jobs[] = {
      {"rcb 8 (1, 1)", n >> 8,
       [&](bool copy) {
         (copy ? kernel_copy::launch_rcb : launch_rcb)(8, 1, 1, 0, n >> 8, 128, g_x, g_xint,
                                                       g_data, g_ittp, g_s, g_carry, g_err, 0.0f,
                                                       1000, 8);
       }},
      {"rcbl 10 (0, 0)", n >> 10,
       [&](bool copy) {
         (copy ? kernel_copy::launch_rcb : launch_rcb)(10, 0, 0, 1, n >> 10, 128, g_x, g_xint,
                                                       g_data, g_ittp, g_s, g_carryl, g_err, 0.0f,
                                                       77, 2);
       }},
      {"apply_weights", n / 1024,
       [&](bool copy) {
         device_write(g_xint, digits);
         if (copy)
           kernel_copy::launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
         else
           launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
       }},
  };
  kernel_copy::barrier_plan& plan = kernel_copy::plan();
  auto where = [](const kernel_copy::barrier_site& b) {
    return b.first.substr(b.first.find_last_of("/\\") + 1) + ":" + std::to_string(b.second);
  };
  for (const job& j : jobs) {
    // The copy as it stands is the kernel: the same bits in every order,
    // and no complaint from the checked build.
    plan.left_out = kernel_copy::barrier_site();
    plan.seen.clear();
    for (const char* order : {"natural", "reverse", "shuffle:11"}) {
      const device_image real = run_in_order(order, signal, [&] { j.run(false); });
      EXPECT_TRUE(run_in_order(order, signal, [&] { j.run(true); }) == real)
          << j.name << " in order " << order;
    }
    const std::set<kernel_copy::barrier_site> sites = plan.seen;
    ASSERT_FALSE(sites.empty()) << j.name;
    const device_image real = run_in_order("natural", signal, [&] { j.run(false); });
    for (const kernel_copy::barrier_site& b : sites) {
      plan.left_out = b;
      EXPECT_TRUE(run_in_order("natural", signal, [&] { j.run(true); }) == real)
          << j.name << " without the barrier at " << where(b) << " in natural order";
      if (!brx_host_checked) continue;
      const std::string last = std::to_string(j.blocks - 1), grid = std::to_string(j.blocks);
      threadsafe_death_style style;
      EXPECT_DEATH(run_in_order("reverse", signal, [&] { j.run(true); }),
                   "brannoxel checked launch: for_each_thread after a phase with no "
                   "block_barrier\\(\\) between them\n  in void kernel_copy::.*\n  block \\(" +
                       last + ", 0, 0\\) of a grid of \\(" + grid +
                       ", 1, 1\\), 128 threads per block")
          << j.name << " without the barrier at " << where(b);
    }
    plan.left_out = kernel_copy::barrier_site();
  }
  use_quick_fft_plans();
  if (!brx_host_checked) GTEST_SKIP() << "a barrier left out is caught in the checked (sanitizer) build";
}

struct square_case {
  int p, n, splice_threads;
};

class SquareTest : public KernelTest, public ::testing::WithParamInterface<square_case> {};

// Weights, the two transforms, square and carries give X^2 mod 2^p - 1.
TEST_P(SquareTest, PipelineSquaresModuloTheMersenneNumber) {
  set_up(GetParam().p, GetParam().n);
  mersenne_ref M(p);
  mpz_t X, expect;
  mpz_init(X);
  mpz_init(expect);
  M.random_residue(X, (unsigned long)p);
  device_write(g_xint, M.balanced_digits(X, n));
  launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
  // The n weighted reals are transformed in place as n / 2 complex numbers. cuFFT does not scale
  // its results, so the two passes leave a factor n / 2, which the 2/n in the inverse weights
  // takes out during the carry.
  cufftDoubleComplex* z = (cufftDoubleComplex*)g_x;
  cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
  // Groups times threads must come to n / 4, here n / 1024 * 256; the other calls of this kernel
  // keep the same product.
  launch_square(n / 1024, 256, n, g_x, g_ct);
  cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
  set_err(0.0f);
  // A bit value of 0 subtracts nothing, so the digits must stand for the plain square.
  carry(carry_block_log2(n), 1, 1, 0, 0.0f, 0, 0, GetParam().splice_threads);
  mpz_mul(expect, X, X);
  mpz_mod(expect, expect, M.m);
  expect_digits(expect);
  // An error near 1/2 could mean a value rounded to the wrong integer. A result above zero shows
  // that the error was measured at all.
  EXPECT_LT(read_err(), 0.4f);
  EXPECT_GT(read_err(), 0.0f);
  mpz_clear(X);
  mpz_clear(expect);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SquareTest,
                         ::testing::Values(square_case{7507, 1024, 32},
                                           square_case{21701, 1024, 128},
                                           square_case{86243, 4096, 128},
                                           square_case{86243, 10240, 32},
                                           square_case{280001, 14336, 64},
                                           square_case{988607, 49152, 128},
                                           square_case{1947763, 98304, 32},
                                           square_case{2000003, 114688, 1024}));

// A zero signal must stay zero, and a lone 3.0 in slot 0 must become 9.0 there without leaking
// into any other slot.
TEST_F(KernelTest, SquareEdgeValues) {
  set_up(9689, 1024);
  device_write(g_x, std::vector<double>(n, 0.0));
  launch_square(1, 256, n, g_x, g_ct);
  EXPECT_EQ(device_read(g_x, n), std::vector<double>(n, 0.0));

  std::vector<double> x(n, 0.0);
  x[0] = 3.0;
  device_write(g_x, x);
  launch_square(1, 256, n, g_x, g_ct);
  x[0] = 9.0;
  EXPECT_EQ(device_read(g_x, n), x);
}

// The launch shape does not change a bit of the result.
TEST_F(KernelTest, SquareIndependentOfBlockSize) {
  set_up(86243, 8192);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  std::vector<double> x(n);
  for (auto& v : x) v = u(rng);
  std::vector<double> first;
  for (int T : {32, 64, 256, 1024}) {
    // The kernel squares in place, so the input is written afresh for each shape. With n = 8192
    // the shapes run from 64 groups of 32 threads to 2 groups of 1024.
    device_write(g_x, x);
    launch_square(n / (4 * T), T, n, g_x, g_ct);
    const std::vector<double> out = device_read(g_x, n);
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << "block " << T;
  }
  // Without this, a kernel that left the signal alone would pass the comparisons above.
  EXPECT_NE(first, x);
}

TEST_F(KernelTest, ApplyWeightsOfOnesGivesTheWeights) {
  set_up(86243, 4096);
  device_write(g_xint, std::vector<int32_t>(n, 1));
  launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
  const std::vector<double> x = device_read(g_x, n);
  EXPECT_EQ(x[0], 1.0);
  const long long c = p % n;
  for (int j = 0; j < n; ++j) {
    // The weight is 2^(B/n) with B = -p*j mod n, and the second reduction lifts C++'s negative
    // remainder into 0 to n - 1. Here c is 227, so digit 1 has B = 3869 and a weight of about
    // 1.925.
    const long long B = ((-c * j) % n + n) % n;
    ASSERT_NEAR(x[j] / exp2l((long double)B / n), 1.0L, 1e-15) << "digit " << j;
  }
}

TEST(MemoryTestKernels, CopyAndCompare) {
  const int chunk = 4096;
  std::vector<double> buf(3 * chunk);
  for (int i = 0; i < 3 * chunk; ++i) buf[i] = i * 0.5;
  double* dev = nullptr;
  int* counter = nullptr;
  cudaMalloc(&dev, sizeof(double) * buf.size());
  cudaMalloc(&counter, sizeof(int));
  device_write(dev, buf);
  device_write(counter, std::vector<int>{0});

  // The last two arguments are source and destination chunk, and 8 groups of 512 threads cover the
  // 4096 doubles of one chunk. The loops below also check that the chunks not written keep their
  // contents.
  launch_copy_kernel(8, 512, dev, chunk, 2, 0);
  std::vector<double> got = device_read(dev, buf.size());
  for (int i = 0; i < chunk; ++i) ASSERT_EQ(got[i], buf[2 * chunk + i]);
  for (int i = chunk; i < 3 * chunk; ++i) ASSERT_EQ(got[i], buf[i]);

  launch_compare_kernel(8, 512, dev, dev + 2 * chunk, counter);
  EXPECT_EQ(device_read(counter, 1)[0], 0);
  got[5] = -1.0;
  got[77] = std::numeric_limits<double>::quiet_NaN();
  got[2 * chunk + 77] = std::numeric_limits<double>::quiet_NaN();
  got[100] = -0.0;
  got[2 * chunk + 100] = 0.0;
  device_write(dev, got);
  // The kernel adds to the counter and does not clear it, so two runs that each find two
  // differences take it from 0 to 4.
  launch_compare_kernel(8, 512, dev, dev + 2 * chunk, counter);
  launch_compare_kernel(8, 512, dev, dev + 2 * chunk, counter);
  EXPECT_EQ(device_read(counter, 1)[0], 4) << "two differences, counted twice";

  cudaFree(dev);
  cudaFree(counter);
}

// Chunk offsets past 2^31 doubles: seen through a base placed that far
// below a small buffer, only the two chunks near the top are touched.
TEST(MemoryTestKernels, CopyIndexesIn64Bits) {
  const int chunk = 4096;
  const long long pos = 600000;  // pos * chunk > 2^31
  std::vector<double> buf(2 * chunk);
  for (int i = 0; i < chunk; ++i) buf[i] = i + 1.0;
  double* dev = nullptr;
  cudaMalloc(&dev, sizeof(double) * buf.size());
  device_write(dev, buf);
  // 600000 * 4096 is 2457600000 doubles, past the 32-bit signed limit of 2147483647. Chunk pos
  // then lands on dev[0] and the next on dev[4096]. The address is computed as an integer because
  // moving a pointer outside its buffer is undefined. The upper half of buf starts as zeros, so
  // only a real copy can match.
  double* base = (double*)((uintptr_t)dev - (uintptr_t)(pos * chunk * sizeof(double)));
  launch_copy_kernel(8, 512, base, chunk, (int)pos, (int)pos + 1);
  const std::vector<double> got = device_read(dev, buf.size());
  for (int i = 0; i < chunk; ++i) ASSERT_EQ(got[chunk + i], i + 1.0);
  cudaFree(dev);
}

}  // namespace

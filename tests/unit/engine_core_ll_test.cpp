// Whole Lucas-Lehmer iterations through the engine (init_test, ll_iteration,
// digits copied back and converted) against the GMP reference.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform/host/kernel_variants.h"
#include "support/ll_reference.h"
#include "testrun/testrun.h"
#include "support/run_program.h"
#include "tests/unit/engine_core_helpers.h"

namespace {

// Shifts named relative to p.
constexpr long long SHIFT_RANDOM = -1, SHIFT_P_MINUS_2 = -2, SHIFT_P_MINUS_1 = -3,
                    SHIFT_HALF = -4;

long long resolve_shift(long long shift, int p) {
  if (shift == SHIFT_P_MINUS_2) return p - 2;
  if (shift == SHIFT_P_MINUS_1) return p - 1;
  if (shift == SHIFT_HALF) return (p - 1) / 2;
  return shift;
}

// Runs in a directory of its own, so no table file of another run is read.
class EngineRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new temp_dir();
    old_dir = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir->path().c_str()), 0);
    use_quick_fft_plans();
    settings.DeviceNumber = 0;
    init_device(0);
  }
  static void TearDownTestSuite() {
    if (chdir(old_dir) != 0) std::abort();
    std::free(old_dir);
    delete dir;
  }
  void SetUp() override {
    settings.ErrorIterations = 100;
    settings.BigCarry = 0;
    settings.Polite = 0;
    settings.PoliteValue = 1;
    settings.threads_given = 1;
    threads[0] = 256;
    threads[1] = 128;
    fft_count = 0;
    fft_req = 0;
  }
  void TearDown() override {
    if (x) {
      std::free(x);
      x = nullptr;
      std::free(big_bits);
      big_bits = nullptr;
      free_gpu_mem(1);
    }
    fft_count = 0;
  }

  // Sets a test up from s_k shifted by `shift` (a stored state), or from a
  // fresh image when shift is SHIFT_RANDOM; the length is asked for.
  void start(int p_, int n_req, long long shift, int k) {
    p = p_;
    const int W = (p + 31) / 32;
    image.assign(W + 10, 0);
    if (shift == SHIFT_RANDOM) {
      image[W + 2] = 1;
      image[W + 3] = (uint32_t)-1;
      fft_req = n_req;
    } else {
      const std::vector<uint32_t> words =
          ref_rotate_words(p, ref_ll_words(p, k), (uint32_t)resolve_shift(shift, p));
      std::copy(words.begin(), words.end(), image.begin());
      image[W + 0] = p;
      image[W + 1] = n_req;
      image[W + 2] = k + 1;
      image[W + 3] = (uint32_t)resolve_shift(shift, p);
    }
    x = init_test(image.data(), p, &n, &iter, &offset, nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    done = k;
    maxerr = 0.0f;
  }

  // `count` iterations, reading the digits back at the last one.
  void iterate(int count, int measure_every = 10) {
    for (int i = 0; i < count; ++i, ++iter, ++done) {
      const int flags = i == count - 1 ? 1 : iter % measure_every == 0 ? 2 : 0;
      const float e = ll_iteration(p, n, iter, &offset, &maxerr, flags);
      ASSERT_GE(e, 0.0f);
    }
  }

  // The residue on the device is s_done shifted by the current offset.
  void expect_reference() {
    cudaMemcpy(x, g_xint, sizeof(int32_t) * n, cudaMemcpyDeviceToHost);
    const std::vector<uint32_t> s = ref_ll_words(p, done);
    const uint64_t low = s[0] | (s.size() > 1 ? (uint64_t)s[1] << 32 : 0);
    EXPECT_EQ(find_res64(x, p, n, offset), low) << "after " << done << " iterations";
    normalize_digits(x, p, n);
    std::vector<uint32_t> packed((p + 31) / 32);
    pack_digits(x, packed.data(), p, n);
    EXPECT_EQ(packed, ref_rotate_words(p, s, (uint32_t)offset)) << "after " << done;
  }

  static temp_dir* dir;
  static char* old_dir;
  int p = 0, n = 0, iter = 0, offset = 0, done = 0;
  float maxerr = 0.0f;
  int32_t* x = nullptr;
  std::vector<uint32_t> image;
};
temp_dir* EngineRun::dir = nullptr;
char* EngineRun::old_dir = nullptr;

struct ll_case {
  const char* name;
  int p, n, bigcarry;
  long long shift;
  int from_k, iterations, error_iterations, square_threads, splice_threads;
};

class LucasLehmer : public EngineRun, public ::testing::WithParamInterface<ll_case> {};

TEST_P(LucasLehmer, ResiduesMatchTheReference) {
  const ll_case c = GetParam();
  settings.BigCarry = c.bigcarry;
  settings.ErrorIterations = c.error_iterations;
  threads[0] = c.square_threads;
  threads[1] = c.splice_threads;
  start(c.p, c.n, c.shift, c.from_k);
  ASSERT_EQ(n, c.n);
  if (c.shift != SHIFT_RANDOM) {
    EXPECT_EQ(offset, resolve_shift(c.shift, c.p));
  }
  iterate(c.iterations / 2);
  expect_reference();
  iterate(c.iterations - c.iterations / 2);
  expect_reference();
  EXPECT_LT(maxerr, 0.4f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LucasLehmer,
    ::testing::Values(
        // carry blocks of 128 digits
        ll_case{"n4K_shift0", 86243, 4096, 0, 0, 0, 40, 100, 256, 128},
        ll_case{"n4K_bigcarry_shiftPm2", 86243, 4096, 1, SHIFT_P_MINUS_2, 0, 40, 1, 64, 32},
        ll_case{"n4K_shiftPm1", 86243, 4096, 0, SHIFT_P_MINUS_1, 0, 40, 7, 1024, 1024},
        ll_case{"n4K_shiftHalf", 86243, 4096, 1, SHIFT_HALF, 0, 30, 100, 32, 64},
        ll_case{"n4K_top_of_range", 86939, 4096, 0, 12345, 0, 40, 1, 256, 128},
        ll_case{"n4K_bottom_of_range", 31253, 4096, 1, 777, 0, 40, 3, 128, 32},
        ll_case{"n1K_bottom", 7507, 1024, 0, SHIFT_RANDOM, 0, 60, 1, 256, 32},
        ll_case{"n1K_top", 22397, 1024, 1, SHIFT_RANDOM, 0, 60, 100, 128, 128},
        ll_case{"n8K_resume", 86243, 8192, 0, 40000, 500, 40, 100, 256, 128},
        // 256
        ll_case{"n10K_random", 86243, 10240, 0, SHIFT_RANDOM, 0, 40, 100, 256, 128},
        ll_case{"n10K_top_bigcarry", 213097, 10240, 1, 99999, 0, 30, 1, 512, 32},
        ll_case{"n14K_resume", 280001, 14336, 0, 271828, 100, 30, 10, 256, 64},
        // 512
        ll_case{"n48K_top", 988607, 49152, 0, 314159, 0, 20, 1, 256, 128},
        ll_case{"n48K_bottom_bigcarry", 452279, 49152, 1, SHIFT_P_MINUS_1, 0, 20, 100, 128, 32},
        // 1024
        ll_case{"n96K_top", 1947763, 98304, 0, 1000, 0, 16, 1, 256, 128},
        ll_case{"n96K_bottom_bigcarry_resume", 953077, 98304, 1, 5, 30, 16, 100, 1024, 1024},
        ll_case{"n112K_random", 2000003, 114688, 0, SHIFT_RANDOM, 0, 16, 4, 256, 64},
        // the largest lengths in use, whose FFTs go in two cache-sized passes,
        // each with an exponent near the bottom of its range (the reference's
        // time grows with p)
        ll_case{"n1024K", 12300017, 1024 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128},
        ll_case{"n2048K", 25900013, 2048 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128},
        ll_case{"n4096K", 54500003, 4096 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128},
        ll_case{"n6480K", 89300011, 6480 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128},
        ll_case{"n7776K", 108600001, 7776 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128},
        ll_case{"n8192K", 114900017, 8192 * 1024, 0, SHIFT_RANDOM, 0, 50, 100, 256, 128}),
    [](const ::testing::TestParamInfo<ll_case>& i) { return std::string(i.param.name); });

// A fresh start places 4 at the drawn shift and carries on from there.
TEST_F(EngineRun, FreshStartDrawsAShiftBelowTheLimit) {
  start(86243, 4096, SHIFT_RANDOM, 0);
  EXPECT_EQ(iter, 1);
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 32768);
  iterate(3);
  expect_reference();
}

// flags 2 reads back what was recorded since the reset; it measures only
// on the error cadence or when the digits are asked for.
TEST_F(EngineRun, ErrorReadBackFollowsTheCadence) {
  settings.ErrorIterations = 1000;
  start(86243, 4096, 1, 0);
  for (int i = 0; i < 5; ++i, ++iter)
    EXPECT_EQ(ll_iteration(p, n, iter, &offset, &maxerr, 0), 0.0f);
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 2), 0.0f);
  EXPECT_EQ(maxerr, 0.0f);
  const float e = ll_iteration(p, n, iter++, &offset, &maxerr, 1);
  EXPECT_GT(e, 0.0f);
  EXPECT_EQ(maxerr, e);
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 2), e);
  const float both = ll_iteration(p, n, iter++, &offset, &maxerr, 3);
  EXPECT_EQ(both, device_read(g_err, 1)[0]);
  EXPECT_GE(both, e);
  EXPECT_EQ(maxerr, both);
  done = iter - 1;
  expect_reference();

  settings.Polite = 1;
  settings.PoliteValue = 2;
  iter += iter % 2;
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 0), 0.0f);
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 0), 0.0f);
}

#if defined(BRANNOXEL_BACKEND_HOST)
// A failed read-back or polite wait is reported and answered with -1, and
// the process goes on; the caller's maximum stays as it was.
TEST_F(EngineRun, DeviceFailureInsideAnIterationReturnsMinusOne) {
  start(86243, 4096, 5, 0);
  maxerr = 0.125f;
  ASSERT_EQ(brx_host_configure("planner=estimate,fail=cudaMemcpy:1"), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 2), -1.0f);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Brannoxel(", 0), 0u) << err;
  EXPECT_NE(err.find(") : cudaSafeCall() Runtime API error "), std::string::npos) << err;
  EXPECT_EQ(maxerr, 0.125f);

  settings.Polite = 1;
  settings.PoliteValue = 1;
  ASSERT_EQ(brx_host_configure("planner=estimate,fail=cudaDeviceSynchronize:1"), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 0), -1.0f);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(") : cudaDeviceSynchronize() Runtime API error "), std::string::npos) << err;
  // With something to read back, the read-back is the only wait: a failing
  // synchronisation is never reached.
  ASSERT_EQ(brx_host_configure("planner=estimate,fail=cudaDeviceSynchronize:1"), 0);
  EXPECT_GE(ll_iteration(p, n, iter++, &offset, &maxerr, 2), 0.0f);
  use_quick_fft_plans();
}

// A launch or a transform that fails in an iteration reading nothing back
// is answered with -1 at the next read-back, with its text, and only once.
TEST_F(EngineRun, FailedLaunchOrTransformShowsAtTheNextReadBack) {
  struct failing_call {
    const char* fault;
    const char* text;
  };
  for (const failing_call& c :
       {failing_call{"planner=estimate,fail=launch:4", ") : cudaSafeCall() Runtime API error 719: "
                                                       "unspecified launch failure.\n"},
        failing_call{"planner=estimate,fail=cufftExecZ2Z:3",
                     ") : cufftSafeCall() CUFFT error 6: CUFFT_EXEC_FAILED\n"}}) {
    start(86243, 4096, 5, 0);
    // The set-up's own launch and transforms come before the counted ones.
    ASSERT_EQ(brx_host_configure(c.fault), 0);
    maxerr = 0.125f;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 0), 0.0f) << c.fault;
    EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 0), 0.0f) << c.fault;
    EXPECT_EQ(ll_iteration(p, n, iter++, &offset, &maxerr, 2), -1.0f) << c.fault;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Brannoxel(", 0), 0u) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(maxerr, 0.125f);
    EXPECT_GE(ll_iteration(p, n, iter++, &offset, &maxerr, 2), 0.0f) << c.fault;
    std::free(x);
    x = nullptr;
    std::free(big_bits);
    big_bits = nullptr;
    free_gpu_mem(1);
  }
  use_quick_fft_plans();
}
#endif

// Every set of kernels this processor runs (one per vector extension, one
// picked at start-up) computes the same bits: signal, digits and round-off
// error, through both carry widths.
TEST_F(EngineRun, EveryKernelVariantComputesTheSameBits) {
  const char* names[8];
  const int count = brx_host_kernel_variants(names, 8);
  const char* chosen = brx_host_kernel_variant();
  if (count < 2)
    GTEST_SKIP() << "one kernel variant runs here (" << chosen << ")";
  struct run {
    std::vector<double> squared;  // one pointwise square, before any rounding to digits
    std::vector<double> signal;
    std::vector<int32_t> digits;
    float maxerr;
  };
  for (int bigcarry : {0, 1}) {
    std::vector<run> runs;
    for (int v = 0; v < count; ++v) {
      SCOPED_TRACE(std::string(names[v]) + (bigcarry ? ", 64-bit carries" : ", 32-bit carries"));
      ASSERT_TRUE(brx_host_use_kernel_variant(names[v]));
      EXPECT_STREQ(brx_host_kernel_variant(), names[v]);
      settings.BigCarry = bigcarry;
      start(1947763, 98304, 1000, 0);
      iterate(4, 3);
      const std::vector<double> before = device_read(g_x, n);
      launch_square(n / 1024, 256, n, g_x, g_ct);
      const std::vector<double> squared = device_read(g_x, n);
      device_write(g_x, before);
      iterate(12, 3);
      runs.push_back({squared, device_read(g_x, n), device_read(g_xint, n), maxerr});
      expect_reference();
      TearDown();
    }
    for (int v = 1; v < count; ++v) {
      EXPECT_EQ(std::memcmp(runs[v].squared.data(), runs[0].squared.data(), sizeof(double) * n), 0)
          << names[v] << " against " << names[0];
      EXPECT_EQ(std::memcmp(runs[v].signal.data(), runs[0].signal.data(), sizeof(double) * n), 0)
          << names[v] << " against " << names[0];
      EXPECT_TRUE(runs[v].digits == runs[0].digits) << names[v] << " against " << names[0];
      EXPECT_EQ(runs[v].maxerr, runs[0].maxerr) << names[v] << " against " << names[0];
    }
  }
  EXPECT_TRUE(brx_host_use_kernel_variant(chosen));
}

// Every usable length keeps the error small; a length far below the usable
// range, forced past the length choice, does not.
TEST_F(EngineRun, RoundoffErrorPlausible) {
  settings.ErrorIterations = 1;
  for (int len : {4096, 8192, 10240}) {
    start(86243, len, SHIFT_RANDOM, 0);
    ASSERT_EQ(n, len);
    iterate(200);
    EXPECT_LT(maxerr, 0.4f) << len;
    EXPECT_GT(maxerr, 0.0f) << len;
    TearDown();
  }

  p = 86243;
  n = 3072;
  alloc_gpu_mem(n);
  init_device_tables(p, n);
  x = (int32_t*)std::calloc(n, sizeof(int32_t));
  offset = -1;
  set_start_value(x, nullptr, p, n, &offset);
  iter = 1;
  maxerr = 0.0f;
  for (int i = 0; i < 200; ++i, ++iter) ll_iteration(p, n, iter, &offset, &maxerr, 2);
  EXPECT_GT(maxerr, 0.4f);
}

// A signal gone to NaN (a broken transform, a bad memory word) rounds to
// zero digits as on the device, with no round-off error recorded: the next
// iterations make it 2, which the illegal-residue check catches, whatever
// the carry width.
TEST_F(EngineRun, BrokenSignalEndsAsTheIllegalResidueTwo) {
  for (int bigcarry : {0, 1}) {
    settings.BigCarry = bigcarry;
    start(86243, 4096, 12345, 0);
    iterate(5);
    const float before = maxerr;
    device_write(g_x, std::vector<double>(n, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(before, ll_iteration(p, n, iter++, &offset, &maxerr, 2)) << "bigcarry " << bigcarry;
    EXPECT_EQ(before, maxerr);
    iterate(2);
    cudaMemcpy(x, g_xint, sizeof(int32_t) * n, cudaMemcpyDeviceToHost);
    const uint64_t res64 = find_res64(x, p, n, offset);
    EXPECT_EQ(2u, res64) << "bigcarry " << bigcarry;
    EXPECT_EQ(1, residue_is_illegal(res64, x, p, n, offset)) << "bigcarry " << bigcarry;
    TearDown();
  }
}

// A few rows of the residue self-test through the engine, as the self-test
// runs them: from a fresh start, 10,000 iterations, every error measured.
class SelfTestRow : public EngineRun, public ::testing::WithParamInterface<int> {};

TEST_P(SelfTestRow, ResidueAfterTheRowsIterations) {
  const self_test_row& row = self_test_table[GetParam()];
  settings.ErrorIterations = 1;
  start(row.exponent, 0, SHIFT_RANDOM, 0);
  iterate(SELF_TEST_ITERATIONS, 100);
  cudaMemcpy(x, g_xint, sizeof(int32_t) * n, cudaMemcpyDeviceToHost);
  EXPECT_EQ(find_res64(x, p, n, offset), row.residue) << "M" << row.exponent << " at " << n;
  EXPECT_LT(maxerr, 0.4f);
}

// The first row of the short set, the first two of the long set.
INSTANTIATE_TEST_SUITE_P(Rows, SelfTestRow,
                         ::testing::Values(0, SELF_TEST_SHORT_ROWS, SELF_TEST_SHORT_ROWS + 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "M" + std::to_string(self_test_table[i.param].exponent);
                         });

// Whole tests: p - 2 iterations, as the test run does them.
class FullTest : public EngineRun, public ::testing::WithParamInterface<int> {};

TEST_P(FullTest, MersennePrimeOrReferenceResidue) {
  const int pe = GetParam();
  uint64_t expect = 0;
  std::thread reference([pe, &expect] { expect = ref_ll_res64(pe, pe - 2); });
  start(pe, 0, SHIFT_RANDOM, 0);
  iterate(pe - 2, 100);
  cudaMemcpy(x, g_xint, sizeof(int32_t) * n, cudaMemcpyDeviceToHost);
  reference.join();
  EXPECT_EQ(find_res64(x, p, n, offset), expect) << "M" << pe << " at " << n;
  const bool known_prime = pe != 7507 && pe != 30011 && pe != 65537 && pe != 99991;
  EXPECT_EQ(expect == 0, known_prime);
  EXPECT_LT(maxerr, 0.4f);
}

INSTANTIATE_TEST_SUITE_P(Exponents, FullTest,
                         ::testing::Values(9689, 9941, 11213, 19937, 21701, 23209, 44497, 86243,
                                           7507, 30011, 65537, 99991),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return "M" + std::to_string(i.param);
                         });

}  // namespace

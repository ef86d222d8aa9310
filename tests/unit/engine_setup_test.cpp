// Device buffers, the set-up of a pass from a checkpoint image, the start
// value and its shift, the error reset and the tear-down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "engine_digits_helpers.h"
#include "platform_fixture.h"
#include "support/portable.h"
#include "support/ll_reference.h"

namespace {
using namespace digits_ref;

// Feeds hand-made checkpoint images to init_test and compares the host digits, the device copies,
// the image and the returned counters with values worked out independently through GMP and word
// rotation. In the fixture, set_up() keeps the results in members, and tear_down() gives back host
// arrays, device buffers and the FFT plan, which has to happen before the next set_up() in the
// same test. The start-value tests need no device and call the engine's functions directly. The
// last tests check buffer sizes, the error reset and the order in which things are released.
template <class T>
std::vector<T> from_device(const T* dev, size_t count) {
  std::vector<T> v(count);
  EXPECT_EQ(cudaMemcpy(v.data(), dev, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

// A checkpoint image: residue words, then the ten header words.
std::vector<uint32_t> image_of(int p, const std::vector<uint32_t>& words, uint32_t n, int iter, int offset,
                               uint32_t total, uint32_t base, int it_base) {
  // A short or empty word list is padded with zeros: p = 86243 takes (86243 + 31) / 32 = 2696
  // words, and the header starts right after them.
  std::vector<uint32_t> img = words;
  img.resize((p + 31) / 32, 0);
  // The tests below address these fields as img[words + k]: 0 is the exponent, 1 the length, 2 the
  // iteration, 3 the shift, 4 and 5 the total and baseline time, 6 the baseline iteration.
  uint32_t head[10] = {(uint32_t)p, n, (uint32_t)iter, (uint32_t)offset, total, base, (uint32_t)it_base, 0, 0, 0};
  img.insert(img.end(), head, head + 10);
  return img;
}

// No length yet, iteration 1 and a shift of -1, which means that none has been drawn.
std::vector<uint32_t> fresh_image(int p) { return image_of(p, {}, 0, 1, -1, 0, 0, 0); }

// The expected residue 4 * 2^offset mod 2^p - 1. Multiplying by a power of two modulo 2^p - 1
// rotates the p bits, so no engine code is needed to form it.
std::vector<uint32_t> start_words(int p, int offset) {
  std::vector<uint32_t> four((p + 31) / 32, 0);
  four[0] = 4;
  return ref_rotate_words((uint32_t)p, four, (uint32_t)offset);
}

// Gives each test a selected device, fixed thread widths and an empty length table. The working
// directory member is constructed before SetUp runs, so table files a test writes stay in a
// directory of its own.
class EngineSetup : public HostDeviceTest {
 protected:
  void SetUp() override {
    HostDeviceTest::SetUp();
    use("planner=estimate");
    settings.DeviceNumber = 0;
    settings.threads_given = 0;  // no thread table file
    init_device(0);
    threads[0] = 256;
    threads[1] = 128;
    // With no request and an empty table, set_up() builds the table itself, so a length file
    // written at the start of a test is still seen.
    fft_req = 0;
    fft_count = 0;
    // The kernels start worker threads: a death runs in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Also runs after a failed ASSERT, when a test has not reached tear_down(). The pointers are
  // null if tear_down() did run, and freeing null does nothing.
  void TearDown() override {
    std::free(x_);
    std::free(big_bits);
    big_bits = nullptr;
    x_ = nullptr;
    GTEST_FLAG_SET(death_test_style, "fast");
    HostDeviceTest::TearDown();
  }

  // init_test with stdout captured; all optional outputs asked for.
  int32_t* set_up(std::vector<uint32_t>& img, int p) {
    testing::internal::CaptureStdout();
    x_ = init_test(img.data(), p, &n_, &iter_, &offset_, &t_total_, &t_base_, &it_base_);
    out_ = testing::internal::GetCapturedStdout();
    return x_;
  }
  // Nulls the host pointers after freeing them, otherwise TearDown would free them a second time.
  void tear_down() {
    std::free(x_);
    std::free(big_bits);
    x_ = nullptr;
    big_bits = nullptr;
    free_gpu_mem(1);
  }

  int32_t* x_ = nullptr;
  // The counters start at values that no test expects, so an output init_test fails to write shows
  // up.
  int n_ = -1, iter_ = -1, offset_ = -1, it_base_ = -1;
  uint64_t t_total_ = 7, t_base_ = 7;
  std::string out_;
  scoped_work_dir cwd_;
};

TEST(EngineStartValue, DigitsAndImageHoldFourShiftedByTheOffset) {
  const int p = 86243, n = 4096, words = (p + 31) / 32;
  layout l = make_layout(p, n);
  // The digits and the image start out filled with junk, so the checks also prove that zeros are
  // written and not assumed.
  std::vector<int32_t> x(n, -9);
  std::vector<uint32_t> img(words + 10, 0xabababab);

  place_start_value(x.data(), img.data(), p, n, 0);
  EXPECT_EQ(x[0], 4);
  for (int j = 1; j < n; ++j) ASSERT_EQ(x[j], 0) << j;

  // 4 shifted by 100 is bit 102. Digit 4 starts at ceil(4 * 86243 / 4096) = 85, so it holds 2^(102
  // - 85) = 2^17, and in the image the bit is number 6 of word 3, as 3 * 32 + 6 = 102.
  place_start_value(x.data(), img.data(), p, n, 100);
  EXPECT_EQ(l.start[4], 85);
  EXPECT_EQ(x[4], 1 << 17);
  std::vector<uint32_t> want(words, 0);
  want[3] = 1u << 6;
  EXPECT_EQ(std::vector<uint32_t>(img.begin(), img.begin() + words), want);
  EXPECT_EQ(img[words], (uint32_t)p);
  EXPECT_EQ(img[words + 1], (uint32_t)n);
  EXPECT_EQ(img[words + 2], 0xababababu);  // the rest of the header is the caller's

  // The shifted bit is number p, which wraps round to bit 0, and a shift of p - 1 wraps to bit 1.
  // The image is optional, so null is passed here.
  place_start_value(x.data(), nullptr, p, n, p - 2);
  EXPECT_EQ(x[0], 1);
  place_start_value(x.data(), nullptr, p, n, p - 1);
  EXPECT_EQ(x[0], 2);

  std::mt19937_64 rng(21);
  for (int k = 0; k < 50; ++k) {
    int off = (int)(rng() % p);
    place_start_value(x.data(), img.data(), p, n, off);
    std::vector<uint32_t> w = start_words(p, off);
    ASSERT_EQ(std::vector<uint32_t>(img.begin(), img.begin() + words), w) << off;
    mpz v, ref;
    digits_value(v, l, x);
    from_words(ref, w);
    ASSERT_EQ(mpz_cmp(v.v, ref.v), 0) << off;
    // Undoing the shift must give back 4 whatever the offset was.
    ASSERT_EQ(find_res64(x.data(), p, n, off), 4u) << off;
  }
}

TEST(EngineStartValue, DrawnShiftsStayBelowTheExponentAnd32768) {
  // For 7 and 31 the exponent is the bound, for 86243 it is 32768.
  for (int p : {7, 31, 86243}) {
    int off = draw_start_offset(p);
    EXPECT_GE(off, 0);
    EXPECT_LT(off, p < 32768 ? p : 32768);
  }
}

TEST_F(EngineSetup, FreshImageGetsTheStartValueAtTheSmallestLength) {
  const int p = 86243, words = (p + 31) / 32;
  std::vector<uint32_t> img = fresh_image(p);
  // Stored times count in units of 32768, so this 10 must come back as 327680. The baseline
  // iteration of 33 must stay, because the pass is still at iteration 1.
  img[words + 4] = 10;
  img[words + 6] = 33;
  ASSERT_NE(set_up(img, p), nullptr);
  EXPECT_EQ(out_, "Using threads: square 256, splice 128.\n");
  EXPECT_EQ(n_, 4096);
  EXPECT_EQ(fft_table[fft_req], 4096);
  EXPECT_EQ(iter_, 1);
  EXPECT_GE(offset_, 0);
  EXPECT_LT(offset_, 32768);
  EXPECT_EQ(img[words], (uint32_t)p);
  EXPECT_EQ(img[words + 1], 4096u);
  EXPECT_EQ(img[words + 3], 0xffffffffu);  // the shift goes to the caller only
  // The length changed (from none): the timing baseline moves to now, the
  // iteration baseline only past iteration 1.
  EXPECT_EQ(t_total_, 327680u);
  EXPECT_EQ(t_base_, 327680u);
  EXPECT_EQ(it_base_, 33);

  std::vector<int32_t> x(x_, x_ + n_);
  EXPECT_EQ(std::vector<uint32_t>(img.begin(), img.begin() + words), start_words(p, offset_));
  EXPECT_EQ(from_device(g_xint, n_), x);
  // The signal is the weighted start value: one digit, weight in [1, 2).
  std::vector<double> sig = from_device(g_x, n_);
  for (int j = 0; j < n_; ++j) {
    if (x[j] == 0) {
      ASSERT_EQ(sig[j], 0.0) << j;
    } else {
      EXPECT_GE(sig[j] / x[j], 1.0);
      EXPECT_LT(sig[j] / x[j], 2.0);
    }
  }
  EXPECT_EQ(from_device(g_err, 1)[0], 0.0f);
  tear_down();
}

TEST_F(EngineSetup, ResumedImageKeepsItsLengthShiftAndTiming) {
  const int p = 86243, words = (p + 31) / 32;
  std::mt19937_64 rng(22);
  std::vector<uint32_t> residue = random_residue(rng, p);
  // The stored 8192 is not the smallest length for this exponent, which is 4096, but it is usable
  // and must be kept.
  std::vector<uint32_t> img = image_of(p, residue, 8192, 500, 1234, 100, 50, 300);
  ASSERT_NE(set_up(img, p), nullptr);
  EXPECT_EQ(out_, "Using threads: square 256, splice 128.\n");  // no length message
  EXPECT_EQ(n_, 8192);
  EXPECT_EQ(iter_, 500);
  EXPECT_EQ(offset_, 1234);
  EXPECT_EQ(t_total_, 100u * 32768);
  EXPECT_EQ(t_base_, 50u * 32768);
  EXPECT_EQ(it_base_, 300);
  EXPECT_EQ(img, image_of(p, residue, 8192, 500, 1234, 100, 50, 300));

  // Balanced digits of the stored residue, uploaded as they are.
  layout l = make_layout(p, n_, false);
  std::vector<int32_t> x(x_, x_ + n_);
  mpz v, ref, m;
  digits_value(v, l, x);
  from_words(ref, residue);
  mersenne(m, p);
  // Congruent, not equal: balancing the digits may change the integer by a multiple of 2^p - 1.
  EXPECT_TRUE(mpz_congruent_p(v.v, ref.v, m.v));
  // The digits here are 10 or 11 bits wide, and one of 11 bits must lie in -1024 to 1023. Digit 0
  // is left out: a carry leaving the top digit comes back there, since 2^p is 1 modulo 2^p - 1.
  for (int j = 1; j < n_; ++j) {
    int half = 1 << (l.width(j) - 1);
    ASSERT_TRUE(x[j] >= -half && x[j] < half) << j << ": " << x[j];
  }
  EXPECT_EQ(from_device(g_xint, n_), x);
  EXPECT_EQ(find_res64(x_, p, n_, offset_), unshifted_res64(ref, p, offset_));
  tear_down();

  // Another usable length asked for: the image takes it, the baselines move.
  fft_req = 10240;
  // The same image goes in again, so the iteration and the shift come from it while the length
  // comes from fft_req.
  ASSERT_NE(set_up(img, p), nullptr);
  EXPECT_EQ(n_, 10240);
  EXPECT_EQ(img[words + 1], 10240u);
  EXPECT_EQ(t_base_, t_total_);
  // Past iteration 1 the baseline moves to the current iteration, unlike the 33 kept for a fresh
  // image.
  EXPECT_EQ(it_base_, 500);
  EXPECT_EQ(offset_, 1234);
  // The reference layout must not install its table: big_bits is the engine's allocation here, and
  // tear_down() frees it.
  layout l2 = make_layout(p, n_, false);
  std::vector<int32_t> x2(x_, x_ + n_);
  digits_value(v, l2, x2);
  EXPECT_TRUE(mpz_congruent_p(v.v, ref.v, m.v));
  tear_down();
}

TEST_F(EngineSetup, StoredLengthWithoutAStateStartsAfresh) {
  // A first pass that ended before any state was stored: length set,
  // shift still -1.
  const int p = 86243, words = (p + 31) / 32;
  std::mt19937_64 rng(23);
  // The random residue must be ignored, because a shift of -1 marks the image as holding no state
  // even though a length is set.
  std::vector<uint32_t> img = image_of(p, random_residue(rng, p), 4096, 1, -1, 0, 0, 0);
  ASSERT_NE(set_up(img, p), nullptr);
  EXPECT_EQ(iter_, 1);
  EXPECT_GE(offset_, 0);
  EXPECT_LT(offset_, 32768);
  EXPECT_EQ(std::vector<uint32_t>(img.begin(), img.begin() + words), start_words(p, offset_));
  std::vector<int32_t> x(x_, x_ + n_);
  EXPECT_EQ(find_res64(x_, p, n_, offset_), 4u);
  EXPECT_EQ(from_device(g_xint, n_), x);
  tear_down();
}

TEST_F(EngineSetup, FreshImageWithAShiftStartsFromFourAtThatShift) {
  const int p = 86243, words = (p + 31) / 32;
  std::vector<uint32_t> img = image_of(p, {}, 0, 1, 321, 0, 0, 0);
  ASSERT_NE(set_up(img, p), nullptr);
  // A shift that the image already carries is used as it stands and no new one is drawn.
  EXPECT_EQ(offset_, 321);
  EXPECT_EQ(std::vector<uint32_t>(img.begin(), img.begin() + words), start_words(p, 321));
  EXPECT_EQ(find_res64(x_, p, n_, offset_), 4u);
  EXPECT_EQ(from_device(g_xint, n_), std::vector<int32_t>(x_, x_ + n_));
  tear_down();
}

TEST_F(EngineSetup, LargeStoredLengthResumesWithoutMessage) {
  const int p = 74207281, words = (p + 31) / 32;
  std::vector<uint32_t> residue = start_words(p, 77);
  std::vector<uint32_t> img = image_of(p, residue, 4194304, 9, 77, 5, 5, 2);
  ASSERT_NE(set_up(img, p), nullptr);
  EXPECT_EQ(out_, "Using threads: square 256, splice 128.\n");
  EXPECT_EQ(n_, 4194304);
  EXPECT_EQ(img[words + 1], 4194304u);
  EXPECT_EQ(t_base_, 5u * 32768);
  EXPECT_EQ(it_base_, 2);
  // The stored residue is 4 rotated by 77, so a result of 4 shows that splitting into digits and
  // undoing the shift both work at this size.
  EXPECT_EQ(find_res64(x_, p, n_, offset_), 4u);
  tear_down();
}

// A device table with a gap: 20996011 needs 1117056 to 1743590 doubles and
// the table jumps from 1024K to 8192K. The fall-back to 1024K cannot hold
// it, so the set-up quits before anything is allocated or stored.
TEST_F(EngineSetup, NoLengthReachingTheLowerBoundQuitsBeforeAnyAllocation) {
  const int p = 20996011, words = (p + 31) / 32;
  // The file is found by the device name and must be there before set_up() builds the table.
  write_file(std::string(device_prop.name) + " fft.txt", "1024\n8192\n");
  std::vector<uint32_t> img = fresh_image(p);
  const std::vector<uint32_t> before = img;
  const size_t allocated = brx_host_allocated_bytes();
  EXPECT_EQ(set_up(img, p), nullptr);
  EXPECT_EQ(out_,
            "The fft length 8192K is too large for exponent 20996011, decreasing to 1024K\n"
            "Something is wrong! Quitting.\n\n");
  EXPECT_EQ(brx_host_allocated_bytes(), allocated);
  EXPECT_EQ(big_bits, nullptr);
  EXPECT_EQ(img, before);
  EXPECT_EQ(img[words + 1], 0u);
}

TEST_F(EngineSetup, BuffersHaveTheirSizesAndTheErrorWordIsCleared) {
  const int n = 8192;
  size_t before = brx_host_allocated_bytes();
  alloc_gpu_mem(n);
  // The factor is the sum of the per-element sizes listed below: 8 + 2 + 1/2 + 1/4 + 4 + 1/4 +
  // 1/16 + 1/32 + 1/16 = 15.15625. The 516 is the extra 512 bytes of g_ittp and the 4 bytes of
  // g_err. For n = 8192 that makes 124676 bytes.
  EXPECT_EQ(brx_host_allocated_bytes() - before, (size_t)(15.15625 * n) + 516);
  struct buf {
    const void* p;
    size_t bytes;
  };
  const buf bufs[] = {{g_x, 8u * n},          {g_ct, 2u * n},       {g_ittp, n / 2u + 512},
                      {g_ttp1_base, n / 4u},  {g_xint, 4u * n},     {g_s, n / 4u},
                      {g_data, n / 16u},      {g_carry, n / 32u},   {g_carryl, n / 16u},
                      {g_err, 4u}};
  for (const buf& b : bufs) {
    EXPECT_TRUE(brx_host_device_range(b.p, b.bytes));
    // One byte more must fall outside the buffer, which pins the size from above as well.
    EXPECT_FALSE(brx_host_device_range(b.p, b.bytes + 1));
  }
  EXPECT_EQ(from_device(g_err, 1)[0], 0.0f);

  float e = 0.3f;
  cudaMemcpy(g_err, &e, sizeof e, cudaMemcpyHostToDevice);
  float maxerr = 0.2f;
  // Scales the host's maximum by the factor and clears the device's error word, so a factor of 0
  // clears both.
  reset_err(&maxerr, 0.75f);
  EXPECT_EQ(maxerr, 0.2f * 0.75f);
  EXPECT_EQ(from_device(g_err, 1)[0], 0.0f);
  cudaMemcpy(g_err, &e, sizeof e, cudaMemcpyHostToDevice);
  reset_err(&maxerr, 0.0f);
  EXPECT_EQ(maxerr, 0.0f);
  EXPECT_EQ(from_device(g_err, 1)[0], 0.0f);

  // Only buffers were allocated and no plan was made, so the plan must not be destroyed.
  free_gpu_mem(0);
  EXPECT_EQ(brx_host_allocated_bytes(), before);
  EXPECT_EQ(g_x, nullptr);
}

TEST_F(EngineSetup, TearDownDestroysThePlanOnlyWhenAsked) {
  const int p = 86243;
  std::vector<uint32_t> img = fresh_image(p);
  ASSERT_NE(set_up(img, p), nullptr);
  int live = brx_host_cufft_live_handles();
  EXPECT_GE(live, 1);
  free_gpu_mem(0);
  EXPECT_EQ(brx_host_cufft_live_handles(), live);
  // The call with 0 left the plan alive, so the test destroys it before the next set_up() makes
  // another.
  EXPECT_EQ(cufftDestroy(fft_plan), CUFFT_SUCCESS);
  std::free(x_);
  std::free(big_bits);
  x_ = nullptr;
  big_bits = nullptr;

  ASSERT_NE(set_up(img, p), nullptr);
  // The same count as after the first set-up shows that no handle was left over.
  EXPECT_EQ(brx_host_cufft_live_handles(), live);
  // The plan goes first: a failing destroy ends before any buffer is freed.
  use("fail=cufftDestroy:1");
  EXPECT_EXIT(free_gpu_mem(1), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
              death_message("^Brannoxel\\([0-9]+\\) : cufftSafeCall\\(\\) CUFFT error [0-9]+: CUFFT_[A-Z_]+$"));
  use("fail=cudaFree:4");
  // The death happens in a child process, so the plan and the buffers of this process stay whole
  // for the tear_down() below.
  EXPECT_EXIT(free_gpu_mem(1), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
              death_message("^Brannoxel\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error [0-9]+: .*\\.\n$"));
  // Lifts the forced failure, or the real tear-down would run into it.
  use(nullptr);
  tear_down();
  EXPECT_EQ(brx_host_cufft_live_handles(), live - 1);
}

}  // namespace

// The careful round-off test against scripted errors: the iteration is
// replaced by one that reports chosen errors and moves the shift as a real
// one does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "testrun/testrun.h"
#include "unit/app_test_util.h"

namespace {

struct call {
  int iter, flags, error_iterations;
};

std::function<float(int)> script;  // error of the i-th call
std::vector<call> calls;

float scripted_iteration(int p, int, int iter, int* offset, float* maxerr, int flags) {
  calls.push_back({iter, flags, settings.ErrorIterations});
  *offset = int((2LL * *offset) % p);
  float e = script(int(calls.size()) - 1);
  if (e > *maxerr) *maxerr = e;
  return e;
}

class CarefulRoundoff : public testing::Test {
 protected:
  void SetUp() override {
    saved_iteration_ = driver_iteration;
    driver_iteration = scripted_iteration;
    calls.clear();
    settings.ErrorIterations = 100;
    fft_req = 5;
    alloc_gpu_mem(N);  // reset_err clears the device error word
  }
  void TearDown() override {
    free_gpu_mem(0);
    driver_iteration = saved_iteration_;
  }
  // Runs the test from iteration 1 with shift 77; output into out_.
  int run(std::function<float(int)> errors) {
    script = std::move(errors);
    calls.clear();
    j_ = 1;
    offset_ = 77;
    testing::internal::CaptureStdout();
    int r = careful_roundoff_test(P, N, &j_, &offset_);
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }
  static constexpr int P = 86243, N = 4096;
  int j_ = 0, offset_ = 0;
  std::string out_;
  float (*saved_iteration_)(int, int, int, int*, float*, int) = nullptr;
};

// The average the test forms: a single-precision sum of the 1000 errors.
float average_of(const std::function<float(int)>& errors) {
  float sum = 0;
  for (int i = 0; i < 1000; i++) sum += errors(i);
  return float(double(sum) / 1000.0);
}

const char HEAD[] =
    "Running careful round off test for 1000 iterations.\n"
    "If average error > 0.25, or maximum error > 0.35,\n"
    "the test will restart with a longer FFT.\n";

TEST_F(CarefulRoundoff, PassMovesToIteration1001) {
  // 0.1 everywhere, 0.3 once in the block before 500.
  ASSERT_EQ(run([](int i) { return i == 450 ? 0.3f : 0.1f; }), 0);
  EXPECT_EQ(j_, 1001);
  int shift = 77;
  for (int i = 0; i < 1000; i++) shift = int(2LL * shift % P);
  EXPECT_EQ(offset_, shift);
  EXPECT_EQ(fft_req, 5);
  EXPECT_EQ(settings.ErrorIterations, 100);

  ASSERT_EQ(calls.size(), 1000u);
  for (int i = 0; i < 1000; i++) {
    EXPECT_EQ(calls[i].iter, 1 + i);
    EXPECT_EQ(calls[i].flags, i < 999 ? 2 : 1) << i;
    EXPECT_EQ(calls[i].error_iterations, 1) << i;  // every iteration measured
  }

  // Nine block lines, the block maximum reset after each.
  std::string expected = HEAD;
  for (int i = 100; i <= 900; i += 100) {
    float sum = 0;
    for (int k = 0; k <= i; k++) sum += k == 450 ? 0.3f : 0.1f;
    char line[128];
    std::snprintf(line, sizeof line, "Iteration  %d, average error = %5.5f, max error = %5.5f\n", i,
                  double(sum / float(i + 1)), i == 500 ? 0.3 : 0.1);
    expected += line;
  }
  char last[160];
  std::snprintf(last, sizeof last,
                "Iteration 1000, average error = %5.5f <= 0.25 (max error = 0.30000), "
                "continuing test.\n",
                double(average_of([](int i) { return i == 450 ? 0.3f : 0.1f; })));
  expected += last;
  EXPECT_EQ(out_, expected);
  EXPECT_NE(out_.find("average error = 0.10020 <="), std::string::npos);
}

TEST_F(CarefulRoundoff, SingleErrorLimitIsTheDouble035) {
  // 0.35f lies just below the double 0.35 and passes; the next float fails.
  ASSERT_EQ(run([](int i) { return i == 300 ? 0.35f : 0.01f; }), 0);
  EXPECT_EQ(j_, 1001);

  float above = std::nextafter(0.35f, 1.0f);
  ASSERT_EQ(run([above](int i) { return i == 300 ? above : 0.01f; }), 1);
  EXPECT_EQ(calls.size(), 301u);
  EXPECT_EQ(j_, 1);
  EXPECT_EQ(offset_, 77);
  EXPECT_EQ(fft_req, 6);
  EXPECT_EQ(settings.ErrorIterations, 100);
  EXPECT_NE(out_.find("Iteration  200, average error = 0.01000, max error = 0.01000\n"
                      "Iteration = 300 < 1000 && err = 0.35000 > 0.35, increasing n from 4K\n"),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("Iteration  300"), std::string::npos);
}

TEST_F(CarefulRoundoff, ErrorInTheFirstIterationFailsAtOnce) {
  ASSERT_EQ(run([](int) { return 0.5f; }), 1);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(out_, std::string(HEAD) +
                      "Iteration = 0 < 1000 && err = 0.50000 > 0.35, increasing n from 4K\n");
  EXPECT_EQ(fft_req, 6);
}

TEST_F(CarefulRoundoff, AverageLimit) {
  // Exactly 0.25 on average passes.
  ASSERT_EQ(run([](int) { return 0.25f; }), 0);
  EXPECT_NE(out_.find("Iteration 1000, average error = 0.25000 <= 0.25 (max error = 0.25000), "
                      "continuing test.\n"),
            std::string::npos);

  // Above it fails; the maximum shown is that of the last block (after 900).
  ASSERT_EQ(run([](int i) { return i == 850 ? 0.34f : i == 950 ? 0.3f : 0.26f; }), 1);
  EXPECT_EQ(fft_req, 6);
  EXPECT_EQ(j_, 1);
  EXPECT_EQ(settings.ErrorIterations, 100);
  char line[160];
  std::snprintf(line, sizeof line,
                "Iteration 1000, average error = %5.5f > 0.25 (max error = 0.30000), "
                "increasing FFT length and restarting\n",
                double(average_of([](int i) { return i == 850 ? 0.34f : i == 950 ? 0.3f : 0.26f; })));
  EXPECT_NE(out_.find(line), std::string::npos) << out_;
  EXPECT_NE(out_.find("average error = 0.26012 >"), std::string::npos);
}

// A failed iteration is no error value: the test stops there and leaves
// the recovery to its caller.
TEST_F(CarefulRoundoff, DeviceFailureEndsTheTestAtOnce) {
  EXPECT_EQ(run([](int i) { return i == 500 ? -1.0f : 0.1f; }), CAREFUL_DEVICE_FAILURE);
  EXPECT_EQ(calls.size(), 501u);
  EXPECT_EQ(j_, 1);
  EXPECT_EQ(offset_, 77);
  EXPECT_EQ(fft_req, 5);
  EXPECT_EQ(settings.ErrorIterations, 100);
  EXPECT_EQ(out_.find("increasing"), std::string::npos) << out_;
}

}  // namespace

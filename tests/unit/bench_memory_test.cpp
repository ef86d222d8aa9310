// The memory test's compare and copy steps, and a whole short run on the
// host device with a small free memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "bench/bench.h"
#include "engine/engine.h"
#include "platform/host/host_device.h"

namespace {

// Checks the memory test on two levels. The fixture holds two adjacent device chunks and an error
// counter on the host device; tests upload patterns, run the compare or copy step, and read back
// the counter and chunks. The last test does not use the fixture: it configures a device with
// little free memory, captures the console output of a complete run and checks its messages and
// progress rows. Both restore the default host configuration at the end.
class MemoryTestDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(brx_host_configure(nullptr), 0);
    ASSERT_EQ(cudaMalloc((void**)&chunks_, 2 * MEMTEST_CHUNK_BYTES), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void**)&counter_, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(counter_, 0, sizeof(int)), cudaSuccess);
  }
  void TearDown() override {
    cudaFree(chunks_);
    cudaFree(counter_);
    brx_host_configure(nullptr);
  }
  void upload(int chunk, const std::vector<double>& v) {
    // v must hold a full chunk, since MEMTEST_CHUNK_BYTES are read from it whatever its size. The
    // offset counts doubles, not bytes.
    ASSERT_EQ(cudaMemcpy(chunks_ + (size_t)chunk * MEMTEST_CHUNK_DOUBLES, v.data(),
                         MEMTEST_CHUNK_BYTES, cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  std::vector<double> download(int chunk) {
    std::vector<double> v(MEMTEST_CHUNK_DOUBLES);
    cudaMemcpy(v.data(), chunks_ + (size_t)chunk * MEMTEST_CHUNK_DOUBLES, MEMTEST_CHUNK_BYTES,
               cudaMemcpyDeviceToHost);
    return v;
  }
  int counted() {
    // Starts at -1, a count the tests never expect, so a failed read cannot pass as zero errors.
    int c = -1;
    cudaMemcpy(&c, counter_, sizeof(int), cudaMemcpyDeviceToHost);
    return c;
  }
  static std::vector<double> ramp(double scale) {
    std::vector<double> v(MEMTEST_CHUNK_DOUBLES);
    // Values repeat every 9973 entries, so neighbours differ and a shifted copy would be noticed.
    for (int i = 0; i < MEMTEST_CHUNK_DOUBLES; ++i) v[i] = scale * (i % 9973) - 17.25;
    return v;
  }
  double* chunks_ = nullptr;
  int* counter_ = nullptr;
};

TEST_F(MemoryTestDevice, CompareCountsEachDifferingDoubleOnce) {
  std::vector<double> a = ramp(1.5), b = a;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  b[0] += 1.0;
  b[17] = -b[17] - 1.0;
  // The smallest possible change, in the last double: it catches both a tolerance in the
  // comparison and a loop that stops short.
  b[MEMTEST_CHUNK_DOUBLES - 1] = std::nextafter(b[MEMTEST_CHUNK_DOUBLES - 1], 1e300);
  a[100] = b[100] = nan;  // a NaN never equals anything
  a[200] = 0.0;           // +0 equals -0
  b[200] = -0.0;
  upload(0, a);
  upload(1, b);
  memtest_compare(chunks_, chunks_ + MEMTEST_CHUNK_DOUBLES, counter_);
  // Indexes 0, 17, 100 and the last one count. Index 200 does not, so the comparison is by value
  // and not by bit pattern.
  EXPECT_EQ(counted(), 4);
  // The counter is only ever added to.
  memtest_compare(chunks_ + MEMTEST_CHUNK_DOUBLES, chunks_, counter_);
  EXPECT_EQ(counted(), 8);
}

TEST_F(MemoryTestDevice, CopyStepMakesTheNextChunkEqual) {
  // The two ramps differ except where the index is a multiple of 9973, so chunk 0 can match src
  // only if the copy really took place.
  const std::vector<double> src = ramp(-0.75), other = ramp(3.0);
  upload(0, other);
  upload(1, src);
  // Copies chunk 1 over chunk 0 and then compares them. The reverse direction would leave the
  // contents of other in both.
  memtest_copy_compare(chunks_, 1, 0, counter_);
  EXPECT_EQ(counted(), 0);
  EXPECT_EQ(download(0), src);
  EXPECT_EQ(download(1), src);
  // One chunk only: copied onto itself, still nothing counted.
  memtest_copy_compare(chunks_, 0, 0, counter_);
  EXPECT_EQ(counted(), 0);
  EXPECT_EQ(download(0), src);
}

TEST(MemoryTestRun, ShortRunOnReducedSizeFindsNoErrors) {
  ASSERT_EQ(brx_host_configure("free=60M,planner=estimate"), 0);
  settings.DeviceNumber = 0;
  threads[0] = 256;
  testing::internal::CaptureStdout();
  memory_test_run(5, 1, 5);
  const std::string out = testing::internal::GetCapturedStdout();
  // Reset before the first ASSERT below, which would leave the test early and keep the 60M limit
  // for later tests.
  brx_host_configure(nullptr);

  // What other tests left allocated counts against the 60M.
  std::smatch free_line;
  ASSERT_TRUE(std::regex_search(out, free_line, std::regex("CUDA reports (\\d+)M of \\d+M GPU memory free.\n")))
      << out;
  // Two chunks of 25M need 50M. With less free, the requested size 5 would shrink to 1 and the
  // messages below would differ.
  EXPECT_GE(std::stoi(free_line[1]), 50);
  EXPECT_LE(std::stoi(free_line[1]), 60);
  EXPECT_NE(out.find("Reducing size to 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nInitializing memory test using 50MB of memory on device 0...\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Beginning test.\n\n"), std::string::npos) << out;

  // Two chunks by five patterns: ten blocks in order.
  const std::regex line(
      "Position (\\d+), Data Type (\\d), Iteration (\\d+), Errors: (\\d+), completed "
      "([0-9.]+)%, Read ([0-9.]+|inf)GB/s, Write ([0-9.]+|inf)GB/s, ETA (\\d+:\\d\\d)\\)\n");
  std::vector<std::smatch> rows;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    rows.push_back(*it);
  // Fatal on purpose: the loop below indexes ten rows.
  ASSERT_EQ(rows.size(), 10u) << out;
  for (int i = 0; i < 10; ++i) {
    // The pattern changes fastest. Row 7 is position 1, data type 2, with 800000 iterations so far
    // and 80.00 percent done; the iteration count runs on across positions.
    EXPECT_EQ(std::stoi(rows[i][1]), i / 5);
    EXPECT_EQ(std::stoi(rows[i][2]), i % 5);
    EXPECT_EQ(std::stol(rows[i][3]), 100000L * (i + 1));
    EXPECT_EQ(std::stoi(rows[i][4]), 0);
    char done[16];
    std::snprintf(done, sizeof done, "%2.2f", 10.0 * (i + 1));
    EXPECT_EQ(rows[i][5].str(), done);
  }
  EXPECT_EQ(rows[9][8].str(), "0:00");
  EXPECT_NE(out.find("Test complete. Total errors: 0.\n"), std::string::npos) << out;
}

}  // namespace

namespace {

struct memtest_outcome {
  int result;
  std::string out, err;
};

memtest_outcome run_failing(const std::string& device, int size, int block_copies) {
  EXPECT_EQ(brx_host_configure(("planner=estimate," + device).c_str()), 0);
  settings.DeviceNumber = 0;
  threads[0] = 256;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  memtest_outcome o;
  o.result = memory_test_run(size, 1, block_copies);
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  brx_host_configure(nullptr);
  return o;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

const char launch_failure[] = "cudaSafeCall() Runtime API error 719: unspecified launch failure.";

// The host's control flow around failures, not the kernels: these stay out
// of the checked thread orders, where the 25 MiB copies crawl.
TEST(MemtestDeviceFailure, FailedLaunchEndsTheTestWithoutAVerdictFromIt) {
  // Two chunks, five copies a block: the patterns take launches 1 to 3, the
  // ten blocks launches 4 to 103, a copy and a compare per step.
  for (int n : {1, 3, 4, 14, 58, 103, 104}) {
    const memtest_outcome o = run_failing("fail=launch:" + std::to_string(n), 2, 5);
    const std::string row = "launch:" + std::to_string(n) + "\n" + o.out + o.err;
    const int blocks_before = n < 4 ? 0 : std::min(10, (n - 4) / 10);
    EXPECT_EQ(count_of(o.out, "Position "), blocks_before) << row;
    EXPECT_EQ(count_of(o.out, "Beginning test."), n < 4 ? 0 : 1) << row;
    if (n > 103) {
      EXPECT_EQ(o.result, 0) << row;
      EXPECT_EQ(o.err, "") << row;
      EXPECT_EQ(count_of(o.out, "Test complete. Total errors: 0.\n"), 1) << row;
      continue;
    }
    EXPECT_EQ(o.result, -1) << row;
    EXPECT_EQ(count_of(o.err, launch_failure), 1) << row;
    EXPECT_EQ(count_of(o.out, "Test complete"), 0) << row;
  }
}

TEST(MemtestDeviceFailure, FailedSynchronisationIsToldAndItsBlockGivesNoVerdict) {
  // One chunk, 100 copies a block: one synchronisation at the end of each of
  // the five blocks (a run that reaches the end is the test above).
  for (int n : {1, 2}) {
    const memtest_outcome o = run_failing("fail=cudaDeviceSynchronize:" + std::to_string(n), 1, 100);
    const std::string row = "cudaDeviceSynchronize:" + std::to_string(n) + "\n" + o.out + o.err;
    EXPECT_EQ(count_of(o.out, "Position "), n - 1) << row;
    EXPECT_EQ(o.result, -1) << row;
    EXPECT_EQ(count_of(o.err, "cudaDeviceSynchronize() Runtime API error 719: unspecified launch failure."), 1)
        << row;
    EXPECT_EQ(count_of(o.err, launch_failure), 1) << row;
    EXPECT_EQ(count_of(o.out, "Test complete"), 0) << row;
  }
}

}  // namespace

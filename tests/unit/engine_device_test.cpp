// Failure checks of runtime and FFT-library calls, and the thread widths on
// devices selected through the host layer's override.
#include <gtest/gtest.h>

#include <string>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform_fixture.h"
#include "support/portable.h"

namespace {

// Provokes failing runtime and FFT-library calls and checks the message, the exit status and
// whether the program goes on, then checks what init_device and set_threads make of a described
// device. A test states the device or the failure as an override text, and select() puts the text
// in force and runs init_device(0), which fills the globals the checks read. Those globals outlive
// a test, so the tear-down selects the device once more after the base class has finished.
class EngineDevice : public HostDeviceTest {
 protected:
  void SetUp() override {
    HostDeviceTest::SetUp();
    settings.DeviceNumber = 0;
    settings.threads_given = 0;  // no thread table file
    // Kernels of earlier tests may have left worker threads: a death runs
    // in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    HostDeviceTest::TearDown();
    init_device(0);
  }
  // The text must be in force before init_device runs, because that call is where the device's
  // properties are read.
  static void select(const char* text) {
    use(text);
    init_device(0);
  }
};

TEST_F(EngineDevice, CufftFailuresNameTheResultAndEndWithMinusOne) {
  const char* names[] = {"CUFFT_INVALID_PLAN",   "CUFFT_ALLOC_FAILED", "CUFFT_INVALID_TYPE",
                         "CUFFT_INVALID_VALUE",  "CUFFT_INTERNAL_ERROR", "CUFFT_EXEC_FAILED",
                         "CUFFT_SETUP_FAILED",   "CUFFT_INVALID_SIZE", "CUFFT_UNALIGNED_DATA"};
  // Codes 1 to 9 index the table as r - 1: code 6 must print names[5], CUFFT_EXEC_FAILED.
  for (int r = 1; r <= 9; ++r)
    EXPECT_EXIT(cufftSafeCall(r, 321), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
                death_message("^Brannoxel\\(321\\) : cufftSafeCall\\(\\) CUFFT error " + std::to_string(r) + ": " +
                    names[r - 1] + "$"));
  // A code just past the named range, one far beyond it and a negative one must get the fallback
  // text.
  for (int r : {10, 77, -1})
    EXPECT_EXIT(cufftSafeCall(r, 9), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
                death_message("^Brannoxel\\(9\\) : cufftSafeCall\\(\\) CUFFT error " + std::to_string(r) +
                    ": CUFFT Unknown error code\n$"));
  // An exit here would end the whole test program, so coming back is the check.
  cufftSafeCall(0, 1);  // success returns
}

TEST_F(EngineDevice, RuntimeFailuresPrintTheCallsLineAndErrorText) {
  const std::string text = std::string(cudaGetErrorString(cudaErrorMemoryAllocation));
  EXPECT_EXIT(cuda_safe_call_check(cudaErrorMemoryAllocation, 42), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
              death_message("^Brannoxel\\(42\\) : cudaSafeCall\\(\\) Runtime API error 2: " + text + "\\.\n$"));
  // A failed device allocation ends the set-up the same way.
  use("fail=cudaMalloc:3");
  // The threadsafe style runs this test again from its start in the child, so the override above
  // is in force there too. The line number is the engine's own and is matched as any digits.
  EXPECT_EXIT(alloc_gpu_mem(4096), testing::ExitedWithCode(EXIT_STATUS_MINUS_ONE),
              death_message("^Brannoxel\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error [0-9]+: .*\\.\n$"));

  // The report-only form goes on.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cuda_report_error(cudaErrorInvalidValue, 7), 1);
  EXPECT_EQ(cuda_report_error(cudaSuccess, 8), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Brannoxel(7) : cudaSafeCall() Runtime API error 1: " +
                std::string(cudaGetErrorString(cudaErrorInvalidValue)) + ".\n");

  use("fail=cudaDeviceSynchronize:1");
  testing::internal::CaptureStderr();
  // The override fails the first synchronize call, so the second must succeed and add nothing to
  // the output.
  EXPECT_EQ(cuda_sync_report(55), 1);
  EXPECT_EQ(cuda_sync_report(56), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Brannoxel(55) : cudaDeviceSynchronize() Runtime API error ", 0), 0u) << err;
  // The first newline is also the last character: exactly one line was printed.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(EngineDevice, SelectionReadsTheDeviceEveryTime) {
  select("name=First,threads=512,grid=65535,cc=3.5");
  EXPECT_STREQ(device_prop.name, "First");
  EXPECT_EQ(device_prop.maxThreadsPerBlock, 512);
  EXPECT_EQ(device_prop.maxGridSize[0], 65535);
  EXPECT_EQ(device_prop.major, 3);
  // After a reset the same call selects and reads again, silently.
  select("name=Second,runtime=12040,driver=12080,uuid=GPU-77");
  EXPECT_STREQ(device_prop.name, "Second");
  EXPECT_EQ(runtime_version, 12040);
  EXPECT_EQ(driver_version, 12080);
  EXPECT_STREQ(device_uuid, "GPU-77");
  // A failing management library leaves the text it had.
  select("nvml=fail");
  EXPECT_STREQ(device_uuid, "GPU-77");
}

// Puts the widths and the call into one statement for EXPECT_EXIT, so the child sets the globals
// itself.
void set_widths(int n, int t0, int t1) {
  threads[0] = t0;
  threads[1] = t1;
  set_threads(n);
}

TEST_F(EngineDevice, ThreadWidthsFollowTheSelectedDevice) {
  select("grid=65535,threads=1024");
  // 65536 * 1024 / (4 * 256) = 65536, one above the grid limit of 65535.
  EXPECT_EXIT(set_widths(65536 * 1024, 256, 128), testing::ExitedWithCode(2),
              "^The fft 65536K is too big for this device.\n$");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // 32768 * 1024 / (4 * 64) = 131072 blocks. Doubling the width to 128 leaves 65536, still one too
  // many, and 256 gives 32768, which fits.
  set_widths(32768 * 1024, 64, 128);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(threads[0], 256);
  EXPECT_EQ(threads[1], 128);
  EXPECT_EQ(err,
            "fft length / (4 * threads[0]) = 131072 must be less than the max block size = 65535\n"
            "Increasing threads[0] to 256\n");
  EXPECT_EQ(out, "Using threads: square 256, splice 128.\n");

  // 256 threads per block cap both widths.
  select("threads=300");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The device allows 300 threads, and a width must be a power of two, so the cap is 256.
  set_widths(4096 * 1024, 512, 1024);
  err = testing::internal::GetCapturedStderr();
  // The text is not needed, but the capture must end before another one can begin.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(threads[0], 256);
  EXPECT_EQ(threads[1], 256);
  EXPECT_EQ(err,
            "threads[0] = 512 must be no more than 256, changing to 256.\n"
            "threads[1] = 1024 must be no more than 256, changing to 256.\n");

  // A grid limit that needs 2^11 per block is beyond any device block.
  select("grid=1024");
  EXPECT_EXIT(set_widths(2048 * 1024, 256, 128), testing::ExitedWithCode(2),
              "^The fft 2048K is too big for this device.\n$");
}

}  // namespace

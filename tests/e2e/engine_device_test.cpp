// Device selection, refusals and the device report of the built program,
// on devices described through the host layer's override.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// Runs the program once per case on a device described in BRANNOXEL_HOST_DEVICE and compares its
// output and exit code with fixed texts. run_on gives a run its own temporary folder and a
// two-minute limit, and asks for the report with -info unless the caller passes other arguments.
// An empty device leaves the variable out. The cases go from refused devices through the full
// report to a failing runtime call.
run_result run_on(const std::string& device, std::vector<std::string> args = {"-info"}) {
  temp_dir d;
  run_options o;
  o.args = std::move(args);
  o.dir = d.path();
  o.stdin_devnull = true;
  o.timeout_s = 120;
  if (!device.empty()) o.env = {{"BRANNOXEL_HOST_DEVICE", device}};
  return run_program(o);
}

// Both compute capability refusals end with this text; the refusal for a missing device does not.
const char cards[] = "See https://developer.nvidia.com/cuda-gpus for a list of cards\n\n";

TEST(EngineDevice, UnusableDevicesAreRefusedOnStandardOutput) {
  const std::string no_device =
      "device_number >=  device_count ... exiting\n"
      "(If you didn't select a device this is probably a driver problem)\n\n";
  const std::string cc13 =
      std::string("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n") + cards;
  const std::string cc2 =
      std::string("A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0\n\n") + cards;
  struct row {
    std::string device;
    std::vector<std::string> args;
    std::string out;
  };
  // Devices count from 0, so -d 2 with count=2 is out of range and gives the same text as no
  // device at all. Version 1.3 gets past the double precision check and is stopped by the next
  // one.
  const std::vector<row> rows = {
      {"count=0", {"-info"}, no_device},
      {"driver=none", {"-info"}, no_device},
      {"count=2", {"-d", "2", "-info"}, no_device},
      {"cc=1.0", {"-info"}, cc13},
      {"cc=1.2", {"-info"}, cc13},
      // This build is for a toolkit after 7.0.
      {"cc=1.3", {"-info"}, cc2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.device);
    run_result res = run_on(r.device, r.args);
    EXPECT_EQ(res.exit_code, 2) << res.err;
    // main prints one empty line first; nothing of the report follows.
    EXPECT_EQ(res.out, "\n" + r.out);
  }
}

TEST(EngineDevice, CapabilitiesAboveTheLimitPass) {
  // 1.4 lies just above 1.3, the highest version refused in the table above.
  for (const char* cc : {"cc=1.4", "cc=2.0", "cc=9.0"}) {
    SCOPED_TRACE(cc);
    run_result res = run_on(cc);
    EXPECT_NE(res.out.find("------- DEVICE 0 -------\n"), std::string::npos) << res.out;
    // Both refusal texts contain these words, while the report labels the value Compatibility.
    EXPECT_EQ(res.out.find("compute capability"), std::string::npos);
  }
}

TEST(EngineDevice, ReportShowsTheDeviceAsTheRuntimeDescribesIt) {
  // Device 1 exists because count=2. The clocks come out divided by 1000, 1755000 as 1755, and
  // 12040 is split into 12 and 40.
  run_result res = run_on(
      "name=Report Card X,cc=8.6,clock=1755000,memclock=9501000,ecc=1,runtime=12040,driver=12080,"
      "uuid=GPU-1234-abcd,threads=512,grid=65535,count=2",
      {"-d", "1", "-info"});
  // Digits are enough for values the override leaves open; the pattern takes the line end with it.
  const std::string num = "\\d+\n";
  const std::regex report(
      "^\nBrannoxel v\\S+ 64-bit build, compiled [A-Z][a-z]{2} [ 1-3]\\d \\d{4} @ \\d\\d:\\d\\d:\\d\\d\n\n"
      "binary compiled for CUDA  13\\.0\n"
      "CUDA runtime version      12\\.40\n"
      "CUDA driver version       12\\.80\n\n"
      "------- DEVICE 1 -------\n"
      "name                Report Card X\n"
      "UUID                GPU-1234-abcd\n"
      "ECC Support\\?        Enabled\n"
      "Compatibility       8\\.6\n"
      "clockRate \\(MHz\\)     1755\n"
      "memClockRate \\(MHz\\)  9501\n"
      "totalGlobalMem      " + num +
      "totalConstMem       " + num +
      "l2CacheSize         " + num +
      "sharedMemPerBlock   " + num +
      "regsPerBlock        " + num +
      "warpSize            32\n"
      "memPitch            " + num +
      "maxThreadsPerBlock  512\n"
      "maxThreadsPerMP     " + num +
      "multiProcessorCount " + num +
      "maxThreadsDim\\[3\\]    \\d+,\\d+,\\d+\n"
      "maxGridSize\\[3\\]      65535,\\d+,\\d+\n"
      "textureAlignment    " + num +
      "deviceOverlap       \\d+\n"
      "pciDeviceID         \\d+\n"
      "pciBusID            \\d+\n\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(res.out, m, report)) << res.out;
}

TEST(EngineDevice, NoReportUnlessAskedAndAnEmptyUuidWhenNvmlFails) {
  run_result quiet = run_on("name=Quiet Card", {});
  EXPECT_EQ(quiet.out.find("DEVICE"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Brannoxel"), std::string::npos) << quiet.out;

  run_result res = run_on("nvml=fail");
  // The label keeps its padding and the line ends right after it, so the value is empty.
  EXPECT_NE(res.out.find("\nUUID                \nECC Support?"), std::string::npos) << res.out;
}

TEST(EngineDevice, RefusedBlockingFlagEndsWithTheRuntimeError) {
  run_result res = run_on("fail=cudaSetDeviceFlags:1");
  EXPECT_EQ(res.exit_code, 255);
  std::smatch m;
  // Other lines may come first, but the error must be the last one on standard error.
  EXPECT_TRUE(std::regex_search(res.err, m,
                                std::regex("^(.*\n)*Brannoxel\\(\\d+\\) : cudaSafeCall\\(\\) Runtime API error "
                                           "\\d+: [^\n]+\\.\n$")))
      << res.err;
  EXPECT_EQ(res.out.find("DEVICE"), std::string::npos);
}

}  // namespace

// The host device description, its test-only override and fault injection.
#include <omp.h>

#include <cstring>
#include <string>

#include "platform/gpu_api.h"
#include "platform/host/host_device.h"
#include "tests/unit/platform_fixture.h"

namespace {

// Checks how an override text becomes a host device description, and how that description then
// shows through the cuda, cufft and nvml calls. The parser tests fill a config with the defaults,
// apply a text to it and look at the fields or the refusal. The HostDevice tests install a text
// with use() and then make ordinary runtime calls; without use() they see the built-in device.
// Faults count the uses of a named call, so the number and order of calls after use() decide which
// one fails.
brx_host_device_config parsed(const char* text) {
  brx_host_device_config cfg;
  brx_host_default_config(&cfg);
  char err[200];
  EXPECT_EQ(0, brx_host_parse_config(text, &cfg, err, sizeof err)) << text << ": " << err;
  return cfg;
}

TEST(HostOverrideParser, ReadsEveryItem) {
  brx_host_device_config cfg = parsed(
      "count=3,cc=1.3,threads=512,grid=65535,name=Tiny Card,free=64M,total=2G,clock=1582000,"
      "memclock=7001000,ecc=1,runtime=7050,driver=9010,uuid=GPU-1234,planner=estimate,"
      "wisdom=/tmp/w,nvml=fail,fail=cudaMemcpy:5,fail=cufftPlan1d:2+:8");
  EXPECT_EQ(3, cfg.count);
  // The value of cc is split at the dot, so 1.3 gives major 1 and minor 3.
  EXPECT_EQ(1, cfg.major);
  EXPECT_EQ(3, cfg.minor);
  EXPECT_EQ(512, cfg.max_threads);
  EXPECT_EQ(65535, cfg.max_grid[0]);
  EXPECT_STREQ("Tiny Card", cfg.name);
  // Size suffixes are powers of 1024: 64M is 64 * 1048576 = 67108864 bytes. The LL matters for the
  // total below, since 2 << 30 is 2147483648, one more than a 32-bit int holds.
  EXPECT_EQ(64LL << 20, cfg.free_bytes);
  EXPECT_EQ(2LL << 30, cfg.total_bytes);
  EXPECT_EQ(1582000, cfg.clock_khz);
  EXPECT_EQ(7001000, cfg.mem_clock_khz);
  EXPECT_EQ(1, cfg.ecc);
  EXPECT_EQ(7050, cfg.runtime_version);
  EXPECT_EQ(9010, cfg.driver_version);
  EXPECT_FALSE(cfg.no_driver);
  EXPECT_STREQ("GPU-1234", cfg.uuid);
  EXPECT_EQ(BRX_PLAN_ESTIMATE, cfg.planner);
  EXPECT_STREQ("/tmp/w", cfg.wisdom);
  EXPECT_TRUE(cfg.nvml_fail);
  // A repeated fail item adds an entry instead of replacing the one before, and entries keep the
  // order of the text. This must be an ASSERT because the lines below index both entries.
  ASSERT_EQ(2, cfg.fault_count);
  EXPECT_STREQ("cudaMemcpy", cfg.faults[0].name);
  EXPECT_EQ(5, cfg.faults[0].nth);
  EXPECT_FALSE(cfg.faults[0].from_on);
  // With no code in the text the field stays -1, which leaves the choice of error to the call that
  // fails.
  EXPECT_EQ(-1, cfg.faults[0].code);
  EXPECT_STREQ("cufftPlan1d", cfg.faults[1].name);
  EXPECT_EQ(2, cfg.faults[1].nth);
  // In "2+:8" the plus sign means the second use and those after it, and 8 is the code to return.
  EXPECT_TRUE(cfg.faults[1].from_on);
  EXPECT_EQ(8, cfg.faults[1].code);
}

TEST(HostOverrideParser, NoOverrideAndBlankItemsKeepTheBuiltInDevice) {
  brx_host_device_config base;
  brx_host_default_config(&base);
  // Empty items between commas are skipped. The last text has one real item, and its count of 1
  // equals the built-in count, so the comparison with base still holds.
  for (const char* text : {"", ",", ",,count=1,"}) {
    brx_host_device_config cfg = parsed(text);
    EXPECT_EQ(base.count, cfg.count) << text;
    EXPECT_STREQ(base.name, cfg.name) << text;
    EXPECT_EQ(0, cfg.fault_count) << text;
  }
  brx_host_device_config none = base;
  // A null text counts as no override and succeeds, even with no message buffer to write to.
  EXPECT_EQ(0, brx_host_parse_config(nullptr, &none, nullptr, 0));
  EXPECT_EQ(base.count, none.count);
}

TEST(HostOverrideParser, DriverNoneMeansNoDriverAndVersionZero) {
  brx_host_device_config cfg = parsed("driver=none");
  EXPECT_TRUE(cfg.no_driver);
  EXPECT_EQ(0, cfg.driver_version);
}

TEST(HostOverrideParser, RefusesWhatItCannotRead) {
  // Most rows break one rule each: a missing value, a number out of range, trailing characters, an
  // unknown word or an unknown key. The last row shows that a good first item does not rescue a
  // text with a bad one after it.
  const char* bad[] = {
      "count",          "count=",           "count=-1",        "count=65",
      "count=2x",       "cc=7",             "cc=7.",           "cc=x.5",
      "cc=7.10",        "threads=0",        "grid=0",          "name=",
      "free=12T",       "free=-5",          "ecc=2",           "nvml=on",
      "planner=fast",   "fail=cudaMemcpy",  "fail=:3",         "fail=cudaMemcpy:0",
      "fail=cudaMemcpy:x", "fail=cudaMemcpy:3:", "fail=cudaMemcpy:3:abc", "colour=red",
      "count=1,bogus=2",
  };
  for (const char* text : bad) {
    brx_host_device_config cfg;
    brx_host_default_config(&cfg);
    // Starts as an empty string so that strstr below has terminated text to search even if the
    // parser wrote nothing.
    char err[200] = "";
    EXPECT_EQ(-1, brx_host_parse_config(text, &cfg, err, sizeof err)) << text;
    EXPECT_NE(nullptr, std::strstr(err, "'")) << text << " gave message: " << err;
  }
}

TEST(HostOverrideParser, TooManyFaultsAreRefused) {
  std::string text;
  // The <= makes one item more than the limit. Each item is valid alone and the trailing comma is
  // only a blank item, so the number of faults is the sole reason for the refusal.
  for (int i = 0; i <= BRX_HOST_MAX_FAULTS; ++i) text += "fail=cudaFree:1,";
  brx_host_device_config cfg;
  brx_host_default_config(&cfg);
  char err[200];
  EXPECT_EQ(-1, brx_host_parse_config(text.c_str(), &cfg, err, sizeof err));
}

using HostDevice = HostDeviceTest;

TEST_F(HostDevice, BuiltInDescription) {
  int count = -1;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  EXPECT_EQ(1, count);
  cudaDeviceProp p;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, 0));
  EXPECT_STREQ("Brannoxel host CPU", p.name);
  EXPECT_EQ(7, p.major);
  EXPECT_EQ(5, p.minor);
  EXPECT_EQ(1024, p.maxThreadsPerBlock);
  EXPECT_EQ(2147483647, p.maxGridSize[0]);
  EXPECT_EQ(65535, p.maxGridSize[1]);
  EXPECT_EQ(65535, p.maxGridSize[2]);
  // This value follows the machine that runs the test, so it is compared with OpenMP's processor
  // count and not with a constant.
  EXPECT_EQ(omp_get_num_procs(), p.multiProcessorCount);
  EXPECT_GT(p.totalGlobalMem, (size_t)256 << 20);
  EXPECT_EQ(2000000, brx_prop_clock_rate(p, 0));
  EXPECT_EQ(1600000, brx_prop_memory_clock_rate(p, 0));
  EXPECT_EQ(0, brx_prop_device_overlap(p, 0));
  int v = 0;
  ASSERT_EQ(cudaSuccess, cudaDeviceGetAttribute(&v, cudaDevAttrClockRate, 0));
  // The clock can be asked for through the property struct or as an attribute, and both ways must
  // agree.
  EXPECT_EQ(p.clockRate, v);
  int rt = 0, drv = 0;
  ASSERT_EQ(cudaSuccess, cudaRuntimeGetVersion(&rt));
  ASSERT_EQ(cudaSuccess, cudaDriverGetVersion(&drv));
  EXPECT_EQ(13000, rt);
  EXPECT_EQ(13000, drv);
  EXPECT_EQ(13000, CUDART_VERSION);
  EXPECT_EQ(13000, BRANNOXEL_TOOLKIT_VERSION);
  EXPECT_EQ(1, BRANNOXEL_REFUSE_CC13);
  size_t free_b = 0, total_b = 0;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free_b, &total_b));
  // No limit is set here, so only the relation between free and total memory is checked, not exact
  // sizes.
  EXPECT_GT(free_b, 0u);
  EXPECT_LE(free_b, total_b);
}

TEST_F(HostDevice, OverrideChangesTheReportedDevice) {
  use("count=2,cc=1.2,threads=256,grid=1000,name=Tiny Card,clock=1582000,ecc=1");
  int count = 0;
  ASSERT_EQ(cudaSuccess, cudaGetDeviceCount(&count));
  EXPECT_EQ(2, count);
  cudaDeviceProp p;
  // Asks for the second device, to show that the override describes more than device 0. With
  // count=2 the valid numbers are 0 and 1, so 2 is refused below.
  ASSERT_EQ(cudaSuccess, cudaGetDeviceProperties(&p, 1));
  EXPECT_STREQ("Tiny Card", p.name);
  EXPECT_EQ(1, p.major);
  EXPECT_EQ(2, p.minor);
  EXPECT_EQ(256, p.maxThreadsPerBlock);
  EXPECT_EQ(1000, p.maxGridSize[0]);
  EXPECT_EQ(1582000, brx_prop_clock_rate(p, 1));
  EXPECT_EQ(1, p.ECCEnabled);
  EXPECT_EQ(cudaErrorInvalidDevice, cudaGetDeviceProperties(&p, 2));
  EXPECT_EQ(cudaErrorInvalidDevice, cudaSetDevice(2));
  EXPECT_EQ(cudaSuccess, cudaSetDevice(1));
}

TEST_F(HostDevice, NoDeviceAndNoDriver) {
  struct row {
    const char* text;
    cudaError_t count_error;
    int driver_version;
  } rows[] = {
      {"count=0", cudaErrorNoDevice, 13000},
      {"driver=none", cudaErrorInsufficientDriver, 0},
  };
  for (const row& r : rows) {
    use(r.text);
    // Starts at 7 so that the 0 expected below proves the failing call still wrote its result.
    int count = 7;
    EXPECT_EQ(r.count_error, cudaGetDeviceCount(&count)) << r.text;
    EXPECT_EQ(0, count) << r.text;
    EXPECT_EQ(r.count_error, cudaGetLastError()) << r.text;
    EXPECT_NE(cudaSuccess, cudaSetDevice(0)) << r.text;
    int drv = -1;
    // Asking for the driver version succeeds even with driver=none; the absence shows only as
    // version 0.
    EXPECT_EQ(cudaSuccess, cudaDriverGetVersion(&drv)) << r.text;
    EXPECT_EQ(r.driver_version, drv) << r.text;
    void* p = nullptr;
    EXPECT_NE(cudaSuccess, cudaMalloc(&p, 64)) << r.text;
  }
}

TEST_F(HostDevice, FreeMemoryOverrideLimitsAllocations) {
  use("free=1M");
  size_t free_b = 0, total_b = 0;
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free_b, &total_b));
  EXPECT_EQ((size_t)1 << 20, free_b);
  void* a = nullptr;
  void* b = nullptr;
  // Of the 1024K limit, 768K is taken and 256K is left, so the 512K request further down cannot
  // fit. Once the first block is freed, the same request succeeds.
  ASSERT_EQ(cudaSuccess, cudaMalloc(&a, 768 << 10));
  ASSERT_EQ(cudaSuccess, cudaMemGetInfo(&free_b, &total_b));
  EXPECT_EQ((size_t)256 << 10, free_b);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaMalloc(&b, 512 << 10));
  // A refused allocation leaves the caller's pointer null.
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(cudaErrorMemoryAllocation, cudaGetLastError());
  EXPECT_EQ(cudaSuccess, cudaFree(a));
  EXPECT_EQ(cudaSuccess, cudaMalloc(&b, 512 << 10));
  EXPECT_EQ(cudaSuccess, cudaFree(b));
}

TEST_F(HostDevice, FaultHitsOnlyTheNthUse) {
  use("fail=cudaMemcpy:3");
  void* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 16));
  // Fifteen letters and the terminator fill all 16 bytes, so the string comparison at the end
  // covers the whole copy.
  char src[16] = "abcdefghijklmno", dst[16] = {};
  EXPECT_EQ(cudaSuccess, cudaMemcpy(d, src, 16, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(dst, d, 16, cudaMemcpyDeviceToHost));
  // The second copy has already filled dst. Without clearing it, the check after the failed third
  // copy would find the old 'a' and could not tell whether anything was written.
  std::memset(dst, 0, sizeof dst);
  EXPECT_EQ(cudaErrorLaunchFailure, cudaMemcpy(dst, d, 16, cudaMemcpyDeviceToHost));
  EXPECT_EQ('\0', dst[0]) << "a failed copy copies nothing";
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
  // The fourth use works again, because a fault without a plus sign hits a single use.
  EXPECT_EQ(cudaSuccess, cudaMemcpy(dst, d, 16, cudaMemcpyDeviceToHost));
  EXPECT_STREQ(src, dst);
}

TEST_F(HostDevice, FaultFromTheNthUseOnWithChosenCode) {
  use("fail=cudaDeviceSynchronize:2+:700");
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  // These are uses 2, 3 and 4, and all fail because of the plus sign. Code 700 from the text comes
  // back as cudaErrorIllegalAddress.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cudaErrorIllegalAddress, cudaDeviceSynchronize());
}

TEST_F(HostDevice, FaultsNameAnyStandInCall) {
  struct row {
    const char* text;
    int expected;
    // The lambdas capture nothing, so they convert to plain function pointers. Each casts its
    // result to int because the three libraries return different types.
    int (*call)();
  } rows[] = {
      {"fail=cudaSetDevice:1", cudaErrorInvalidDevice, [] { return (int)cudaSetDevice(0); }},
      {"fail=cudaSetDeviceFlags:1", cudaErrorInvalidValue,
       [] { return (int)cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync); }},
      {"fail=cudaGetDeviceProperties:1", cudaErrorInvalidDevice,
       [] {
         cudaDeviceProp p;
         return (int)cudaGetDeviceProperties(&p, 0);
       }},
      {"fail=cudaMalloc:1", cudaErrorMemoryAllocation,
       [] {
         void* p;
         return (int)cudaMalloc(&p, 8);
       }},
      {"fail=cudaEventCreateWithFlags:1", cudaErrorLaunchFailure,
       [] {
         cudaEvent_t e;
         return (int)cudaEventCreateWithFlags(&e, cudaEventBlockingSync);
       }},
      {"fail=cudaGetDeviceCount:1", cudaErrorNoDevice,
       [] {
         int n;
         return (int)cudaGetDeviceCount(&n);
       }},
      {"fail=cufftPlan1d:1", CUFFT_ALLOC_FAILED,
       [] {
         cufftHandle h;
         return (int)cufftPlan1d(&h, 16, CUFFT_Z2Z, 1);
       }},
      {"fail=cufftDestroy:1:5", CUFFT_INTERNAL_ERROR, [] { return (int)cufftDestroy(1); }},
      {"fail=nvmlInit_v2:1", NVML_ERROR_UNKNOWN, [] { return (int)nvmlInit_v2(); }},
  };
  for (const row& r : rows) {
    // Each row installs its own text before its single call, so that call is use 1 and meets the
    // fault. Rows without a code show the default error, which differs from call to call.
    use(r.text);
    EXPECT_EQ(r.expected, r.call()) << r.text;
  }
}

TEST_F(HostDevice, ManagementLibraryGivesTheHostUuid) {
  char uuid[NVML_DEVICE_UUID_BUFFER_SIZE] = "";
  nvmlDevice_t dev;
  EXPECT_EQ(NVML_ERROR_UNINITIALIZED, nvmlDeviceGetHandleByIndex_v2(0, &dev));
  ASSERT_EQ(NVML_SUCCESS, nvmlInit_v2());
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(0, &dev));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetUUID(dev, uuid, sizeof uuid));
  EXPECT_STREQ("GPU-b4a1c0de-0000-4000-8000-000000000000", uuid);
  // The UUID text has 40 characters and a terminator, so 10 bytes are too few.
  EXPECT_EQ(NVML_ERROR_INSUFFICIENT_SIZE, nvmlDeviceGetUUID(dev, uuid, 10));
  // The built-in description has one device, so index 1 is already out of range.
  EXPECT_EQ(NVML_ERROR_INVALID_ARGUMENT, nvmlDeviceGetHandleByIndex_v2(1, &dev));
  EXPECT_EQ(NVML_SUCCESS, nvmlShutdown());
  // The one nvmlInit_v2 was matched by the shutdown before, so a second shutdown finds the library
  // uninitialized.
  EXPECT_EQ(NVML_ERROR_UNINITIALIZED, nvmlShutdown());

  use("uuid=GPU-given");
  ASSERT_EQ(NVML_SUCCESS, nvmlInit_v2());
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(0, &dev));
  ASSERT_EQ(NVML_SUCCESS, nvmlDeviceGetUUID(dev, uuid, sizeof uuid));
  EXPECT_STREQ("GPU-given", uuid);
  EXPECT_EQ(NVML_SUCCESS, nvmlShutdown());

  use("nvml=fail");
  EXPECT_NE(NVML_SUCCESS, nvmlInit_v2());
  // The failed init leaves the library unusable, so the lookup must fail too. Which error comes
  // back is left open.
  EXPECT_NE(NVML_SUCCESS, nvmlDeviceGetHandleByIndex_v2(0, &dev));
}

}  // namespace

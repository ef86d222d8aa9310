// The host runtime stand-in: memory, copies, symbols, events, errors, reset.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gpu_api.h"
#include "platform/host/host_device.h"
#include "tests/unit/platform_fixture.h"

namespace {

using HostRuntime = HostDeviceTest;

// Drives the host runtime through the same cuda and cufft calls a program would make and checks
// results, error codes and what remains allocated. Copies, memset and free are judged against the
// live allocations, so the tests probe their exact ends, pointers inside them and pointers outside
// them. Events must be created and recorded before they can be timed, and a device reset
// invalidates memory, plans and events together. The brx_host_ counters show the state that the
// public calls do not report.
TEST_F(HostRuntime, AllocationIsAlignedAndCopiesRoundTrip) {
  // The value -1 never occurs in the pattern i * 7 - 3000, so an element that was not copied would
  // show.
  std::vector<int32_t> host(1000), back(1000, -1);
  for (int i = 0; i < 1000; ++i) host[i] = i * 7 - 3000;
  int32_t* a = nullptr;
  int32_t* b = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&a, 4000));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&b, 4000));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a) % 16);
  // Two blocks of 4000 bytes count as exactly 8000: the counter holds the requested sizes, without
  // padding.
  EXPECT_EQ(8000u, brx_host_allocated_bytes());
  ASSERT_EQ(cudaSuccess, cudaMemcpy(a, host.data(), 4000, cudaMemcpyHostToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(b, a, 4000, cudaMemcpyDeviceToDevice));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), b, 4000, cudaMemcpyDeviceToHost));
  EXPECT_EQ(host, back);
  // A part of an allocation, from inside it.
  std::vector<int32_t> part(10);
  // Elements 990 to 999 are 40 bytes that stop exactly at the end of the block, so part[5] is
  // host[995].
  ASSERT_EQ(cudaSuccess, cudaMemcpy(part.data(), a + 990, 40, cudaMemcpyDeviceToHost));
  EXPECT_EQ(host[995], part[5]);
  EXPECT_EQ(cudaSuccess, cudaFree(a));
  EXPECT_EQ(cudaSuccess, cudaFree(b));
  EXPECT_EQ(0u, brx_host_allocated_bytes());
  EXPECT_EQ(cudaSuccess, cudaFree(nullptr));
}

TEST_F(HostRuntime, CopiesOutsideDeviceMemoryAreRefused) {
  char* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 64));
  // At 128 bytes the host buffer is larger than any count below, so a refusal for size comes from
  // the 64-byte device block.
  char host[128] = {};
  struct row {
    void* dst;
    const void* src;
    size_t count;
    cudaMemcpyKind kind;
    cudaError_t expected;
  } rows[] = {
      {d, host, 65, cudaMemcpyHostToDevice, cudaErrorInvalidValue},       // past the end
      {host, d + 1, 64, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},   // past the end
      {host, host + 64, 8, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},  // not device memory
      {host + 64, host, 8, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {d, host, 8, (cudaMemcpyKind)7, cudaErrorInvalidMemcpyDirection},
      {d, nullptr, 8, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.expected, cudaMemcpy(r.dst, r.src, r.count, r.kind)) << r.count << " " << r.kind;
    // The order of the two reads matters: the first must return this row's error, the second must
    // find it gone.
    EXPECT_EQ(r.expected, cudaGetLastError());
    EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "reading the last error clears it";
  }
  // A copy of exactly the full block is accepted, and so is one of zero bytes.
  EXPECT_EQ(cudaSuccess, cudaMemcpy(d, host, 64, cudaMemcpyHostToDevice));
  EXPECT_EQ(cudaSuccess, cudaMemcpy(d, host, 0, cudaMemcpyHostToDevice));
}

TEST_F(HostRuntime, MemsetWritesBytesWithinTheAllocation) {
  unsigned char* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 32));
  ASSERT_EQ(cudaSuccess, cudaMemset(d, 0, 32));
  ASSERT_EQ(cudaSuccess, cudaMemset(d + 4, 0x1AB, 8));  // only the low byte counts
  unsigned char back[32];
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back, d, 32, cudaMemcpyDeviceToHost));
  // Offsets 4 to 11 hold the new byte; the zeros on both sides show that the second memset stayed
  // in its range.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i >= 4 && i < 12 ? 0xAB : 0, back[i]) << i;
  // Starting at 30, four bytes would end at 34, past the 32 allocated.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemset(d + 30, 0, 4));
  unsigned char host[4];
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemset(host, 0, 4));
}

TEST_F(HostRuntime, FreeOfUnknownOrFreedPointerFails) {
  void* d = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 32));
  // Copies may start inside a block, but free takes only its first address. The refusal leaves the
  // block allocated, so the next free still succeeds.
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(static_cast<char*>(d) + 8));
  EXPECT_EQ(cudaSuccess, cudaFree(d));
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(d));
  // A non-null start value, so that the null below proves the zero-size allocation wrote the
  // pointer.
  void* zero = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaSuccess, cudaMalloc(&zero, 0));
  EXPECT_EQ(nullptr, zero);
}

// Four doubles, 32 bytes, at file scope. The test reads them directly to see what the symbol
// copies wrote.
double test_symbol[4];

TEST_F(HostRuntime, SymbolCopiesStayWithinTheSymbol) {
  const double v[4] = {1.5, -2.25, 3.0, 4.0};
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(test_symbol, v, sizeof v));
  EXPECT_EQ(-2.25, test_symbol[1]);
  // The offset is in bytes: 3 * 8 = 24 selects element 3, which receives v[0].
  ASSERT_EQ(cudaSuccess, cudaMemcpyToSymbol(test_symbol, v, sizeof(double), 3 * sizeof(double)));
  EXPECT_EQ(1.5, test_symbol[3]);
  // Offset 8 plus 32 bytes is 40, more than the symbol's 32.
  EXPECT_EQ(cudaErrorInvalidValue, cudaMemcpyToSymbol(test_symbol, v, sizeof v, sizeof(double)));
  EXPECT_EQ(cudaErrorInvalidMemcpyDirection,
            cudaMemcpyToSymbol(test_symbol, v, sizeof v, 0, cudaMemcpyDeviceToHost));
  double back[4] = {};
  ASSERT_EQ(cudaSuccess, cudaMemcpyFromSymbol(back, test_symbol, sizeof back));
  // Had the refused copy at offset 8 written anything, this element would hold v[1], -2.25,
  // instead of 3.0.
  EXPECT_EQ(3.0, back[2]);
}

TEST_F(HostRuntime, EventsMeasureHostTime) {
  cudaEvent_t start, stop;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&start));
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&stop, cudaEventBlockingSync));
  float ms = -1;
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventElapsedTime(&ms, start, stop))
      << "neither event recorded yet";
  ASSERT_EQ(cudaSuccess, cudaEventRecord(start, 0));
  usleep(30000);
  ASSERT_EQ(cudaSuccess, cudaEventRecord(stop));
  ASSERT_EQ(cudaSuccess, cudaEventSynchronize(stop));
  ASSERT_EQ(cudaSuccess, cudaEventElapsedTime(&ms, start, stop));
  // Allows 1 ms less than the sleep for clock rounding; the upper bound is wide so that a busy
  // machine does not fail the test.
  EXPECT_GE(ms, 29.0f);
  EXPECT_LT(ms, 5000.0f);
  ASSERT_EQ(cudaSuccess, cudaEventElapsedTime(&ms, stop, start));
  EXPECT_LT(ms, 0.0f) << "the order of the events gives the sign";
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(start));
  // A destroyed handle is remembered as invalid: destroying or recording it again gives an error.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventDestroy(start));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventRecord(start));
  EXPECT_EQ(cudaSuccess, cudaEventDestroy(stop));

  cudaEvent_t untimed;
  ASSERT_EQ(cudaSuccess, cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));
  ASSERT_EQ(cudaSuccess, cudaEventRecord(untimed));
  // The event was recorded, so it is the disabled timing that makes the query fail.
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventElapsedTime(&ms, untimed, untimed));
  EXPECT_EQ(cudaErrorInvalidValue, cudaEventCreateWithFlags(&untimed, 0x80));
}

TEST_F(HostRuntime, DeviceFlags) {
  EXPECT_EQ(cudaSuccess, cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
  // A scheduling flag may be combined with the map-host flag, but not every bit pattern passes, as
  // the two refusals below show.
  EXPECT_EQ(cudaSuccess, cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceMapHost));
  EXPECT_EQ(cudaErrorInvalidValue, cudaSetDeviceFlags(0x03));
  EXPECT_EQ(cudaErrorInvalidValue, cudaSetDeviceFlags(0x100));
}

TEST_F(HostRuntime, ResetReleasesMemoryPlansAndEvents) {
  void* d = nullptr;
  cufftDoubleComplex* x = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 1 << 20));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&x, 64 * sizeof(cufftDoubleComplex)));
  cudaEvent_t e;
  ASSERT_EQ(cudaSuccess, cudaEventCreate(&e));
  cufftHandle plan;
  ASSERT_EQ(CUFFT_SUCCESS, cufftPlan1d(&plan, 64, CUFFT_Z2Z, 1));
  // Expects exactly one live plan, so none may be left over from an earlier test.
  EXPECT_EQ(1, brx_host_cufft_live_handles());
  ASSERT_EQ(cudaSuccess, cudaDeviceReset());
  EXPECT_EQ(0u, brx_host_allocated_bytes());
  EXPECT_EQ(0, brx_host_cufft_live_handles());
  // The reset released x as well, so the stale plan has to be refused before the data is touched.
  EXPECT_EQ(CUFFT_INVALID_PLAN, cufftExecZ2Z(plan, x, x, CUFFT_INVERSE));
  EXPECT_EQ(CUFFT_INVALID_PLAN, cufftDestroy(plan));
  EXPECT_EQ(cudaErrorInvalidResourceHandle, cudaEventRecord(e));
  EXPECT_EQ(cudaErrorInvalidValue, cudaFree(d));
  // The device works again after the reset.
  ASSERT_EQ(cudaSuccess, cudaMalloc(&d, 64));
  EXPECT_EQ(cudaSuccess, cudaFree(d));
}

TEST_F(HostRuntime, ErrorTextsAreReadable) {
  EXPECT_STREQ("no error", cudaGetErrorString(cudaSuccess));
  EXPECT_STREQ("out of memory", cudaGetErrorString(cudaErrorMemoryAllocation));
  EXPECT_STREQ("invalid configuration argument",
               cudaGetErrorString(cudaErrorInvalidConfiguration));
  EXPECT_STREQ("CUDA driver version is insufficient for CUDA runtime version",
               cudaGetErrorString(cudaErrorInsufficientDriver));
  EXPECT_STREQ("unspecified launch failure", cudaGetErrorString(cudaErrorLaunchFailure));
  EXPECT_STREQ("cudaErrorInvalidDevice", cudaGetErrorName(cudaErrorInvalidDevice));
  // A code outside the known set gets a general text, not a null pointer.
  EXPECT_STREQ("unrecognized error code", cudaGetErrorString((cudaError_t)12345));
}

}  // namespace

// The host kernel launcher: every block and thread exactly once, shared
// memory per block across barriers, and the refusals a device makes.
#include <vector>

#include "platform/device_lang.h"
#include "platform/host/host_device.h"
#include "tests/unit/platform_fixture.h"

namespace {

// Launches three small kernels that leave evidence in device memory, namely visit counts, warp
// numbers and reversed slices, and checks it on the host. A test allocates and fills its arrays,
// launches, reads the outcome from cudaGetLastError, then copies back and compares. The launch's
// result is not taken from the call itself, so the last error must be read before another call can
// change it. Limits and failures set through use() hold until the fixture's TearDown.
__global__ void count_visits(int* visits, int n) {
  for_each_thread(t) {
    // Blocks are numbered along x, then y. In a 5 by 3 grid of 128 threads, thread 3 of block (2,
    // 1) gets 2 * 128 + 3 + 1 * 5 * 128 = 899.
    int i = (int)(blockIdx.x * blockDim.x + t) + (int)(blockIdx.y * gridDim.x * blockDim.x);
    // Adding rather than storing makes a thread that runs twice show as 2. The bound lets a launch
    // have more threads than there are counters.
    if (i < n) atomicAdd(&visits[i], 1);
  }
}

// Each thread counts its visit and notes the warp the phase gave it.
__global__ void count_visits_in_warps(int* visits, unsigned* warps) {
  for_each_thread_in_warp(t, w) {
    // There is no bound and no y term here, so the grid must be one-dimensional and both arrays
    // must hold blocks times threads elements.
    const unsigned i = blockIdx.x * blockDim.x + t;
    atomicAdd(&visits[i], 1);
    warps[i] = w;
  }
}

// Reverses each block's slice through shared memory: the second phase reads
// what other threads wrote in the first.
__global__ void reverse_blocks(const int* in, int* out) {
  // Blocks launched with this kernel may have at most 1024 threads.
  __shared__ int tile[1024];
  poison_shared(tile);
  // Keeps one value for each thread from the first phase to the second; a plain local would be
  // shared by the whole loop.
  per_thread<int> base;
  for_each_thread(t) {
    base[t] = (int)(blockIdx.x * blockDim.x);
    tile[t] = in[base[t] + (int)t];
  }
  block_barrier();
  // With 256 threads, thread 0 of block 1 writes out[256] from tile[255], which thread 255 filled
  // from in[511]. The barrier must therefore stand between the phases.
  for_each_thread(t) { out[base[t] + (int)t] = tile[blockDim.x - 1 - t]; }
}

using HostLaunch = HostDeviceTest;

TEST_F(HostLaunch, EveryThreadOfEveryBlockRunsOnce) {
  struct row {
    dim3 grid, block;
  } rows[] = {{dim3(1), dim3(1)}, {dim3(37), dim3(64)}, {dim3(5, 3), dim3(128)},
              {dim3(1000), dim3(1024)}};
  for (const row& r : rows) {
    int n = (int)(r.grid.x * r.grid.y * r.block.x);
    int* visits = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&visits, n * sizeof(int)));
    ASSERT_EQ(cudaSuccess, cudaMemset(visits, 0, n * sizeof(int)));
    launch_kernel(count_visits, r.grid, r.block, visits, n);
    ASSERT_EQ(cudaSuccess, cudaGetLastError());
    std::vector<int> back((size_t)n);
    ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), visits, n * sizeof(int), cudaMemcpyDeviceToHost));
    int wrong = 0;
    // Mismatches are counted and reported once per row, as the last row alone has 1024000 threads.
    for (int v : back) wrong += v != 1;
    EXPECT_EQ(0, wrong) << r.grid.x << "x" << r.grid.y << " blocks of " << r.block.x;
    cudaFree(visits);
  }
}

TEST_F(HostLaunch, WarpByWarpEveryThreadRunsOnceWithItsWarp) {
  // Blocks of whole warps, of part of one, and ending in part of one.
  for (unsigned threads : {1u, 31u, 32u, 33u, 100u, 128u, 1024u}) {
    const unsigned blocks = 3, n = blocks * threads;
    int* visits = nullptr;
    unsigned* warps = nullptr;
    ASSERT_EQ(cudaSuccess, cudaMalloc(&visits, n * sizeof(int)));
    ASSERT_EQ(cudaSuccess, cudaMalloc(&warps, n * sizeof(unsigned)));
    ASSERT_EQ(cudaSuccess, cudaMemset(visits, 0, n * sizeof(int)));
    // Fills each entry with 0xffffffff, which is no warp number here, so a thread that never ran
    // cannot pass for one in warp 0.
    ASSERT_EQ(cudaSuccess, cudaMemset(warps, 0xff, n * sizeof(unsigned)));
    launch_kernel(count_visits_in_warps, dim3(blocks), dim3(threads), visits, warps);
    ASSERT_EQ(cudaSuccess, cudaGetLastError());
    std::vector<int> v(n);
    std::vector<unsigned> w(n);
    ASSERT_EQ(cudaSuccess, cudaMemcpy(v.data(), visits, n * sizeof(int), cudaMemcpyDeviceToHost));
    ASSERT_EQ(cudaSuccess, cudaMemcpy(w.data(), warps, n * sizeof(unsigned), cudaMemcpyDeviceToHost));
    int wrong = 0;
    // The remainder is taken first, giving the thread within its block: with 33 threads, i = 65 is
    // thread 32 and belongs to warp 1.
    for (unsigned i = 0; i < n; ++i) wrong += v[i] != 1 || w[i] != i % threads / 32;
    EXPECT_EQ(0, wrong) << "blocks of " << threads;
    cudaFree(visits);
    cudaFree(warps);
  }
}

TEST_F(HostLaunch, SharedMemoryIsPerBlockAcrossBarriers) {
  const int blocks = 64, threads = 256, n = blocks * threads;
  std::vector<int> host(n);
  // Each element holds its own index, so a wrong output tells where it was read from.
  for (int i = 0; i < n; ++i) host[i] = i;
  int* in = nullptr;
  int* out = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&in, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMalloc(&out, n * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemcpy(in, host.data(), n * sizeof(int), cudaMemcpyHostToDevice));
  launch_kernel(reverse_blocks, dim3(blocks), dim3(threads), (const int*)in, out);
  ASSERT_EQ(cudaSuccess, cudaGetLastError());
  std::vector<int> back(n);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), out, n * sizeof(int), cudaMemcpyDeviceToHost));
  int wrong = 0;
  // For i = 300, thread 44 of block 1, the expected value is 256 + 255 - 44 = 467.
  for (int i = 0; i < n; ++i) wrong += back[i] != (i / threads) * threads + threads - 1 - i % threads;
  EXPECT_EQ(0, wrong);
}

TEST_F(HostLaunch, RefusedConfigurationsRunNothingAndSetTheLastError) {
  use("threads=256,grid=100");
  struct row {
    dim3 grid, block;
    const char* why;
  } rows[] = {
      {dim3(1), dim3(512), "block above the device's maxThreadsPerBlock"},
      {dim3(101), dim3(64), "grid above maxGridSize[0]"},
      {dim3(0), dim3(64), "empty grid"},
      {dim3(4), dim3(0), "empty block"},
      {dim3(1, 65536), dim3(64), "grid above maxGridSize[1]"},
      {dim3(4), dim3(16, 2), "two-dimensional block"},
  };
  int* visits = nullptr;
  // 65536 bytes are the 16384 counters that the launches pass as n.
  ASSERT_EQ(cudaSuccess, cudaMalloc(&visits, 1 << 16));
  ASSERT_EQ(cudaSuccess, cudaMemset(visits, 0, 1 << 16));
  for (const row& r : rows) {
    launch_kernel(count_visits, r.grid, r.block, visits, 1 << 14);
    EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError()) << r.why;
    // The second read shows that the first cleared the error, so each row starts without the one
    // before.
    EXPECT_EQ(cudaSuccess, cudaGetLastError()) << "cleared once read";
  }
  std::vector<int> back(1 << 14);
  ASSERT_EQ(cudaSuccess, cudaMemcpy(back.data(), visits, 1 << 16, cudaMemcpyDeviceToHost));
  // One check after all rows is enough, since nothing resets the counters in between.
  for (int v : back) ASSERT_EQ(0, v);
  // The largest allowed configuration runs.
  launch_kernel(count_visits, dim3(100), dim3(256), visits, 1 << 14);
  // 100 blocks of 256 are 25600 threads for 16384 counters; the bound in count_visits keeps the
  // rest from writing.
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

TEST_F(HostLaunch, BlocksBeyondTheHostLimitAreRefusedWhateverTheDeviceSays) {
  use("threads=2048");
  int* visits = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&visits, 4096 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(visits, 0, 4096 * sizeof(int)));
  // BRX_HOST_MAX_BLOCK must be below 2048 for this to test the host's limit, or the device's own
  // would refuse the block first.
  launch_kernel(count_visits, dim3(1), dim3(BRX_HOST_MAX_BLOCK + 1), visits, 4096);
  EXPECT_EQ(cudaErrorInvalidConfiguration, cudaGetLastError());
  // Starts at -1 so that a copy that did nothing is not taken for an untouched counter.
  int first = -1;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(&first, visits, sizeof first, cudaMemcpyDeviceToHost));
  EXPECT_EQ(0, first);
}

TEST_F(HostLaunch, InjectedLaunchFailureSkipsThatLaunch) {
  use("fail=launch:2");
  int* visits = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMalloc(&visits, 64 * sizeof(int)));
  ASSERT_EQ(cudaSuccess, cudaMemset(visits, 0, 64 * sizeof(int)));
  for (int i = 0; i < 3; ++i) launch_kernel(count_visits, dim3(2), dim3(32), visits, 64);
  // Read after all three launches: the error of the failed one must survive the successful launch
  // that follows it.
  EXPECT_EQ(cudaErrorLaunchFailure, cudaGetLastError());
  int v = 0;
  ASSERT_EQ(cudaSuccess, cudaMemcpy(&v, visits + 63, sizeof v, cudaMemcpyDeviceToHost));
  // Counter 63 belongs to the last thread of the last block, 1 * 32 + 31. Three launches with one
  // skipped leave 2 there.
  EXPECT_EQ(2, v);
}

}  // namespace

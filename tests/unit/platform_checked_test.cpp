// The host launcher's other orders (threads of a phase reversed or shuffled,
// blocks of a grid too) and the checked build's poison and misuse aborts,
// shown on small kernels, some of them broken on purpose.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/device_lang.h"
#include "platform/host/host_device.h"
#include "tests/unit/app_test_util.h"
#include "tests/unit/platform_fixture.h"

namespace {

// Each thread notes its place in the run of each of the two phases; thread
// 0 of each block notes when its block ran. The second phase runs warp by
// warp, and a thread given another warp than its own notes no place.
__global__ void record_order(unsigned* place, unsigned* counters, unsigned* block_seq) {
  const unsigned b = blockIdx.x, T = blockDim.x;
  for_each_thread(t) {
    place[2 * b * T + t] = atomicAdd(&counters[2 * b], 1u);
    if (t == 0) block_seq[b] = atomicAdd(&counters[2 * gridDim.x], 1u);
  }
  block_barrier();
  for_each_thread_in_warp(t, w) {
    const unsigned at = atomicAdd(&counters[2 * b + 1], 1u);
    if (w == t / 32) place[(2 * b + 1) * T + t] = at;
  }
}

__global__ void count_visits(int* visits) {
  for_each_thread(t) { atomicAdd(&visits[blockIdx.x * blockDim.x + t], 1); }
}

__global__ void count_visits_in_warps(int* visits) {
  for_each_thread_in_warp(t, w) {
    if (w == t / 32) atomicAdd(&visits[blockIdx.x * blockDim.x + t], 1);
  }
}

// The kernel the broken copies come from: each thread adds its left
// neighbour's value, read from shared memory after a barrier.
__global__ void left_sum(const int* in, int* out) {
  __shared__ int tile[256];
  poison_shared(tile);
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) { tile[t] = in[base + t]; }
  block_barrier();
  for_each_thread(t) { out[base + t] = tile[t] + (t > 0 ? tile[t - 1] : 0); }
}

// Broken: no barrier, so the neighbour may not have written its entry yet.
__global__ void left_sum_without_barrier(const int* in, int* out) {
  __shared__ int tile[256];
  poison_shared(tile);
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) {
    tile[t] = in[base + t];
    out[base + t] = tile[t] + (t > 0 ? tile[t - 1] : 0);
  }
}

// Broken: reads the neighbour's own value, a register on the device.
__global__ void left_sum_from_neighbour_register(const int* in, int* out) {
  per_thread<int> v;
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) {
    v[t] = in[base + t];
    out[base + t] = v[t] + (t > 0 ? v[t - 1] : 0);
  }
}

// Broken: the barrier is inside the phase.
__global__ void left_sum_barrier_in_phase(const int* in, int* out) {
  __shared__ int tile[256];
  poison_shared(tile);
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) {
    tile[t] = in[base + t];
    block_barrier();
    out[base + t] = tile[t] + (t > 0 ? tile[t - 1] : 0);
  }
}

// Adds a 32-entry table staged in shared memory.
__global__ void offset_by_table(const int* table, const int* in, int* out) {
  __shared__ int factor[32];
  poison_shared(factor);
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) {
    if (t < 32) factor[t] = table[t];
  }
  block_barrier();
  for_each_thread(t) { out[base + t] = in[base + t] + factor[t % 32]; }
}

// Broken: only block 0 stages the table; the others read what it left.
__global__ void offset_by_table_of_block_0(const int* table, const int* in, int* out) {
  __shared__ int factor[32];
  poison_shared(factor);
  const unsigned base = blockIdx.x * blockDim.x;
  for_each_thread(t) {
    if (blockIdx.x == 0 && t < 32) factor[t] = table[t];
  }
  block_barrier();
  for_each_thread(t) { out[base + t] = in[base + t] + factor[t % 32]; }
}

// Copies out what shared and per_thread storage hold before anything is
// written, then writes them, for the next block to find.
__global__ void leak_fresh_storage(uint64_t* words, uint32_t* ints, uint32_t* floats) {
  __shared__ double sd[4];
  __shared__ int si[4];
  poison_shared(sd);
  poison_shared(si);
  per_thread<double> pd;
  per_thread<long long> pl;
  per_thread<float> pf;
  const unsigned b = blockIdx.x;
  for_each_thread(t) {
    if (t < 4) {
      std::memcpy(&words[8 * b + t], &sd[t], 8);
      ints[8 * b + t] = (uint32_t)si[t];
      sd[t] = 1.0;
      si[t] = 1;
    }
    std::memcpy(&words[8 * b + 4 + (t & 1)], &pd[t], 8);
    std::memcpy(&words[8 * b + 6 + (t & 1)], &pl[t], 8);
    std::memcpy(&floats[b], &pf[t], 4);
    pd[t] = 2.0;
    pl[t] = 3;
    pf[t] = 4.0f;
  }
}

class CheckedLaunch : public HostDeviceTest {
 protected:
  template <class T>
  T* device(const std::vector<T>& v) {
    T* d = nullptr;
    EXPECT_EQ(cudaSuccess, cudaMalloc(&d, v.size() * sizeof(T)));
    EXPECT_EQ(cudaSuccess, cudaMemcpy(d, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice));
    allocated.push_back(d);
    return d;
  }
  template <class T>
  std::vector<T> host(const T* d, size_t count) {
    std::vector<T> v(count);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(v.data(), d, count * sizeof(T), cudaMemcpyDeviceToHost));
    return v;
  }
  void TearDown() override {
    for (void* d : allocated) cudaFree(d);
    HostDeviceTest::TearDown();
  }

  // Runs a left-sum kernel on 6 blocks of 64 threads of distinct values
  // in the given order; true when every output is right.
  bool left_sum_right(void (*kernel)(const int*, int*), const char* order) {
    use((std::string("order=") + order).c_str());
    const int blocks = 6, threads = 64, n = blocks * threads;
    std::vector<int> in(n);
    std::mt19937 rng(7);
    for (int& v : in) v = (int)(rng() % 100000) + 1;
    int* out = device(std::vector<int>(n, 0));
    launch_kernel(kernel, dim3(blocks), dim3(threads), (const int*)device(in), out);
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    const std::vector<int> got = host(out, n);
    for (int i = 0; i < n; ++i)
      if (got[i] != in[i] + (i % threads ? in[i - 1] : 0)) return false;
    return true;
  }

  bool offset_right(void (*kernel)(const int*, const int*, int*), const char* order) {
    use((std::string("order=") + order).c_str());
    const int blocks = 6, threads = 64, n = blocks * threads;
    std::vector<int> table(32), in(n);
    std::iota(table.begin(), table.end(), 3);
    std::iota(in.begin(), in.end(), 1);
    int* out = device(std::vector<int>(n, 0));
    launch_kernel(kernel, dim3(blocks), dim3(threads), (const int*)device(table),
                  (const int*)device(in), out);
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    const std::vector<int> got = host(out, n);
    for (int i = 0; i < n; ++i)
      if (got[i] != in[i] + table[i % 64 % 32]) return false;
    return true;
  }

  std::vector<void*> allocated;
};

bool is_permutation_of_count(std::vector<unsigned> v) {
  std::sort(v.begin(), v.end());
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != i) return false;
  return true;
}

TEST_F(CheckedLaunch, PhasesAndBlocksRunInTheOrderAsked) {
  const unsigned blocks = 8, T = 128;
  struct run {
    std::vector<unsigned> place, block_seq;
  };
  auto record = [&](const char* order) {
    use((std::string("order=") + order).c_str());
    unsigned* place = device(std::vector<unsigned>(2 * blocks * T, ~0u));
    unsigned* counters = device(std::vector<unsigned>(2 * blocks + 1, 0));
    unsigned* seq = device(std::vector<unsigned>(blocks, ~0u));
    launch_kernel(record_order, dim3(blocks), dim3(T), place, counters, seq);
    EXPECT_EQ(cudaSuccess, cudaGetLastError());
    return run{host(place, 2 * blocks * T), host(seq, blocks)};
  };
  // phase p of block b: entries [(2b + p) T, (2b + p + 1) T)
  auto phase = [&](const run& r, unsigned b, unsigned p) {
    return std::vector<unsigned>(r.place.begin() + (2 * b + p) * T,
                                 r.place.begin() + (2 * b + p + 1) * T);
  };
  std::vector<unsigned> natural(T), reversed(T), blocks_natural(blocks), blocks_reversed(blocks);
  std::iota(natural.begin(), natural.end(), 0u);
  std::iota(blocks_natural.begin(), blocks_natural.end(), 0u);
  for (unsigned i = 0; i < T; ++i) reversed[i] = T - 1 - i;
  for (unsigned i = 0; i < blocks; ++i) blocks_reversed[i] = blocks - 1 - i;

  const run nat = record("natural");
  const run rev = record("reverse");
  EXPECT_EQ(blocks_natural, nat.block_seq);
  EXPECT_EQ(blocks_reversed, rev.block_seq);
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned p = 0; p < 2; ++p) {
      EXPECT_EQ(natural, phase(nat, b, p)) << "block " << b << " phase " << p;
      EXPECT_EQ(reversed, phase(rev, b, p)) << "block " << b << " phase " << p;
    }

  const run sh = record("shuffle:12345");
  EXPECT_TRUE(is_permutation_of_count(sh.block_seq));
  EXPECT_NE(blocks_natural, sh.block_seq);
  std::vector<std::vector<unsigned>> seen;
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned p = 0; p < 2; ++p) {
      const std::vector<unsigned> v = phase(sh, b, p);
      EXPECT_TRUE(is_permutation_of_count(v)) << "block " << b << " phase " << p;
      EXPECT_NE(natural, v);
      EXPECT_NE(reversed, v);
      seen.push_back(v);
    }
  // Every phase of every block draws its own permutation.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.end(), std::adjacent_find(seen.begin(), seen.end()));
  EXPECT_NE(record("shuffle:12346").place, sh.place) << "another seed, another order";
}

TEST_F(CheckedLaunch, EveryThreadRunsOnceInEveryOrder) {
  // 400 blocks of 256 threads: the blocks are spread over the cores.
  const int blocks = 400, threads = 256, n = blocks * threads;
  for (const char* order : {"natural", "reverse", "shuffle:1", "shuffle:99"}) {
    use((std::string("order=") + order).c_str());
    for (auto kernel : {count_visits, count_visits_in_warps}) {
      int* visits = device(std::vector<int>(n, 0));
      launch_kernel(kernel, dim3(blocks), dim3(threads), visits);
      ASSERT_EQ(cudaSuccess, cudaGetLastError());
      const std::vector<int> v = host(visits, n);
      EXPECT_EQ(n, std::count(v.begin(), v.end(), 1)) << order;
    }
  }
}

TEST_F(CheckedLaunch, RightKernelsGiveTheSameResultInEveryOrder) {
  for (const char* order : {"natural", "reverse", "shuffle:3", "shuffle:4"}) {
    EXPECT_TRUE(left_sum_right(left_sum, order)) << order;
    EXPECT_TRUE(offset_right(offset_by_table, order)) << order;
  }
}

TEST_F(CheckedLaunch, MissingBarrierPassesInNaturalOrderOnly) {
  EXPECT_TRUE(left_sum_right(left_sum_without_barrier, "natural"));
  EXPECT_FALSE(left_sum_right(left_sum_without_barrier, "reverse"));
  EXPECT_FALSE(left_sum_right(left_sum_without_barrier, "shuffle:3"));
}

// In the checked build the other orders also poison and check; the
// natural order is the plain, unchecked one in every build.
TEST_F(CheckedLaunch, NeighbourRegisterReadIsCaught) {
  EXPECT_TRUE(left_sum_right(left_sum_from_neighbour_register, "natural"));
  if (!brx_host_checked) {
    // Only the order shows it here: the neighbour's slot holds another
    // block's value, or nothing yet.
    EXPECT_FALSE(left_sum_right(left_sum_from_neighbour_register, "reverse"));
    return;
  }
  threadsafe_death_style style;
  EXPECT_DEATH(left_sum_right(left_sum_from_neighbour_register, "reverse"),
               "brannoxel checked launch: per_thread value of thread 62 used by thread 63\n"
               "  in void [{(]anonymous[})]::left_sum_from_neighbour_register\\(const int\\*, "
               "int\\*\\)\n  block \\(5, 0, 0\\) of a grid of \\(6, 1, 1\\), 64 threads per block");
}

TEST_F(CheckedLaunch, BarrierInsideAPhaseIsCaught) {
  EXPECT_TRUE(left_sum_right(left_sum_barrier_in_phase, "natural"));
  if (!brx_host_checked) GTEST_SKIP() << "the barrier check is in the checked (sanitizer) build";
  threadsafe_death_style style;
  EXPECT_DEATH(left_sum_right(left_sum_barrier_in_phase, "shuffle:8"),
               "brannoxel checked launch: block_barrier\\(\\) inside a phase, at thread [0-9]+\n"
               "  in void [{(]anonymous[})]::left_sum_barrier_in_phase");
}

TEST_F(CheckedLaunch, SharedMemoryLeftByAnotherBlockIsPoisoned) {
  // Blocks run one after another here, block 0 first, and shared memory
  // outlives a block: the natural order cannot see it.
  EXPECT_TRUE(offset_right(offset_by_table_of_block_0, "natural"));
  if (!brx_host_checked) GTEST_SKIP() << "shared memory is poisoned in the checked (sanitizer) build";
  EXPECT_FALSE(offset_right(offset_by_table_of_block_0, "reverse"));
  EXPECT_FALSE(offset_right(offset_by_table_of_block_0, "shuffle:8"));
}

TEST_F(CheckedLaunch, EveryBlockStartsWithPoison) {
  if (!brx_host_checked) GTEST_SKIP() << "the poison is in the checked (sanitizer) build";
  const int blocks = 3;
  for (const char* order : {"reverse", "shuffle:5"}) {
    use((std::string("order=") + order).c_str());
    uint64_t* words = device(std::vector<uint64_t>(8 * blocks, 0));
    uint32_t* ints = device(std::vector<uint32_t>(8 * blocks, 0));
    uint32_t* floats = device(std::vector<uint32_t>(blocks, 0));
    launch_kernel(leak_fresh_storage, dim3(blocks), dim3(32), words, ints, floats);
    ASSERT_EQ(cudaSuccess, cudaGetLastError());
    const std::vector<uint64_t> w = host(words, 8 * blocks);
    const std::vector<uint32_t> i = host(ints, 8 * blocks);
    const std::vector<uint32_t> f = host(floats, blocks);
    for (int b = 0; b < blocks; ++b) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(0x7FF0DEADDEADBEEFull, w[8 * b + k]) << order << " block " << b;
        EXPECT_EQ(0xDEADBEEFu, i[8 * b + k]) << order << " block " << b;
      }
      EXPECT_EQ(0x7FF0DEADDEADBEEFull, w[8 * b + 4]) << order << " block " << b;
      EXPECT_EQ(0xDEADBEEFDEADBEEFull, w[8 * b + 6]) << order << " block " << b;
      EXPECT_EQ(0x7F8DBEEFu, f[b]) << order << " block " << b;
    }
  }
  // The poison is a signalling NaN as a double and as a float.
  double d;
  float fl;
  std::memcpy(&d, &BRX_POISON_DOUBLE, 8);
  std::memcpy(&fl, &BRX_POISON_FLOAT, 4);
  EXPECT_TRUE(std::isnan(d));
  EXPECT_TRUE(std::isnan(fl));
  EXPECT_EQ(0u, (BRX_POISON_DOUBLE >> 51) & 1) << "quiet bit clear";
  EXPECT_EQ(0u, (BRX_POISON_FLOAT >> 22) & 1) << "quiet bit clear";
}

TEST(HostOrderOverride, ReadsOrdersAndRefusesOthers) {
  struct row {
    const char* text;
    int order;
    unsigned long long seed;
  } good[] = {{"order=natural", BRX_ORDER_NATURAL, 0},
              {"order=reverse", BRX_ORDER_REVERSE, 0},
              {"order=shuffle:0", BRX_ORDER_SHUFFLE, 0},
              {"order=shuffle:987654321", BRX_ORDER_SHUFFLE, 987654321}};
  for (const row& r : good) {
    brx_host_device_config cfg;
    brx_host_default_config(&cfg);
    EXPECT_EQ(BRX_ORDER_NATURAL, cfg.order);
    char err[200];
    ASSERT_EQ(0, brx_host_parse_config(r.text, &cfg, err, sizeof err)) << r.text << ": " << err;
    EXPECT_EQ(r.order, cfg.order) << r.text;
    EXPECT_EQ(r.seed, cfg.order_seed) << r.text;
  }
  for (const char* bad : {"order=", "order=random", "order=shuffle", "order=shuffle:",
                          "order=shuffle:-1", "order=shuffle:x", "order=Reverse"}) {
    brx_host_device_config cfg;
    brx_host_default_config(&cfg);
    char err[200];
    EXPECT_EQ(-1, brx_host_parse_config(bad, &cfg, err, sizeof err)) << bad;
    EXPECT_EQ(std::string("bad value: '") + bad + "'", err);
  }
}

}  // namespace

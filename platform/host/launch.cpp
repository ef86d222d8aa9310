// The host kernel launcher: one call of the kernel per block, the blocks of
// a grid spread over the CPU cores. For tests it runs the threads of each
// phase and the blocks of a grid in another order (the override's `order`
// item), and the checked build catches misuse of the kernel language.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/device_lang.h"
#include "platform/host/host_device.h"
#include "platform/host/thread_pool.h"

#include <omp.h>

thread_local dim3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;
thread_local bool brx_host_ordered = false;
thread_local unsigned brx_host_thread = BRX_HOST_NO_THREAD;

namespace {

// What the launcher keeps about the block a CPU thread runs.
struct block_run {
  int order;
  uint64_t seed;
  uint64_t block;    // linear block index
  uint64_t launch;   // launches made by the process, for the seeds
  unsigned phase;    // phases begun in this block
  bool in_phase;
  bool after_phase;  // a phase has ended since the last barrier
  const char* fn;    // function of the latest phase
  unsigned threads[BRX_HOST_MAX_BLOCK];
};
thread_local block_run run;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// A seeded permutation of 0 .. count - 1 (Fisher-Yates).
template <class T>
void shuffle(T* v, uint64_t count, uint64_t seed) {
  for (uint64_t i = 0; i < count; ++i) v[i] = (T)i;
  uint64_t state = seed;
  for (uint64_t i = count; i > 1; --i) {
    state = mix(state);
    const uint64_t j = state % i;
    const T x = v[i - 1];
    v[i - 1] = v[j];
    v[j] = x;
  }
}

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr,
               "brannoxel checked launch: %s\n  in %s\n  block (%u, %u, %u) of a grid of (%u, %u, "
               "%u), %u threads per block\n",
               what, run.fn ? run.fn : "a kernel, before its first phase", blockIdx.x, blockIdx.y,
               blockIdx.z, gridDim.x, gridDim.y, gridDim.z, blockDim.x);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

const unsigned* brx_host_phase_begin(const char* fn) {
  if (brx_host_checked) {
    if (run.in_phase) {
      run.fn = fn;
      misuse("for_each_thread inside a phase");
    }
    // On the device the two would be one phase: each thread may run on
    // into the second before the others have finished the first.
    if (run.after_phase) {
      run.fn = fn;
      misuse("for_each_thread after a phase with no block_barrier() between them");
    }
    run.in_phase = true;
  }
  run.fn = fn;
  const unsigned T = blockDim.x;
  unsigned* v = run.threads;
  if (run.order == BRX_ORDER_SHUFFLE)
    shuffle(v, T, mix(run.seed ^ mix(run.launch ^ mix(run.block ^ mix(run.phase)))));
  else
    for (unsigned i = 0; i < T; ++i) v[i] = T - 1 - i;
  ++run.phase;
  return v;
}

void brx_host_phase_end() {
  run.in_phase = false;
  run.after_phase = true;
  brx_host_thread = BRX_HOST_NO_THREAD;
}

void brx_host_barrier() {
  if (brx_host_checked && run.in_phase) {
    char what[96];
    std::snprintf(what, sizeof what, "block_barrier() inside a phase, at thread %u",
                  brx_host_thread);
    misuse(what);
  }
  run.after_phase = false;
}

void brx_host_foreign_index(unsigned index) {
  char what[128];
  if (brx_host_thread == BRX_HOST_NO_THREAD)
    std::snprintf(what, sizeof what, "per_thread value of thread %u used outside a phase", index);
  else
    std::snprintf(what, sizeof what, "per_thread value of thread %u used by thread %u", index,
                  brx_host_thread);
  misuse(what);
}

bool brx_host_launch_check(dim3 grid, dim3 block) {
  const brx_host_device_config& cfg = brx_host_device();
  // Threads are one-dimensional in the kernel language: for_each_thread and
  // per_thread know only x.
  bool ok = grid.x >= 1 && grid.y >= 1 && grid.z >= 1 && block.x >= 1 && block.y == 1 &&
            block.z == 1 && block.x <= (unsigned)cfg.max_threads && block.x <= BRX_HOST_MAX_BLOCK &&
            grid.x <= (unsigned)cfg.max_grid[0] && grid.y <= (unsigned)cfg.max_grid[1] &&
            grid.z <= (unsigned)cfg.max_grid[2];
  if (!ok) {
    brx_host_set_last_error(cudaErrorInvalidConfiguration);
    return false;
  }
  if (int code = brx_host_fault_check("launch", cudaErrorLaunchFailure)) {
    brx_host_set_last_error(code);
    return false;
  }
  return true;
}

// Below this many threads in a grid, waking the cores costs more than the
// work they would share.
constexpr long long BRX_HOST_PARALLEL_THREADS = 16384;

static std::atomic<uint64_t> launches{0};

void brx_host_run_blocks(dim3 grid, dim3 block, void (*body)(void*), void* ctx) {
  const long long count = (long long)grid.x * grid.y * grid.z;
  const long long gx = grid.x, gxy = (long long)grid.x * grid.y;
  const brx_host_device_config& cfg = brx_host_device();
  const int order = cfg.order;
  const uint64_t seed = cfg.order_seed, launch = launches++;
  // Blocks run reversed, or shuffled by the seed, in the other orders.
  std::vector<long long> blocks;
  if (order != BRX_ORDER_NATURAL) {
    blocks.resize((size_t)count);
    if (order == BRX_ORDER_SHUFFLE)
      shuffle(blocks.data(), (uint64_t)count, mix(seed ^ mix(launch)));
    else
      for (long long b = 0; b < count; ++b) blocks[(size_t)b] = count - 1 - b;
  }
  // Each thread of the team (or the caller alone) takes its share of the blocks.
  auto start_share = [&] {
    blockDim = block;
    gridDim = grid;
    brx_host_ordered = order != BRX_ORDER_NATURAL;
    brx_host_thread = BRX_HOST_NO_THREAD;
    run.order = order;
    run.seed = seed;
    run.launch = launch;
  };
  auto run_block = [&](long long i) {
    const long long b = blocks.empty() ? i : blocks[(size_t)i];
    blockIdx = dim3((unsigned)(b % gx), (unsigned)((b / gx) % grid.y), (unsigned)(b / gxy));
    run.block = (uint64_t)b;
    run.phase = 0;
    run.in_phase = false;
    run.after_phase = false;
    run.fn = nullptr;
    body(ctx);
  };
  // A small grid runs on the calling thread without any parallel region,
  // which would cost more than its blocks (MinGW's OpenMP runtime makes and
  // destroys a semaphore for every region, even one of a single thread).
  if (count > 1 && count * block.x >= BRX_HOST_PARALLEL_THREADS) {
#if BRX_HOST_OWN_POOL
    struct shares {
      decltype(start_share)& start;
      decltype(run_block)& block;
    } both{start_share, run_block};
    brx_pool_run(
        count, omp_get_max_threads(),
        [](void* c, long long begin, long long end, int) {
          shares& s = *static_cast<shares*>(c);
          s.start();
          for (long long i = begin; i < end; ++i) s.block(i);
        },
        &both);
#else
#pragma omp parallel
    {
      start_share();
#pragma omp for schedule(static)
      for (long long i = 0; i < count; ++i) run_block(i);
    }
#endif
  } else {
    start_share();
    for (long long i = 0; i < count; ++i) run_block(i);
  }
}

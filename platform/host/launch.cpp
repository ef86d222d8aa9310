// The host kernel launcher: one call of the kernel per block, the blocks of
// a grid spread over the CPU cores.
#include "platform/device_lang.h"
#include "platform/host/host_device.h"

thread_local dim3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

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

void brx_host_run_blocks(dim3 grid, dim3 block, void (*body)(void*), void* ctx) {
  const long long count = (long long)grid.x * grid.y * grid.z;
  const long long gx = grid.x, gxy = (long long)grid.x * grid.y;
#pragma omp parallel if (count > 1 && count * block.x >= BRX_HOST_PARALLEL_THREADS)
  {
    blockDim = block;
    gridDim = grid;
#pragma omp for schedule(static)
    for (long long b = 0; b < count; ++b) {
      blockIdx = dim3((unsigned)(b % gx), (unsigned)((b / gx) % grid.y), (unsigned)(b / gxy));
      body(ctx);
    }
  }
}

#include "platform/device_lang.h"

thread_local dim3 blockIdx;
thread_local dim3 blockDim;
thread_local dim3 gridDim;

bool brx_host_launch_check(dim3, dim3) { return true; }

void brx_host_run_blocks(dim3 grid, dim3 block, void (*body)(void*), void* ctx) {
  const long long count = (long long)grid.x * grid.y * grid.z;
#pragma omp parallel for schedule(static)
  for (long long b = 0; b < count; ++b) {
    blockIdx = dim3((unsigned)(b % grid.x), (unsigned)((b / grid.x) % grid.y),
                    (unsigned)(b / ((long long)grid.x * grid.y)));
    blockDim = block;
    gridDim = grid;
    body(ctx);
  }
}

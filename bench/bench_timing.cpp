// One timed sample of the benchmarks: 50 launch sequences between a start
// event and a stop event, on buffers that hold whatever they hold.
#include <cstdio>

#include "bench/bench.h"
#include "engine/engine.h"
#include "kernels/launch.h"

static cudaEvent_t start_event;
static cudaEvent_t stop_event;
// The first failed launch of the sample. A refused configuration is no
// failure here: it only skips its kernel, as the modes have it.
static cudaError_t launch_failure = cudaSuccess;

// Each launch is looked at on its own, so that a refused configuration after
// it cannot hide a failed one from the runtime's last error.
static void note_launch() {
  const cudaError_t e = cudaGetLastError();
  if (e != cudaErrorInvalidConfiguration && launch_failure == cudaSuccess) launch_failure = e;
}

void bench_create_events() {
  // Timed work starts here, also after a reset: older failures are not its own.
  forget_device_failures();
  launch_failure = cudaSuccess;
  cudaSafeCall(cudaEventCreate(&start_event));
  // Waiting on the stop event sleeps instead of spinning.
  cudaSafeCall(cudaEventCreateWithFlags(&stop_event, cudaEventBlockingSync));
}

void bench_destroy_events() {
  cudaSafeCall(cudaEventDestroy(start_event));
  cudaSafeCall(cudaEventDestroy(stop_event));
}

static void inverse_fft(int checked) {
  if (!checked) {
    inverse_fft_in_place(g_x);  // looked at when the sample ends
    return;
  }
  cufftDoubleComplex* x = (cufftDoubleComplex*)g_x;
  cufftSafeCall((int)cufftExecZ2Z(fft_plan, x, x, CUFFT_INVERSE), __LINE__);
}

// The kernels always run as the instances with 1024-digit carry blocks,
// 32-bit carries, no error measurement and no digit output.
static void run_sequence(int stage, int n, int ws, int wp, float maxerr, int checked_fft) {
  if (stage == STAGE_ITERATION) inverse_fft(checked_fft);
  if (stage >= STAGE_SQUARE) {
    launch_square(n / (4 * ws), ws, n, g_x, g_ct);
    note_launch();
  }
  if (stage == STAGE_ITERATION) inverse_fft(checked_fft);
  launch_rcb(10, 0, 0, 0, n / 1024, 128, g_x, nullptr, g_data, g_ittp, g_s, g_carry, g_err,
             maxerr, 0, 0);
  note_launch();
  if (stage >= STAGE_RCB_SPLICE) {
    const int blocks = n / 1024;
    launch_splice(0, (blocks + wp - 1) / wp, wp, g_x, nullptr, n, 512, g_data, g_carry,
                  g_ttp1_base);
    note_launch();
  }
}

void bench_mark_start() { cudaSafeCall(cudaEventRecord(start_event, 0)); }

cudaError_t bench_mark_stop(float* elapsed_ms) {
  cudaSafeCall(cudaEventRecord(stop_event, 0));
  const cudaError_t waited = cudaEventSynchronize(stop_event);
  if (waited != cudaSuccess) return waited;
  cudaSafeCall(cudaEventElapsedTime(elapsed_ms, start_event, stop_event));
  return cudaSuccess;
}

int bench_sample(int stage, int n, int ws, int wp, float maxerr, int checked_fft, float* ms) {
  bench_mark_start();
  for (int i = 0; i < BENCH_SEQUENCES_PER_SAMPLE; ++i)
    run_sequence(stage, n, ws, wp, maxerr, checked_fft);
  float elapsed = 0.0f;
  if (cuda_report_error(bench_mark_stop(&elapsed), __LINE__)) return 1;
  // A failed transform, or a launch whose error is not sticky, lets the wait
  // succeed: such a sample timed work that never ran.
  const cudaError_t launched = launch_failure;
  launch_failure = cudaSuccess;
  if (cuda_report_error(launched, __LINE__)) {
    forget_device_failures();  // one message for the sample
    return 1;
  }
  if (device_work_failed(__LINE__)) return 1;
  *ms = elapsed / (float)BENCH_SEQUENCES_PER_SAMPLE;
  return 0;
}

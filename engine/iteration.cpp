// One Lucas-Lehmer step x <- x^2 - 2 mod 2^p - 1 on the residue held on the
// device: two in-place transforms around the pointwise square, then the
// carries, which also subtract the shifted 2.
#include "app/settings.h"
#include "engine/engine.h"
#include "kernels/launch.h"

// Launches report a failure only through the runtime's last error and a
// transform only through its result; neither is looked at until the next
// read-back, so the iteration itself never waits.
static int transform_failure = 0;

void inverse_fft_in_place(double* x) {
  cufftDoubleComplex* signal = (cufftDoubleComplex*)x;
  cufftResult r = cufftExecZ2Z(fft_plan, signal, signal, CUFFT_INVERSE);
  if (r != CUFFT_SUCCESS && transform_failure == 0) transform_failure = (int)r;
}

int device_work_failed(int line) {
  int failed = cuda_report_error(cudaGetLastError(), line);
  if (transform_failure != 0) {
    cufft_report_error(transform_failure, line);
    transform_failure = 0;
    failed = 1;
  }
  return failed;
}

void forget_device_failures() {
  cudaGetLastError();
  transform_failure = 0;
}

float ll_iteration(int p, int n, int iter, int* offset, float* maxerr, int flags) {
  const int block_log2 = carry_block_log2(n);
  const int blocks = n >> block_log2;

  // The square of X*2^offset is X^2*2^(2*offset): the 2 sits at bit
  // new offset + 1.
  *offset = (int)(2LL * *offset % p);
  int digit = 0, place = 0;
  bit_position(p, n, (int)((*offset + 1LL) % p), &digit, &place);

  inverse_fft_in_place(g_x);
  launch_square(n / (4 * threads[0]), threads[0], n, g_x, g_ct);
  inverse_fft_in_place(g_x);

  const int write_xint = flags & 1;
  const int check_error = write_xint || iter % settings.ErrorIterations == 0;
  if (settings.BigCarry) {
    launch_rcb(block_log2, check_error, write_xint, 1, blocks, 128, g_x, g_xint, g_data, g_ittp,
               g_s, g_carryl, g_err, *maxerr, digit, 1 << place);
    launch_splice(write_xint, (blocks + threads[1] - 1) / threads[1], threads[1], g_x, g_xint, n,
                  1 << (block_log2 - 1), g_data, g_carryl, g_ttp1);
  } else {
    launch_rcb(block_log2, check_error, write_xint, 0, blocks, 128, g_x, g_xint, g_data, g_ittp,
               g_s, g_carry, g_err, *maxerr, digit, 1 << place);
    launch_splice(write_xint, (blocks + threads[1] - 1) / threads[1], threads[1], g_x, g_xint, n,
                  1 << (block_log2 - 1), g_data, g_carry, g_ttp1);
  }

  if (flags & 3) {
    float e = 0.0f;
    if (cuda_report_error(cudaMemcpy(&e, g_err, sizeof(float), cudaMemcpyDeviceToHost),
                          __LINE__)) {
      forget_device_failures();  // answered by this one -1
      return -1.0f;
    }
    if (device_work_failed(__LINE__)) return -1.0f;
    if (e > *maxerr) *maxerr = e;
    return e;
  }
  if (settings.Polite && iter % settings.PoliteValue == 0 && cuda_sync_report(__LINE__)) {
    forget_device_failures();
    return -1.0f;
  }
  return 0.0f;
}

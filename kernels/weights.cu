// Weighting, frequency-domain squaring and the memory-test kernels, with
// their launchers.
#include "kernels/launch.h"
#include "platform/device_lang.h"

BRX_KERNELS_BEGIN

// Block b weights digits 1024b .. 1024b + 1023 (groups 32b .. 32b + 31).
__global__ void apply_weights(double* out, const int* in, const double* ittp, const unsigned* s) {
  __shared__ double ttp_col[64];
  __shared__ double ttp_grp[32];
  __shared__ unsigned biglit1_flags[32];
  poison_shared(ttp_col);
  poison_shared(ttp_grp);
  poison_shared(biglit1_flags);
  const unsigned b = blockIdx.x;

  for_each_thread(t) {
    const unsigned j = t & 31, w = t >> 5;
    if (w == 0) {
      ttp_col[j] = ittp[2 * j];
      ttp_col[j + 32] = ittp[2 * j] * 0.5;
    }
    if (w == 1) {
      const unsigned G = 32 * b + j;
      ttp_grp[j] = ittp[64 + 2 * G];
      biglit1_flags[j] = s[2 * G + 1];
    }
  }
  block_barrier();

  for_each_thread(t) {
    const unsigned j = t & 31, rows = blockDim.x >> 5;
    for (unsigned r = t >> 5; r < 32; r += rows) {
      const unsigned i = 1024 * b + 32 * r + j;
      const unsigned c = j + (((biglit1_flags[r] >> j) & 1) << 5);
      out[i] = ((double)in[i] * ttp_grp[r]) * ttp_col[c];
    }
  }
}

// Thread k squares the real signal's spectrum at k and n/2 - k, recovered
// from the half-length complex transform; thread 0 takes elements 0 and
// n/4. Outputs are conjugated: the second transform runs in the same
// direction and the inverse weights carry the sign back.
__global__ void square(int n, double* a, const double* ct) {
  for_each_thread(t) {
    const int k = blockIdx.x * blockDim.x + t;
    if (k != 0) {
      const int j = 2 * k, m = n - 2 * k;
      const double wkr = 0.5 - ct[n / 4 - k];
      const double wki = ct[k];
      double xr = a[j] - a[m];
      double xi = a[j + 1] + a[m + 1];
      const double yr = wkr * xr - wki * xi;
      const double yi = fma(wki, xr, wkr * xi);
      const double ajr = a[j] - yr, aji = a[j + 1] - yi;
      const double akr = a[m] + yr, aki = a[m + 1] - yi;
      const double sjr = (ajr - aji) * (ajr + aji), sji = aji * (ajr + ajr);
      const double skr = (akr - aki) * (akr + aki), ski = aki * (akr + akr);
      xr = sjr - skr;
      xi = sji + ski;
      const double yr2 = fma(wkr, xr, wki * xi);
      const double yi2 = wkr * xi - wki * xr;
      a[j] = sjr - yr2;
      a[j + 1] = yi2 - sji;
      a[m] = skr + yr2;
      a[m + 1] = yi2 - ski;
    } else {
      const double x0 = a[0], x1 = a[1];
      const double dd = x0 - x1, ss = x0 + x1;
      const double h = (dd * dd - ss * ss) * 0.5;
      a[0] = ss * ss + h;
      a[1] = h;
      const double u = a[n / 2], v = a[n / 2 + 1];
      a[n / 2] = (u + v) * (u - v);
      a[n / 2 + 1] = (u * -2.0) * v;
    }
  }
}

// Chunk indices are scaled in 64 bits: memory tests reach past 2^31 doubles.
__global__ void copy_kernel(double* in, int n, int pos, int s) {
  for_each_thread(t) {
    const long long i = (long long)blockIdx.x * blockDim.x + t;
    in[(long long)s * n + i] = in[(long long)pos * n + i];
  }
}

__global__ void compare_kernel(const double* in1, const double* in2, volatile int* compare) {
  for_each_thread(t) {
    const long long i = (long long)blockIdx.x * blockDim.x + t;
    if (in1[i] != in2[i]) atomicAdd((int*)compare, 1);
  }
}

void launch_apply_weights(int grid, int block, double* out, const int32_t* in,
                          const double* ittp, const uint32_t* s) {
  launch_kernel(apply_weights, dim3(grid), dim3(block), out, in, ittp, s);
}

void launch_apply_weights(int n, double* out, const int32_t* in, const double* ittp,
                          const uint32_t* s) {
  launch_apply_weights(n / 1024, 128, out, in, ittp, s);
}

void launch_square(int grid, int block, int n, double* a, const double* ct) {
  launch_kernel(square, dim3(grid), dim3(block), n, a, ct);
}

void launch_copy_kernel(int grid, int block, double* in, int n, int pos, int s) {
  launch_kernel(copy_kernel, dim3(grid), dim3(block), in, n, pos, s);
}

void launch_compare_kernel(int grid, int block, const double* in1, const double* in2,
                           int* compare) {
  launch_kernel(compare_kernel, dim3(grid), dim3(block), in1, in2, (volatile int*)compare);
}

BRX_KERNELS_END

// One body under two kernel names: 40 doubles stay live to the end, so it
// needs more than 64 registers a thread. That fits rcb's 128-thread blocks
// but not the 1024-thread blocks square may be launched with.
__device__ __forceinline__ void fat_body(double* a) {
  double v[40];
  for (int i = 0; i < 40; ++i) v[i] = a[i * 1024 + threadIdx.x];
  double s = 0.0;
  for (int i = 0; i < 40; ++i) s = s * v[i] + v[(i * 7) % 40];
  for (int i = 0; i < 40; ++i) a[i * 1024 + threadIdx.x] = v[i] * s;
}

__global__ void square(double* a) { fat_body(a); }
__global__ void rcb(double* a) { fat_body(a); }

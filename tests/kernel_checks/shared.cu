// 8192 bytes of static shared memory, under the name of a kernel the
// program launches.
__global__ void copy_kernel(double* a) {
  __shared__ double staged[1024];
  staged[threadIdx.x] = a[threadIdx.x];
  __syncthreads();
  a[threadIdx.x] = staged[1023 - threadIdx.x];
}

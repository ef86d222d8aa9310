// Code the oldest toolkits cannot compile.
__global__ void square(double* a) {
  double* const none = nullptr;
  if (a != none) a[threadIdx.x] *= 2.0;
}

// A kernel the resource check has no launch width for.
__global__ void mystery(double* a) { a[threadIdx.x] += 1.0; }

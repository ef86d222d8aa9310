// C++11 that nvcc only warns of in C++03 mode.
enum class side { left, right };

__global__ void square(double* a) { a[threadIdx.x] *= 2.0; }

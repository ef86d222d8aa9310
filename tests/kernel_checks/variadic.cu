// C++11 that nvcc's front end takes silently in C++03 mode.
template <class... A>
__global__ void square(A... a) {}

void launch(double* a) { square<<<1, 32>>>(a); }

// Kernels that run the device conversions on many values, for the
// conversion tests: one thread per value. Included inside a namespace of
// the includer's, after platform/device_lang.h.

__global__ void convert(const double* in, long long* ll, int* i32) {
  for_each_thread(t) {
    const unsigned i = blockIdx.x * blockDim.x + t;
    ll[i] = __double2ll_rn(in[i]);
    i32[i] = __double2int_rn(in[i]);
  }
}

__global__ void widen(const long long* in, double* out) {
  for_each_thread(t) {
    const unsigned i = blockIdx.x * blockDim.x + t;
    out[i] = __ll2double_rn(in[i]);
  }
}

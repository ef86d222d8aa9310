// The conversion kernels as each kernel variant compiles them
// (conversions.cpp, built once per variant into the unit tests).
#pragma once

struct conversion_launchers {
  void (*convert)(int blocks, int threads, const double* in, long long* ll, int* i32);
  void (*widen)(int blocks, int threads, const long long* in, double* out);
};

// The vector extensions the host build's kernels run with. On x86-64 the
// kernel sources are compiled once per extension, each set in a namespace
// of its own, and one set of launchers is picked at start-up: the best the
// processor and the operating system support.
#pragma once

#include "kernels/launch.h"

// The launchers of kernels/launch.h, as one variant compiled them.
struct brx_kernel_table {
  void (*apply_weights)(int grid, int block, double* out, const int32_t* in, const double* ittp,
                        const uint32_t* s);
  void (*apply_weights_n)(int n, double* out, const int32_t* in, const double* ittp,
                          const uint32_t* s);
  void (*square)(int grid, int block, int n, double* a, const double* ct);
  void (*rcb)(int block_log2, int check_error, int write_xint, int bigcarry, int grid, int block,
              double* in, int32_t* xint, int32_t* data, const double* ittp, const uint32_t* s,
              void* carry_out, float* err, float maxerr, int digit, int bit);
  void (*splice)(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                 int threads, const int32_t* data, const int32_t* carry_in, const double* ttp1);
  void (*splicel)(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                  int threads, const int32_t* data, const long long* carry_in,
                  const double* ttp1);
  void (*copy_kernel)(int grid, int block, double* in, int n, int pos, int s);
  void (*compare_kernel)(int grid, int block, const double* in1, const double* in2,
                         int* compare);
  cudaError_t (*upload_ttpinc)(const double ratio[2]);
  cudaError_t (*upload_qn)(int qn);
};

// The variant the kernels run with now: "x86-64-v4", "x86-64-v3" or
// "x86-64" (the baseline); "plain" where the build has only one set.
const char* brx_host_kernel_variant();

// The variants this processor can run, best first, up to `max` names;
// returns how many.
int brx_host_kernel_variants(const char** names, int max);
// Makes the named variant current (for tests and benchmarks); false when it
// is unknown or this processor cannot run it.
bool brx_host_use_kernel_variant(const char* name);

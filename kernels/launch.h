// Host-callable launchers of the device code, one per kernel family. The
// engine and the benchmarks launch kernels only through these; each picks
// the compiled instance for its run-time arguments. A launch shape the
// device refuses is skipped and left as the runtime's last error.
#pragma once

#include <stdint.h>

#include "platform/gpu_api.h"
#include "platform/kernel_variant.h"

BRX_KERNELS_BEGIN

// log2 of the carry-block length at FFT length n.
inline int carry_block_log2(int n) {
  if (n >= 98304) return 10;
  if (n >= 49152) return 9;
  if (n >= 10240) return 8;
  return 7;
}

// Weighted signal from integer digits: out[i] = in[i] * weight(i).
// Covers grid * 1024 digits; block a multiple of 32, at least 64.
void launch_apply_weights(int grid, int block, double* out, const int32_t* in,
                          const double* ittp, const uint32_t* s);
// The same on n digits with the usual shape, n / 1024 blocks of 128 threads.
void launch_apply_weights(int n, double* out, const int32_t* in, const double* ittp,
                          const uint32_t* s);

// Pointwise square in the frequency domain; grid * block must be n / 4.
void launch_square(int grid, int block, int n, double* a, const double* ct);

// Carry inside carry blocks of 2^block_log2 digits (7..10), one block of
// `block` threads (128 in use) per carry block. check_error/write_xint pick
// the instance: (1, 1), (1, 0) or (0, 0); (0, 1) runs as (1, 1).
// carry_out is int32_t* (g_carry) when bigcarry is 0, long long* (g_carryl)
// otherwise; xint may be null when write_xint is 0.
void launch_rcb(int block_log2, int check_error, int write_xint, int bigcarry, int grid,
                int block, double* in, int32_t* xint, int32_t* data, const double* ittp,
                const uint32_t* s, void* carry_out, float* err, float maxerr, int digit,
                int bit);

// Carry between carry blocks; the carry type picks splice (32-bit) or
// splicel (64-bit). threads = half the carry-block length; one thread per
// carry block, surplus threads idle.
void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const int32_t* carry_in,
                   const double* ttp1);
void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const long long* carry_in,
                   const double* ttp1);

// Memory test: chunk s of `in` = chunk pos (chunks of n doubles, 64-bit
// indexing); grid * block must be n.
void launch_copy_kernel(int grid, int block, double* in, int n, int pos, int s);
// Adds to *compare the number of doubles that differ between in1 and in2.
void launch_compare_kernel(int grid, int block, const double* in1, const double* in2,
                           int* compare);

// Device constants of the carry kernels: g_ttpinc[0..1] (weight ratio of a
// block's second digit to its first, after a big / a small first digit)
// and g_qn[0] (small-digit width). The copy's result is returned.
cudaError_t upload_ttpinc(const double ratio[2]);
cudaError_t upload_qn(int qn);

BRX_KERNELS_END

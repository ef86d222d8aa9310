// The squaring engine: device, FFT and thread tables, device buffers,
// set-up and tear-down, one Lucas-Lehmer iteration, digit conversions.
#pragma once

#include <cstdint>

#include "platform/gpu_api.h"

// ---- device selection and failure checks ----
extern cudaDeviceProp device_prop;
extern char device_uuid[80];
extern int32_t runtime_version;
extern int32_t driver_version;

void init_device(int print_info);
void cufftSafeCall(int result, int line);
// Ends the process with -1 when the runtime call failed.
void cuda_safe_call_check(cudaError_t result, int line);
#define cudaSafeCall(call) cuda_safe_call_check((call), __LINE__)
// The same text without ending the process, for callers that recover;
// 1 when the call failed.
int cuda_report_error(cudaError_t result, int line);
// The report-only form of cufftSafeCall: prints the same text, ends with a
// line end, returns 1 when the call failed.
int cufft_report_error(int result, int line);
// Synchronises with the device; on failure prints the synchronisation
// error text and returns 1, never ending the process.
int cuda_sync_report(int line);

// ---- FFT table, length choice, thread widths ----
constexpr int FFT_TABLE_MAX = 256;
// The largest FFT length any table can hold: a multiple of 1024 in 32 bits.
constexpr int32_t FFT_LENGTH_MAX = INT32_MAX / 1024 * 1024;
extern int32_t fft_table[FFT_TABLE_MAX];
extern int32_t fft_count;
extern int32_t fft_lo;
extern int32_t fft_hi;

int build_fft_table(int request);
// The shortest length that holds the digits of exponent p (p > 0).
int32_t fft_min_length(int p);
int choose_fft_length(int p, int32_t* req);
void set_threads(int n);

// ---- device buffers and tables ----
extern double* g_x;
extern double* g_ct;
extern double* g_ittp;
extern double* g_ttp1_base;
extern double* g_ttp1;
extern int32_t* g_xint;
extern uint32_t* g_s;
extern int32_t* g_data;
extern int32_t* g_carry;
extern long long* g_carryl;
extern float* g_err;
extern cufftHandle fft_plan;
extern uint32_t* big_bits;

void init_device_tables(int p, int n);

void alloc_gpu_mem(int n);
void free_gpu_mem(int destroy_plan);
// Words of the packed residue of p: (p + 31) / 32, also for p near 2^31.
inline int residue_words(int p) { return (int)(((int64_t)p + 31) / 32); }
// image: the checkpoint image, residue_words(p) + 10 words. None when the
// host digit buffer cannot be made, or when no length of the table holds p
// (the run has then been told to quit).
int32_t* init_test(uint32_t* image, int p, int* n, int* iter, int* offset, uint64_t* t_total,
                   uint64_t* t_base, int* it_base);
void set_start_value(int32_t* x, uint32_t* image, int p, int n, int* offset);
// The random shift of a fresh start: 0 .. min(p, 32768) - 1, the generator
// seeded from the clock.
int draw_start_offset(int p);
// Digits (and, when image is given, the packed words, p and n) of the start
// value 4 shifted by offset; does not touch the device.
void place_start_value(int32_t* x, uint32_t* image, int p, int n, int offset);
void reset_err(float* maxerr, float factor);

// ---- one iteration ----
float ll_iteration(int p, int n, int iter, int* offset, float* maxerr, int flags);
// fft_plan in place on x, inverse direction; a failure is kept for
// device_work_failed.
void inverse_fft_in_place(double* x);
// 1, with the failure's text, when a launch or a transform of the
// iterations since the last check failed; the failures are then forgotten.
int device_work_failed(int line);
// Drops failures left from before a set-up (reset device, untested queries).
void forget_device_failures();

// ---- digit conversions ----
// The digit holding bit m of a residue and the bit's place in that digit,
// exactly: digit = floor(n*m/p), place = m - ceil(digit*p/n).
void bit_position(int p, int n, int m, int* digit, int* place);
void unpack_residue(int32_t x[], const uint32_t packed[], int p, int n);
void balance_digits(int32_t x[], int p, int n);
void normalize_digits(int32_t x[], int p, int n);
void pack_digits(const int32_t x[], uint32_t packed[], int p, int n);
uint64_t find_res64(const int32_t x[], int p, int n, int offset);
uint64_t find_res64_full(const int32_t x[], int p, int n, int offset);

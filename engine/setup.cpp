// The device buffers, the set-up of one pass of a test from a checkpoint
// image, the start value with its random shift, and the tear-down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/settings.h"
#include "engine/engine.h"
#include "kernels/launch.h"

double* g_x;
double* g_ct;
double* g_ittp;
double* g_ttp1_base;
// Points into g_ttp1_base at the level of the current carry-block size.
double* g_ttp1;
int32_t* g_xint;
uint32_t* g_s;
int32_t* g_data;
int32_t* g_carry;
long long* g_carryl;
float* g_err;

template <class T>
static void device_alloc(T** buffer, size_t count, int line) {
  cuda_safe_call_check(cudaMalloc((void**)buffer, count * sizeof(T)), line);
}

template <class T>
static void device_free(T** buffer, int line) {
  cuda_safe_call_check(cudaFree(*buffer), line);
  *buffer = nullptr;
}

void alloc_gpu_mem(int n) {
  size_t len = (size_t)n;
  device_alloc(&g_x, len, __LINE__);
  device_alloc(&g_ct, len / 4, __LINE__);
  device_alloc(&g_ittp, 64 + len / 16, __LINE__);
  device_alloc(&g_ttp1_base, len / 32, __LINE__);
  device_alloc(&g_xint, len, __LINE__);
  device_alloc(&g_s, len / 16, __LINE__);
  device_alloc(&g_data, len / 64, __LINE__);
  device_alloc(&g_carry, len / 128, __LINE__);
  device_alloc(&g_carryl, len / 128, __LINE__);
  device_alloc(&g_err, 1, __LINE__);
  cudaSafeCall(cudaMemset(g_err, 0, sizeof(float)));
}

void free_gpu_mem(int destroy_plan) {
  if (destroy_plan) cufftSafeCall(cufftDestroy(fft_plan), __LINE__);
  device_free(&g_x, __LINE__);
  device_free(&g_ct, __LINE__);
  device_free(&g_ttp1_base, __LINE__);
  device_free(&g_ittp, __LINE__);
  device_free(&g_s, __LINE__);
  device_free(&g_xint, __LINE__);
  device_free(&g_data, __LINE__);
  device_free(&g_carry, __LINE__);
  device_free(&g_carryl, __LINE__);
  device_free(&g_err, __LINE__);
}

void reset_err(float* maxerr, float factor) {
  cudaSafeCall(cudaMemset(g_err, 0, sizeof(float)));
  *maxerr = factor * *maxerr;
}

int draw_start_offset(int p) {
  std::srand((unsigned)std::time(nullptr));
  int r = std::rand() & 32767;
  return r % p;
}

void place_start_value(int32_t* x, uint32_t* image, int p, int n, int offset) {
  // 4 * 2^offset sits at bit offset + 2, taken round the cycle.
  int g = (int)(((int64_t)offset + 2) % p);
  int digit, place;
  bit_position(p, n, g, &digit, &place);
  std::memset(x, 0, (size_t)n * sizeof(int32_t));
  x[digit] = 1 << place;
  if (image) {
    int words = residue_words(p);
    std::memset(image, 0, (size_t)words * sizeof(uint32_t));
    image[g / 32] = 1u << (g % 32);
    image[words + 0] = (uint32_t)p;
    image[words + 1] = (uint32_t)n;
  }
}

void set_start_value(int32_t* x, uint32_t* image, int p, int n, int* offset) {
  if (*offset < 0) {
    *offset = draw_start_offset(p);
    place_start_value(x, image, p, n, *offset);
  }
  cudaSafeCall(cudaMemcpy(g_xint, x, (size_t)n * sizeof(int32_t), cudaMemcpyHostToDevice));
  launch_apply_weights(n, g_x, g_xint, g_ittp, g_s);
}

int32_t* init_test(uint32_t* image, int p, int* n, int* iter, int* offset, uint64_t* t_total, uint64_t* t_base,
                   int* it_base) {
  // What failed before this set-up was answered then (a reset) or is not
  // ours to answer; the iterations' checks see only this pass's failures.
  forget_device_failures();
  int words = residue_words(p);
  int32_t stored = (int32_t)image[words + 1];
  *n = stored;
  *iter = (int32_t)image[words + 2];
  *offset = (int32_t)image[words + 3];
  if (t_total) *t_total = 32768ull * image[words + 4];
  if (t_base) *t_base = 32768ull * image[words + 5];
  if (it_base) *it_base = (int32_t)image[words + 6];

  // A resumed test prefers the length it was stored with.
  if (fft_req == 0) fft_req = stored;
  if (fft_count == 0) fft_count = build_fft_table(fft_req);
  *n = choose_fft_length(p, &fft_req);
  // Nothing in the table reaches p's lower bound: the round-off would lose
  // the residue at once, and near 2^31 the digits overflow 32 bits.
  if (*n < fft_min_length(p)) {
    std::printf("Something is wrong! Quitting.\n\n");
    return nullptr;
  }
  if (*n != stored) {
    image[words + 1] = (uint32_t)*n;
    if (t_total && t_base) *t_base = *t_total;
    if (it_base && *iter > 1) *it_base = *iter;
  }
  set_threads(*n);

  int32_t* x = (int32_t*)std::malloc((size_t)*n * sizeof(int32_t));
  if (!x) {
    std::fprintf(stderr, "Cannot allocate host memory for %d digits.\n", *n);
    return nullptr;
  }
  alloc_gpu_mem(*n);
  init_device_tables(p, *n);
  if (stored != 0) {
    unpack_residue(x, image, p, *n);
    balance_digits(x, p, *n);
  } else if (*offset >= 0) {
    // A fresh image holds no residue to upload, whatever its shift word says.
    *offset %= p;
    place_start_value(x, image, p, *n, *offset);
  }
  set_start_value(x, image, p, *n, offset);
  return x;
}

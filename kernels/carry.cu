// Carry kernels: unweight, round, measure the round-off error, subtract the
// shifted 2, carry inside each carry block (rcb, rcbl), then carry between
// blocks (splice, splicel), weighting the digits again. The l-variants hold
// carries in 64 bits. Also the two device constants they read.
#include "kernels/launch.h"
#include "platform/device_lang.h"

BRX_KERNELS_BEGIN

// [0]: weight ratio of a block's second digit to its first after a big
// first digit, [1]: after a small one.
__constant__ double g_ttpinc[3];
// [0]: width of a small digit.
__constant__ int g_qn[2];

// Carry arithmetic wraps in two's complement as the device's integer adds
// do, also when a broken residue drives it out of range.
__device__ __forceinline__ int wrap_add(int a, int b) { return (int)((unsigned)a + (unsigned)b); }
__device__ __forceinline__ long long wrap_add(long long a, long long b) {
  return (long long)((unsigned long long)a + (unsigned long long)b);
}
// A digit as a double: the 64-bit one through the intrinsic, which the
// host has in a form it vectorises.
__device__ __forceinline__ double to_double(int d) { return (double)d; }
__device__ __forceinline__ double to_double(long long d) { return __ll2double_rn(d); }
// 2^nb - 1 and 2^(nb - 1) in the carry's type, shifted in 32 bits and
// widened: a digit is at most 28 bits wide in any test the set-up accepts,
// and the host vectorises the shift of a constant only in the width of its
// count.
template <class carry_t>
__device__ __forceinline__ carry_t low_bits(int nb) { return (carry_t)((1 << nb) - 1); }
template <class carry_t>
__device__ __forceinline__ carry_t half_base(int nb) { return (carry_t)((1 << nb) >> 1); }
__device__ __forceinline__ int wrap_sub(int a, int b) { return (int)((unsigned)a - (unsigned)b); }
__device__ __forceinline__ long long wrap_sub(long long a, long long b) {
  return (long long)((unsigned long long)a - (unsigned long long)b);
}

// The bits of V above its nb low ones, in the carry's type. In 32 bits the
// shift's sign fill never reaches the result (nb < 32), so it may be the
// logical one, which the host's AVX2 has for 64-bit lanes and the
// arithmetic one not.
template <class carry_t>
__device__ __forceinline__ carry_t above(long long V, int nb) {
  return (carry_t)(V >> (long long)nb);
}
template <>
__device__ __forceinline__ int above<int>(long long V, int nb) {
  return (int)((unsigned long long)V >> (long long)nb);
}

// What a thread block of rcb/rcbl keeps in shared memory: its group factors
// and flags, and the two-stage carry exchange of a section. In the exchange
// thread t leaves its carries in entry t + 1 and entry 0 stays 0; it is kept
// twice, by the parity of the section, so the carry out of one section is
// read while the next one fills the other pair.
struct carry_tables {
  double ttp_grp[32], ttmp_grp[32];  // the block's group factors
  // Per group the big-digit mask, the halve mask in the high word: one
  // read per digit instead of two.
  unsigned long long flags[32];
};
template <class carry_t>
struct carry_exchange {
  carry_t stage1[2][257], stage2[2][257];
};

// What a thread of rcb/rcbl keeps from one phase to the next. Its digits
// all sit in column t mod 32: it keeps that column's factors, plain and for
// a halved digit.
template <class carry_t>
struct carry_registers {
  per_thread<carry_t> lo;
  per_thread<int> width;
  per_thread<double> forward;
  per_thread<int> first_digits;
  per_thread<float> worst;
  per_thread<double> col_fwd, col_inv, col_fwd_half, col_inv_half;
};

// A section's first phase: unweight, round, subtract (where `subtracts`,
// the one section of the grid that holds the digit), add the carry into
// the section (thread 0), split off the first-stage carry. The section
// without the digit skips the per-thread test for it.
template <class carry_t, int check_error, int subtracts>
__device__ __forceinline__ void split_section(carry_registers<carry_t>& r, const carry_tables& sh,
                                              unsigned group0, const double* section,
                                              carry_t* stage1, long long carry_in,
                                              int subtract_at, int bit, int qn) {
  const unsigned long long* const flags = sh.flags + group0;
  const double* const fwd_grp = sh.ttp_grp + group0;
  const double* const inv_grp = sh.ttmp_grp + group0;
  for_each_thread_in_warp(t, g) {
    const unsigned j = t & 31;
    const unsigned long long f = flags[g] >> j;
    const bool halved = (unsigned)(f >> 32) & 1;
    const int nb = qn + (int)((unsigned)f & 1);
    // Both factors read, then one chosen: a select, not a branch.
    const double fwd = r.col_fwd[t], fwd_half = r.col_fwd_half[t];
    const double inv = r.col_inv[t], inv_half = r.col_inv_half[t];
    r.forward[t] = fwd_grp[g] * (halved ? fwd_half : fwd);
    const double v = (inv_grp[g] * (halved ? inv_half : inv)) * section[t];
    long long V = __double2ll_rn(v);
    if (check_error) {
      // A value that is not a number never compares greater.
      const float e = (float)fabs(v - __ll2double_rn(V));
      r.worst[t] = e > r.worst[t] ? e : r.worst[t];
    }
    if (subtracts) V = wrap_sub(V, (int)t == subtract_at ? (long long)bit : 0LL);
    V = wrap_add(V, t == 0 ? carry_in : 0LL);
    // Shift counts of the operand's own width, for the vector shifts.
    stage1[t + 1] = above<carry_t>(V, nb);
    r.lo[t] = (carry_t)V & low_bits<carry_t>(nb);
    r.width[t] = nb;
  }
}

// One carry block of 2^block_log2 digits per thread block, in sections of
// blockDim.x consecutive digits.
template <class carry_t, int block_log2, int check_error, int write_xint>
__device__ __forceinline__ void carry_within_block(carry_tables& sh, carry_exchange<carry_t>& ex,
                                                   double* in, int* xint, int* data,
                                                   const double* ittp, const unsigned* s,
                                                   carry_t* carry_out, float* err, float maxerr,
                                                   int digit, int bit) {
  const int groups = 1 << (block_log2 - 5);
  const unsigned b = blockIdx.x;
  const unsigned T = blockDim.x;
  const int sections = (1 << block_log2) / (int)T;
  const int qn = g_qn[0];
  carry_registers<carry_t> r;
  per_thread<carry_t>& lo = r.lo;
  per_thread<int>& width = r.width;
  per_thread<double>& forward = r.forward;
  per_thread<int>& first_digits = r.first_digits;
  per_thread<float>& worst = r.worst;

  for_each_thread(t) {
    const unsigned j = t & 31, w = t >> 5;
    r.col_fwd[t] = ittp[2 * j];
    r.col_inv[t] = ittp[2 * j + 1];
    r.col_fwd_half[t] = 0.5 * ittp[2 * j];
    r.col_inv_half[t] = ittp[2 * j + 1] + ittp[2 * j + 1];
    if (w == 1 && (int)j < groups) {
      const unsigned G = b * groups + j;
      sh.ttp_grp[j] = ittp[64 + 2 * G];
      sh.ttmp_grp[j] = ittp[64 + 2 * G + 1];
      sh.flags[j] = s[2 * G] | (unsigned long long)s[2 * G + 1] << 32;
    }
    // No carry below the first digit of a section, none into section 0.
    if (t < 2) ex.stage1[t][0] = ex.stage2[t][0] = 0;
    if (t == 0) ex.stage1[1][T] = ex.stage2[1][T] = 0;
    if (check_error) worst[t] = 0.0f;
  }
  block_barrier();

  for (int k = 0; k < sections; ++k) {
    const unsigned first = (b << block_log2) + k * T;
    const unsigned group0 = k * T >> 5;
    carry_t* const stage1 = ex.stage1[k & 1];
    carry_t* const stage2 = ex.stage2[k & 1];
    const carry_t* const before1 = ex.stage1[(k + 1) & 1];
    const carry_t* const before2 = ex.stage2[(k + 1) & 1];

    // Thread 0 takes the carry out of the section before.
    double* const section = in + first;
    const long long carry_in = (long long)wrap_add(before2[T], before1[T]);
    const int subtract_at = digit - (int)first;
    if ((unsigned)subtract_at < T)
      split_section<carry_t, check_error, 1>(r, sh, group0, section, stage1, carry_in,
                                             subtract_at, bit, qn);
    else
      split_section<carry_t, check_error, 0>(r, sh, group0, section, stage1, carry_in,
                                             subtract_at, bit, qn);
    block_barrier();

    // Second stage: balance, pass the excess up by one digit.
    for_each_thread(t) {
      const int nb = width[t];
      const carry_t x = wrap_add(lo[t], stage1[t]);
      const carry_t u = wrap_add(x, half_base<carry_t>(nb));
      stage2[t + 1] = u >> (carry_t)nb;
      lo[t] = wrap_sub(x, u & ~low_bits<carry_t>(nb));
    }
    block_barrier();

    int* const section_xint = write_xint ? xint + first : 0;
    for_each_thread(t) {
      const carry_t d = wrap_add(lo[t], stage2[t]);
      section[t] = forward[t] * to_double(d);
      if (write_xint) section_xint[t] = (int)d;
      if (k == 0) first_digits[t] = (int)d;
    }
    block_barrier();
  }

  const int last = (sections - 1) & 1;
  for_each_thread(t) {
    // Non-negative floats order like their bit patterns as integers.
    if (check_error && worst[t] > maxerr) atomicMax((int*)err, __float_as_int(worst[t]));
    if (t < 2) data[2 * b + t] = first_digits[t];
    if (t == T - 1) {
      const carry_t out = wrap_add(ex.stage2[last][T], ex.stage1[last][T]);
      carry_out[b + 1 == gridDim.x ? 0 : b + 1] = out;
    }
  }
}

template <int block_log2, int check_error, int write_xint>
__global__ void rcb(double* in, int* xint, int* data, const double* ittp, const unsigned* s,
                    int* carry_out, float* err, float maxerr, int digit, int bit) {
  __shared__ carry_tables sh;
  __shared__ carry_exchange<int> ex;
  poison_shared(sh);
  poison_shared(ex);
  carry_within_block<int, block_log2, check_error, write_xint>(sh, ex, in, xint, data, ittp, s,
                                                               carry_out, err, maxerr, digit,
                                                               bit);
}

template <int block_log2, int check_error, int write_xint>
__global__ void rcbl(double* in, int* xint, int* data, const double* ittp, const unsigned* s,
                     long long* carry_out, float* err, float maxerr, int digit, int bit) {
  __shared__ carry_tables sh;
  __shared__ carry_exchange<long long> ex;
  poison_shared(sh);
  poison_shared(ex);
  carry_within_block<long long, block_log2, check_error, write_xint>(
      sh, ex, in, xint, data, ittp, s, carry_out, err, maxerr, digit, bit);
}

// Thread i adds the carry out of block i - 1 (of the last block for i = 0)
// into the first two digits of carry block i.
template <class carry_t, int write_xint>
__device__ __forceinline__ void carry_between_blocks(double* out, int* xint, int n, int threads,
                                                     const int* data, const carry_t* carry_in,
                                                     const double* ttp1) {
  for_each_thread(t) {
    const int i = blockIdx.x * blockDim.x + t;
    const int j = 2 * threads * i;
    if (j < n) {
      const carry_t v = wrap_add(carry_in[i], (carry_t)data[2 * i]);
      const double w = ttp1[i];
      const int big = w < 0.0;
      const double wt = fabs(w);
      const int nb = g_qn[0] + big;
      const carry_t u = wrap_add(v, ((carry_t)1 << nb) >> 1);
      const carry_t d0 = wrap_sub(v, u & ~(((carry_t)1 << nb) - 1));
      const carry_t d1 = wrap_add(u >> nb, (carry_t)data[2 * i + 1]);
      out[j] = wt * (double)d0;
      out[j + 1] = (wt * g_ttpinc[big ? 0 : 1]) * (double)d1;
      if (write_xint) {
        xint[j] = (int)d0;
        xint[j + 1] = (int)d1;
      }
    }
  }
}

template <int write_xint>
__global__ void splice(double* out, int* xint, int n, int threads, const int* data,
                       const int* carry_in, const double* ttp1) {
  carry_between_blocks<int, write_xint>(out, xint, n, threads, data, carry_in, ttp1);
}

template <int write_xint>
__global__ void splicel(double* out, int* xint, int n, int threads, const int* data,
                        const long long* carry_in, const double* ttp1) {
  carry_between_blocks<long long, write_xint>(out, xint, n, threads, data, carry_in, ttp1);
}

// ---- launchers ----

template <int block_log2, int check_error, int write_xint>
static void launch_rcb_instance(int bigcarry, dim3 grid, dim3 block, double* in, int32_t* xint,
                                int32_t* data, const double* ittp, const uint32_t* s,
                                void* carry_out, float* err, float maxerr, int digit, int bit) {
  if (bigcarry)
    launch_kernel(rcbl<block_log2, check_error, write_xint>, grid, block, in, xint, data, ittp,
                  s, (long long*)carry_out, err, maxerr, digit, bit);
  else
    launch_kernel(rcb<block_log2, check_error, write_xint>, grid, block, in, xint, data, ittp, s,
                  (int*)carry_out, err, maxerr, digit, bit);
}

template <int block_log2>
static void launch_rcb_length(int check_error, int write_xint, int bigcarry, dim3 grid,
                              dim3 block, double* in, int32_t* xint, int32_t* data,
                              const double* ittp, const uint32_t* s, void* carry_out,
                              float* err, float maxerr, int digit, int bit) {
  // There is no instance that stores digits without measuring.
  if (write_xint)
    launch_rcb_instance<block_log2, 1, 1>(bigcarry, grid, block, in, xint, data, ittp, s,
                                          carry_out, err, maxerr, digit, bit);
  else if (check_error)
    launch_rcb_instance<block_log2, 1, 0>(bigcarry, grid, block, in, xint, data, ittp, s,
                                          carry_out, err, maxerr, digit, bit);
  else
    launch_rcb_instance<block_log2, 0, 0>(bigcarry, grid, block, in, xint, data, ittp, s,
                                          carry_out, err, maxerr, digit, bit);
}

void launch_rcb(int block_log2, int check_error, int write_xint, int bigcarry, int grid,
                int block, double* in, int32_t* xint, int32_t* data, const double* ittp,
                const uint32_t* s, void* carry_out, float* err, float maxerr, int digit,
                int bit) {
  void (*pick)(int, int, int, dim3, dim3, double*, int32_t*, int32_t*, const double*,
               const uint32_t*, void*, float*, float, int, int);
  switch (block_log2) {
    case 10: pick = launch_rcb_length<10>; break;
    case 9: pick = launch_rcb_length<9>; break;
    case 8: pick = launch_rcb_length<8>; break;
    case 7: pick = launch_rcb_length<7>; break;
    default: return;
  }
  pick(check_error, write_xint, bigcarry, dim3(grid), dim3(block), in, xint, data, ittp, s,
       carry_out, err, maxerr, digit, bit);
}

template <class carry_t>
static void launch_splice_pair(
    void (*with_xint)(double*, int*, int, int, const int*, const carry_t*, const double*),
    void (*without_xint)(double*, int*, int, int, const int*, const carry_t*, const double*),
    int write_xint, int grid, int block, double* out, int32_t* xint, int n, int threads,
    const int32_t* data, const carry_t* carry_in, const double* ttp1) {
  launch_kernel(write_xint ? with_xint : without_xint, dim3(grid), dim3(block), out, xint, n,
                threads, data, carry_in, ttp1);
}

void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const int32_t* carry_in,
                   const double* ttp1) {
  launch_splice_pair<int>(splice<1>, splice<0>, write_xint, grid, block, out, xint, n, threads,
                          data, carry_in, ttp1);
}

void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const long long* carry_in,
                   const double* ttp1) {
  launch_splice_pair<long long>(splicel<1>, splicel<0>, write_xint, grid, block, out, xint, n,
                                threads, data, carry_in, ttp1);
}

cudaError_t upload_ttpinc(const double ratio[2]) {
  return cudaMemcpyToSymbol(g_ttpinc, ratio, 2 * sizeof(double));
}

cudaError_t upload_qn(int qn) { return cudaMemcpyToSymbol(g_qn, &qn, sizeof(int)); }

BRX_KERNELS_END

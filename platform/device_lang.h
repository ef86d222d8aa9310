// The subset of the GPU language the kernels are written in. Under nvcc it
// maps onto the real thing; in the host build a block is one call of the
// kernel function, its threads a loop inside each phase.
//
//   for_each_thread(t) { ... }   one phase: the body of thread t
//   for_each_thread_in_warp(t, w) { ... }
//                                the same, with w = t / 32, the thread's warp
//   block_barrier();             between phases
//   per_thread<T> v;  v[t]       a value a thread keeps across a barrier
//   poison_shared(name);         after a __shared__ declaration (the host's
//                                checked build poisons it at block start)
//   launch_kernel(k, grid, block, args...)
//
// No return, threadIdx or warp-level code inside a kernel outside these.
#pragma once

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#define for_each_thread(t) for (unsigned t = threadIdx.x, brx_once_ = 1; brx_once_; brx_once_ = 0)
#define for_each_thread_in_warp(t, w) \
  for (unsigned t = threadIdx.x, w = threadIdx.x >> 5, brx_once_ = 1; brx_once_; brx_once_ = 0)
#define block_barrier() __syncthreads()

template <class T>
struct per_thread {
  T v;
  __device__ __forceinline__ T& operator[](unsigned) { return v; }
};

// The older toolkits compile C++03, without variadic templates: one
// overload per arity. The parameter types come from the kernel alone
// (brx_arg is not deduced), so each argument converts as in a direct call.
template <class T>
struct brx_arg {
  typedef T type;
};
#define BRX_ARG(i) typename brx_arg<P##i>::type a##i
template <class P1>
inline void launch_kernel(void (*k)(P1), dim3 grid, dim3 block, BRX_ARG(1)) {
  k<<<grid, block>>>(a1);
}
template <class P1, class P2>
inline void launch_kernel(void (*k)(P1, P2), dim3 grid, dim3 block, BRX_ARG(1), BRX_ARG(2)) {
  k<<<grid, block>>>(a1, a2);
}
template <class P1, class P2, class P3>
inline void launch_kernel(void (*k)(P1, P2, P3), dim3 grid, dim3 block, BRX_ARG(1), BRX_ARG(2),
                          BRX_ARG(3)) {
  k<<<grid, block>>>(a1, a2, a3);
}
template <class P1, class P2, class P3, class P4>
inline void launch_kernel(void (*k)(P1, P2, P3, P4), dim3 grid, dim3 block, BRX_ARG(1), BRX_ARG(2),
                          BRX_ARG(3), BRX_ARG(4)) {
  k<<<grid, block>>>(a1, a2, a3, a4);
}
template <class P1, class P2, class P3, class P4, class P5>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5), dim3 grid, dim3 block, BRX_ARG(1),
                          BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5);
}
template <class P1, class P2, class P3, class P4, class P5, class P6>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5, P6), dim3 grid, dim3 block, BRX_ARG(1),
                          BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5), BRX_ARG(6)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5, a6);
}
template <class P1, class P2, class P3, class P4, class P5, class P6, class P7>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5, P6, P7), dim3 grid, dim3 block, BRX_ARG(1),
                          BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5), BRX_ARG(6), BRX_ARG(7)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5, a6, a7);
}
template <class P1, class P2, class P3, class P4, class P5, class P6, class P7, class P8>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5, P6, P7, P8), dim3 grid, dim3 block,
                          BRX_ARG(1), BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5), BRX_ARG(6),
                          BRX_ARG(7), BRX_ARG(8)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5, a6, a7, a8);
}
template <class P1, class P2, class P3, class P4, class P5, class P6, class P7, class P8, class P9>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5, P6, P7, P8, P9), dim3 grid, dim3 block,
                          BRX_ARG(1), BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5), BRX_ARG(6),
                          BRX_ARG(7), BRX_ARG(8), BRX_ARG(9)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5, a6, a7, a8, a9);
}
template <class P1, class P2, class P3, class P4, class P5, class P6, class P7, class P8, class P9,
          class P10>
inline void launch_kernel(void (*k)(P1, P2, P3, P4, P5, P6, P7, P8, P9, P10), dim3 grid, dim3 block,
                          BRX_ARG(1), BRX_ARG(2), BRX_ARG(3), BRX_ARG(4), BRX_ARG(5), BRX_ARG(6),
                          BRX_ARG(7), BRX_ARG(8), BRX_ARG(9), BRX_ARG(10)) {
  k<<<grid, block>>>(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}
#undef BRX_ARG

#else  // host build

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/gpu_api.h"
#include "platform/kernel_variant.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__
#define __shared__ static thread_local
#define __constant__
#define __restrict__ __restrict

// The sanitizer build is also the checked build: whenever the threads of
// a phase run in another order than the natural one, shared and per_thread
// storage are poisoned at every block start, and a barrier inside a phase,
// a phase begun with no barrier after the one before it, or a per_thread
// value used by another thread ends the process.
#if defined(BRANNOXEL_HOST_CHECKED)
constexpr bool brx_host_checked = true;
#else
constexpr bool brx_host_checked = false;
#endif

// Largest block the host launcher runs; per_thread storage is sized by it.
constexpr unsigned BRX_HOST_MAX_BLOCK = 1024;
constexpr unsigned BRX_HOST_NO_THREAD = ~0u;

extern thread_local dim3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

// Set by the launcher: the threads of a phase run one by one in the order
// the override asks for.
extern thread_local bool brx_host_ordered;
// The thread whose body runs now in that case, else BRX_HOST_NO_THREAD.
extern thread_local unsigned brx_host_thread;

// The order of the threads of the phase that starts now; fn names the
// function of the phase for the checked build's messages.
const unsigned* brx_host_phase_begin(const char* fn);
void brx_host_phase_end();
void brx_host_barrier();
[[noreturn]] void brx_host_foreign_index(unsigned index);
// False (and the runtime's last error set) when the device would refuse
// this launch configuration.
bool brx_host_launch_check(dim3 grid, dim3 block);
// Runs body(block_index) for every block of the grid across the CPU cores.
void brx_host_run_blocks(dim3 grid, dim3 block, void (*body)(void*), void* ctx);

// a * b + c rounded once (to nearest even), from the integer parts: the
// fused multiply-add of a processor without one. MinGW's library fma()
// rounds the product first. Zeros, infinities, NaNs, subnormals and
// results outside the normal range take a * b + c, which the kernels
// never meet.
inline double brx_host_soft_fma(double a, double b, double c) {
  typedef unsigned __int128 u128;
  uint64_t ua, ub, uc;
  std::memcpy(&ua, &a, 8);
  std::memcpy(&ub, &b, 8);
  std::memcpy(&uc, &c, 8);
  const int xa = (int)(ua >> 52 & 0x7ff), xb = (int)(ub >> 52 & 0x7ff), xc = (int)(uc >> 52 & 0x7ff);
  if (xa == 0 || xb == 0 || xc == 0 || xa == 0x7ff || xb == 0x7ff || xc == 0x7ff)
    return a * b + c;
  const uint64_t hidden = 1ull << 52, frac = hidden - 1;
  // Both terms with their top bit at bit 125 of 128, exponents to match.
  u128 p = (u128)((ua & frac) | hidden) * ((ub & frac) | hidden);  // 2^104 <= p < 2^106
  int ep = xa + xb - 2 * 1075;
  const int top = (p >> 105) ? 105 : 104;
  p <<= 125 - top;
  ep -= 125 - top;
  u128 q = (u128)((uc & frac) | hidden) << 73;
  int eq = xc - 1075 - 73;
  bool neg = (ua ^ ub) >> 63, qneg = uc >> 63;
  if (eq > ep || (eq == ep && q > p)) {
    const u128 t = p;
    p = q;
    q = t;
    const int te = ep;
    ep = eq;
    eq = te;
    const bool ts = neg;
    neg = qneg;
    qneg = ts;
  }
  // Shift the smaller right, keeping whether anything fell off (sticky).
  const int d = ep - eq;
  if (d >= 127)
    q = q != 0;
  else if (d > 0)
    q = (q >> d) | (u128)((q & (((u128)1 << d) - 1)) != 0);
  u128 r = neg == qneg ? p + q : p - q;
  if (r == 0) return 0.0;
  int msb = 127;
  while (!(r >> msb)) --msb;
  // 53 bits from msb; below them round half to even.
  const int drop = msb - 52;
  uint64_t m;
  int e = ep + drop;
  if (drop > 0) {
    m = (uint64_t)(r >> drop);
    const u128 rest = r & (((u128)1 << drop) - 1), half = (u128)1 << (drop - 1);
    if (rest > half || (rest == half && (m & 1))) ++m;
    if (m >> 53) {
      m >>= 1;
      ++e;
    }
  } else {
    m = (uint64_t)(r << -drop);
  }
  const int biased = e + 1075;
  if (biased <= 0 || biased >= 0x7ff) return a * b + c;
  const uint64_t bits = (uint64_t)neg << 63 | (uint64_t)biased << 52 | (m & frac);
  double out;
  std::memcpy(&out, &bits, 8);
  return out;
}

// What follows is compiled into each kernel variant of its own.
BRX_KERNELS_BEGIN

#if defined(BRX_HOST_KERNEL_VARIANT) && defined(_WIN32) && !defined(__FMA__)
// The plain Windows variant: the kernels' fma() is fused as on the device
// and in the variants with an FMA instruction.
inline double fma(double a, double b, double c) { return brx_host_soft_fma(a, b, c); }
#endif

// A phase runs its threads in chunks of consecutive ones: in natural order
// one chunk of all of them, the plain loop the compiler vectorises; in any
// other order one thread per chunk.
struct brx_phase {
  const unsigned* order;
  unsigned k, count, lo, hi;
  explicit brx_phase(const char* fn) : order(nullptr), k(0), count(1), lo(0), hi(blockDim.x) {
    if (brx_host_ordered) {
      order = brx_host_phase_begin(fn);
      count = hi;
      lo = order[0];
      hi = lo + 1;
      brx_host_thread = lo;
    }
  }
  ~brx_phase() {
    if (order) brx_host_phase_end();
  }
  brx_phase(const brx_phase&) = delete;
  brx_phase& operator=(const brx_phase&) = delete;
  bool more() const { return k < count; }
  // The chunk's warps, and the chunk's threads in warp w.
  unsigned warps_end() const { return (hi + 31) >> 5; }
  unsigned first_in(unsigned w) const { return w << 5 > lo ? w << 5 : lo; }
  unsigned end_in(unsigned w) const { return (w << 5) + 32 < hi ? (w << 5) + 32 : hi; }
  // True once per chunk: the middle loop of for_each_thread.
  bool enter() { return entered = !entered; }
  bool entered = false;
  void next() {
    if (++k < count) {
      lo = order[k];
      hi = lo + 1;
      brx_host_thread = lo;
    }
  }
};

// The block's indices are thread-locals; a phase reads them into locals of
// the same names once, so that the thread loop does not look them up per
// thread (on Windows every thread-local access is a call).
#define brx_phase_chunks_()                                                               \
  for (brx_phase brx_phase_(__PRETTY_FUNCTION__); brx_phase_.more(); brx_phase_.next())   \
    for ([[maybe_unused]] const dim3 blockIdx = ::blockIdx, blockDim = ::blockDim,         \
         gridDim = ::gridDim; brx_phase_.enter();)

#define for_each_thread(t) \
  brx_phase_chunks_() for (unsigned t = brx_phase_.lo, brx_hi_ = brx_phase_.hi; t < brx_hi_; ++t)

// The threads warp by warp: w is the same for the 32 threads of the inner
// loop, so what the body reads by w is one value there, not one per lane.
#define for_each_thread_in_warp(t, w)                                                     \
  brx_phase_chunks_() for (unsigned w = brx_phase_.lo >> 5; w < brx_phase_.warps_end(); ++w) \
    for (unsigned t = brx_phase_.first_in(w), brx_hi_ = brx_phase_.end_in(w); t < brx_hi_; ++t)

// Poison: doubles a signalling NaN, floats too, integers 0xDEADBEEF words;
// anything else in 8-byte units that are that NaN as a double and hold
// 0xDEADBEEF in their low word.
constexpr uint64_t BRX_POISON_DOUBLE = 0x7FF0DEADDEADBEEFull;
constexpr uint32_t BRX_POISON_FLOAT = 0x7F8DBEEFu;
constexpr uint64_t BRX_POISON_WORDS = 0xDEADBEEFDEADBEEFull;

template <class T>
inline void brx_poison(T& x) {
  if constexpr (std::is_array_v<T>) {
    for (auto& e : x) brx_poison(e);
  } else if constexpr (std::is_same_v<T, double>) {
    std::memcpy(&x, &BRX_POISON_DOUBLE, sizeof x);
  } else if constexpr (std::is_same_v<T, float>) {
    std::memcpy(&x, &BRX_POISON_FLOAT, sizeof x);
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    std::memcpy(&x, &BRX_POISON_WORDS, sizeof x);
  } else {
    unsigned char* b = reinterpret_cast<unsigned char*>(&x);
    for (size_t i = 0; i < sizeof x; ++i) b[i] = (unsigned char)(BRX_POISON_DOUBLE >> (8 * (i % 8)));
  }
}

#if defined(BRANNOXEL_HOST_CHECKED)
#define block_barrier() brx_host_barrier()
#define __syncthreads() brx_host_barrier()
// Written right after a __shared__ declaration: every block starts with
// poison there instead of what the block before it left.
#define poison_shared(x) (brx_host_ordered ? brx_poison(x) : (void)0)

template <class T>
struct per_thread {
  T v[BRX_HOST_MAX_BLOCK];
  // Kept in the object, so the natural order's loops test it once.
  const bool checking = brx_host_ordered;
  // Only the block's own threads can index it.
  per_thread() {
    if (checking)
      for (unsigned t = 0; t < blockDim.x; ++t) brx_poison(v[t]);
  }
  T& operator[](unsigned t) {
    if (checking && t != brx_host_thread) brx_host_foreign_index(t);
    return v[t];
  }
};
#else
#define block_barrier() ((void)0)
#define __syncthreads() ((void)0)
#define poison_shared(x) ((void)0)

template <class T>
struct per_thread {
  T v[BRX_HOST_MAX_BLOCK];
  T& operator[](unsigned t) { return v[t]; }
};
#endif

template <class... P, class... A>
inline void launch_kernel(void (*k)(P...), dim3 grid, dim3 block, A... a) {
  if (!brx_host_launch_check(grid, block)) return;
  struct ctx_t {
    void (*k)(P...);
    std::tuple<A...> args;
  };
  ctx_t ctx{k, std::tuple<A...>(a...)};
  brx_host_run_blocks(grid, block, [](void* c) {
    ctx_t* x = static_cast<ctx_t*>(c);
    std::apply([x](auto... v) { x->k(v...); }, x->args);
  }, &ctx);
}

// ---- device intrinsics ----
// Round to nearest even (the current mode, the default one here) and, as
// the device does, clamp to the destination range with NaN giving 0. Each
// kernel variant takes the form its vector extension does best, and every
// form gives the same bits for every value.
inline uint64_t brx_bits(double d) { uint64_t u; std::memcpy(&u, &d, 8); return u; }
inline double brx_double(uint64_t u) { double d; std::memcpy(&d, &u, 8); return d; }

#if defined(__AVX512DQ__) && defined(__AVX512VL__)
// Packed conversions between doubles and 64-bit integers: a rounding and
// a plain cast vectorise into them, the ends and NaN as selects around.
inline int __double2int_rn(double x) {
  const double r = __builtin_rint(x);
  const double c = r > 2147483647.0 ? 2147483647.0 : r < -2147483648.0 ? -2147483648.0 : r;
  return (int)(r == r ? c : 0.0);
}
inline long long __double2ll_rn(double x) {
  const double r = __builtin_rint(x);
  const double low = r < -0x1p63 ? -0x1p63 : r;  // -2^63 itself converts
  const long long v = (long long)(low < 0x1p63 ? low : 0.0);  // NaN too
  return r >= 0x1p63 ? 0x7fffffffffffffffLL : v;
}
inline double __ll2double_rn(long long v) { return (double)v; }
#elif defined(__AVX2__) || !defined(__SSE2__)
// No packed conversion between doubles and 64-bit integers: double and
// 64-bit integer arithmetic that vectorises, the ends and NaN as selects,
// not branches.
// Added to a double below 2^51 in magnitude, it leaves that value rounded
// to an integer in the low bits of the sum; its own low 32 bits are 0.
constexpr double BRX_ROUNDER = 0x1.8p52;

inline int __double2int_rn(double x) {
  // Clamping to the integer ends first rounds to the same ends.
  const double c = x > 2147483647.0 ? 2147483647.0 : x < -2147483648.0 ? -2147483648.0 : x;
  const int v = (int)(uint32_t)brx_bits(c + BRX_ROUNDER);
  return x == x ? v : 0;
}
inline long long __double2ll_rn(double x) {
  // x as hi 2^32 + lo with integers hi and lo, |lo| <= 2^31: every step
  // is exact below 2^63 in magnitude but the rounding of lo, which is that
  // of x since hi 2^32 is even. From 2^63 on (-2^63 itself included) the
  // end of x's sign, NaN 0: one select at the end, where clamping x first
  // took three.
  const double hs = x * 0x1p-32 + BRX_ROUNDER;
  const double ls = (x - (hs - BRX_ROUNDER) * 0x1p32) + BRX_ROUNDER;
  const long long v = (long long)((brx_bits(hs) << 32) + (brx_bits(ls) - brx_bits(BRX_ROUNDER)));
  const long long end = x > 0.0 ? LLONG_MAX : x < 0.0 ? LLONG_MIN : 0;
  return std::fabs(x) < 0x1p63 ? v : end;
}
// 2^84 + (the high word + 2^31) 2^32 and 2^52 + the low word, both exact
// doubles, less their offsets in one exact step: the sum is v, rounded once.
inline double __ll2double_rn(long long v) {
  const uint64_t u = (uint64_t)v;
  const double hi = brx_double(((u ^ 0x8000000000000000ull) >> 32) | 0x4530000000000000ull);
  const double lo = brx_double((u & 0xffffffffull) | 0x4330000000000000ull);
  return (hi - (0x1p84 + 0x1p63 + 0x1p52)) + lo;
}
#else
// The plain build's loops stay scalar: the processor's own conversion in
// the current rounding mode. It gives the integer indefinite (the lowest
// value) for NaN and beyond either end, which is already the low end.
inline int __double2int_rn(double x) {
  const int v = _mm_cvtsd_si32(_mm_set_sd(x));
  return x > 2147483647.0 ? 0x7fffffff : x == x ? v : 0;
}
inline long long __double2ll_rn(double x) {
  const long long v = _mm_cvtsd_si64(_mm_set_sd(x));
  return x >= 0x1p63 ? 0x7fffffffffffffffLL : x == x ? v : 0;
}
inline double __ll2double_rn(long long v) { return (double)v; }
#endif
inline int __float_as_int(float f) { int i; std::memcpy(&i, &f, 4); return i; }
inline float __int_as_float(int i) { float f; std::memcpy(&f, &i, 4); return f; }
inline long long __double_as_longlong(double d) { long long i; std::memcpy(&i, &d, 8); return i; }
inline double __longlong_as_double(long long i) { double d; std::memcpy(&d, &i, 8); return d; }
#if defined(BRX_HOST_KERNEL_VARIANT) && defined(_WIN32) && !defined(__FMA__)
inline double __fma_rn(double a, double b, double c) { return brx_host_soft_fma(a, b, c); }
#else
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
#endif
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __dadd_rn(double a, double b) { return a + b; }
inline int __popc(unsigned x) { return __builtin_popcount(x); }

inline int atomicMax(int* a, int v) {
  int old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old < v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
inline unsigned atomicMax(unsigned* a, unsigned v) {
  unsigned old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old < v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return __atomic_fetch_add(a, v, __ATOMIC_RELAXED);
}

BRX_KERNELS_END

#endif

#ifndef poison_shared
// Only the checked host build poisons shared memory at block start.
#define poison_shared(x) ((void)0)
#endif

// The subset of the GPU language the kernels are written in. Under nvcc it
// maps onto the real thing; in the host build a block is one call of the
// kernel function, its threads a loop inside each phase.
//
//   for_each_thread(t) { ... }   one phase: the body of thread t
//   block_barrier();             between phases
//   per_thread<T> v;  v[t]       a value a thread keeps across a barrier
//   launch_kernel(k, grid, block, args...)
//
// No return, threadIdx or warp-level code inside a kernel outside these.
#pragma once

#if defined(__CUDACC__)

#include <cuda_runtime.h>

#define for_each_thread(t) for (unsigned t = threadIdx.x, brx_once_ = 1; brx_once_; brx_once_ = 0)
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

#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "platform/gpu_api.h"

// Each kernel is built for the common vector extensions too, the best the
// processor has chosen at load time; contraction stays off, so every
// version computes the same bits. BRANNOXEL_HOST_NO_CLONES keeps the plain
// one only.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11 && \
    !defined(BRANNOXEL_HOST_NO_CLONES)
#define __global__ __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define __global__
#endif
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__
#define __shared__ static thread_local
#define __constant__
#define __restrict__ __restrict

// Largest block the host launcher runs; per_thread storage is sized by it.
constexpr unsigned BRX_HOST_MAX_BLOCK = 1024;

extern thread_local dim3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

#define for_each_thread(t) for (unsigned t = 0, brx_threads_ = blockDim.x; t < brx_threads_; ++t)
#define block_barrier() ((void)0)
#define __syncthreads() ((void)0)

template <class T>
struct per_thread {
  T v[BRX_HOST_MAX_BLOCK];
  T& operator[](unsigned t) { return v[t]; }
};

// False (and the runtime's last error set) when the device would refuse
// this launch configuration.
bool brx_host_launch_check(dim3 grid, dim3 block);
// Runs body(block_index) for every block of the grid across the CPU cores.
void brx_host_run_blocks(dim3 grid, dim3 block, void (*body)(void*), void* ctx);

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
inline int __double2int_rn(double x) { return (int)std::nearbyint(x); }
// Round to nearest even, as the device does (the current mode, which is
// the default one here); the compiler vectorises this form.
inline long long __double2ll_rn(double x) { return (long long)__builtin_rint(x); }
inline int __float_as_int(float f) { int i; std::memcpy(&i, &f, 4); return i; }
inline float __int_as_float(int i) { float f; std::memcpy(&f, &i, 4); return f; }
inline long long __double_as_longlong(double d) { long long i; std::memcpy(&i, &d, 8); return i; }
inline double __longlong_as_double(long long i) { double d; std::memcpy(&d, &i, 8); return d; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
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

#endif

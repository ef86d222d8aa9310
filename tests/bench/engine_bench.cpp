// Speed figures of the engine: one Lucas-Lehmer iteration against two bare
// executions of the same FFT plan, the kernels apart, and what a set-up
// costs the first and the second time at one length.
//   engine_bench [exponent [length-in-K [iterations [rounds [kernel-level]]]]]
// A kernel level (x86-64, x86-64-v3, x86-64-v4) replaces the one chosen at
// start-up, where the build has more than one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/engine.h"
#include "kernels/launch.h"
#include "platform/host/kernel_variants.h"

static double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The fastest sample: on a shared machine the others only add the load of
// the moment.
static double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct engine_state {
  int p, n, iter, offset;
  float maxerr;
  int32_t* x;
  std::vector<uint32_t> image;
};

// A fresh test at the asked length, through the set-up a test run uses.
static double set_up(engine_state& s, int p, int length) {
  s.p = p;
  s.image.assign((p + 31) / 32 + 10, 0);
  s.image[(p + 31) / 32 + 2] = 1;
  s.image[(p + 31) / 32 + 3] = (uint32_t)-1;
  fft_count = 0;
  fft_req = length;
  const double t0 = now_s();
  s.x = init_test(s.image.data(), p, &s.n, &s.iter, &s.offset, nullptr, nullptr, nullptr);
  const double t = now_s() - t0;
  if (!s.x) std::exit(2);
  s.maxerr = 0.0f;
  return t;
}

static void tear_down(engine_state& s) {
  std::free(s.x);
  std::free(big_bits);
  big_bits = nullptr;
  free_gpu_mem(1);
}

// Seconds per call of `step`, over `count` calls, ended by a read-back.
template <class F>
static double per_call(int count, F step) {
  float e = 0.0f;
  const double t0 = now_s();
  for (int i = 0; i < count; ++i) step();
  cudaMemcpy(&e, g_err, sizeof e, cudaMemcpyDeviceToHost);
  return (now_s() - t0) / count;
}

int main(int argc, char** argv) {
  const int p = argc > 1 ? std::atoi(argv[1]) : 74207281;
  const int length = (argc > 2 ? std::atoi(argv[2]) : 4096) * 1024;
  const int count = argc > 3 ? std::atoi(argv[3]) : 5;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
  if (argc > 5 && !brx_host_use_kernel_variant(argv[5])) {
    std::fprintf(stderr, "kernel level %s cannot be chosen here (in use: %s)\n", argv[5],
                 brx_host_kernel_variant());
    return 2;
  }

  preset_settings();
  read_ini_settings();  // the fallbacks: no ini file in a scratch folder
  settings.threads_given = 1;
  init_device(0);

  engine_state s;
  const double first_setup = set_up(s, p, length);
  tear_down(s);
  const double second_setup = set_up(s, p, length);
  const int n = s.n;
  std::printf("M%d at %dK, %d iterations per sample, %d rounds\n", p, n / 1024, count, rounds);
  std::printf("set-up, first at this length:  %9.3f s (tables and FFT plan)\n", first_setup);
  std::printf("set-up, second at this length: %9.3f s\n", second_setup);
  std::printf("kernels built for:        %s\n", brx_host_kernel_variant());

  // Warm caches and pages.
  for (int i = 0; i < 3; ++i, ++s.iter) ll_iteration(p, n, s.iter, &s.offset, &s.maxerr, 2);

  const int block_log2 = carry_block_log2(n);
  const int blocks = n >> block_log2;
  std::vector<double> saved(n), iteration, fft_pair, square_k, carry_k, splice_k, copy_k;
  // The steps of an iteration one by one, in its order: each kernel meets
  // the signal as the step before it left it, not as its own last run did.
  const char* const step_names[5] = {"transform", "square", "transform", "rcb", "splice"};
  std::vector<double> in_order[5];
  // rcb reads and writes the n doubles of the signal: the same bytes
  // copied from one half of a buffer to the other are its memory time.
  double* copy_buf = nullptr;
  if (cudaMalloc(&copy_buf, 2 * sizeof(double) * n) != cudaSuccess) std::exit(2);
  cudaMemcpy(copy_buf, g_x, sizeof(double) * n, cudaMemcpyDeviceToDevice);
  cufftDoubleComplex* z = (cufftDoubleComplex*)g_x;
  for (int r = 0; r < rounds; ++r) {
    iteration.push_back(per_call(count, [&] {
      ll_iteration(p, n, s.iter, &s.offset, &s.maxerr, s.iter % 100 == 0 ? 2 : 0);
      ++s.iter;
    }));
    // The bare transforms and kernels run on a copy of the signal, which is
    // put back afterwards, so the test itself goes on unharmed.
    cudaMemcpy(saved.data(), g_x, sizeof(double) * n, cudaMemcpyDeviceToHost);
    fft_pair.push_back(per_call(count, [&] {
      cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
      cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
    }));
    cudaMemcpy(g_x, saved.data(), sizeof(double) * n, cudaMemcpyHostToDevice);
    square_k.push_back(per_call(count, [&] {
      launch_square(n / (4 * threads[0]), threads[0], n, g_x, g_ct);
    }));
    cudaMemcpy(g_x, saved.data(), sizeof(double) * n, cudaMemcpyHostToDevice);
    carry_k.push_back(per_call(count, [&] {
      launch_rcb(block_log2, 0, 0, 0, blocks, 128, g_x, g_xint, g_data, g_ittp, g_s, g_carry,
                 g_err, s.maxerr, 0, 0);
    }));
    splice_k.push_back(per_call(count, [&] {
      launch_splice(0, (blocks + threads[1] - 1) / threads[1], threads[1], g_x, g_xint, n,
                    1 << (block_log2 - 1), g_data, g_carry, g_ttp1);
    }));
    cudaMemcpy(g_x, saved.data(), sizeof(double) * n, cudaMemcpyHostToDevice);
    copy_k.push_back(per_call(count, [&] { launch_copy_kernel(n / 512, 512, copy_buf, n, 0, 1); }));
    cudaMemcpy(g_x, saved.data(), sizeof(double) * n, cudaMemcpyHostToDevice);
    double spent[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      double t = now_s();
      auto lap = [&](int step) {
        cudaDeviceSynchronize();
        const double now = now_s();
        spent[step] += now - t;
        t = now;
      };
      cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
      lap(0);
      launch_square(n / (4 * threads[0]), threads[0], n, g_x, g_ct);
      lap(1);
      cufftExecZ2Z(fft_plan, z, z, CUFFT_INVERSE);
      lap(2);
      launch_rcb(block_log2, 0, 0, 0, blocks, 128, g_x, g_xint, g_data, g_ittp, g_s, g_carry,
                 g_err, s.maxerr, 0, 0);
      lap(3);
      launch_splice(0, (blocks + threads[1] - 1) / threads[1], threads[1], g_x, g_xint, n,
                    1 << (block_log2 - 1), g_data, g_carry, g_ttp1);
      lap(4);
    }
    for (int k = 0; k < 5; ++k) in_order[k].push_back(spent[k] / count);
    cudaMemcpy(g_x, saved.data(), sizeof(double) * n, cudaMemcpyHostToDevice);
  }
  cudaFree(copy_buf);

  const double it = best(iteration), ff = best(fft_pair);
  std::printf("one iteration:            %9.3f ms\n", it * 1e3);
  std::printf("two bare FFTs:            %9.3f ms\n", ff * 1e3);
  std::printf("  square:                 %9.3f ms\n", best(square_k) * 1e3);
  std::printf("  rcb (no measuring):     %9.3f ms\n", best(carry_k) * 1e3);
  std::printf("  splice:                 %9.3f ms\n", best(splice_k) * 1e3);
  std::printf("  copy of rcb's bytes:    %9.3f ms (its memory time)\n", best(copy_k) * 1e3);
  std::printf("rcb / its memory time:    %9.3f (at most 2 wanted)\n", best(carry_k) / best(copy_k));
  std::printf("iteration / two FFTs:     %9.3f (at most 1.25 wanted)\n", it / ff);
  std::printf("the steps in the iteration's order:\n");
  for (int k = 0; k < 5; ++k)
    std::printf("  %-23s %9.3f ms\n", (std::string(step_names[k]) + ":").c_str(),
                best(in_order[k]) * 1e3);
  ll_iteration(p, n, s.iter, &s.offset, &s.maxerr, 1);
  std::printf("largest round-off error:  %9.5f\n", s.maxerr);
  tear_down(s);
  return 0;
}

// Benchmarks and diagnostics.
#pragma once

void fft_bench(int start, int end, int passes);
void thread_bench(int start, int end, int passes, int mode);
void kernel_time_bench(int K, int passes, int mode);
void memory_test(int size, int passes);

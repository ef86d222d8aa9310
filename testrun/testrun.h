// One Lucas-Lehmer test from start or checkpoint to its result, and the
// modes built on it.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

// ---- checkpoints ----
uint32_t checkpoint_crc(const void* start, size_t length);
uint32_t* read_checkpoint(int p);
void write_checkpoint(uint32_t* image, int p, uint64_t res64);

// ---- test driver and stop signal ----
extern volatile sig_atomic_t stop_requested;
// 1 once the current test has written its result line, 0 at the start of
// every test: main removes a finished assignment even when a stop is pending.
extern int test_result_written;
int32_t run_ll_test(int32_t p);
void handle_stop_signal(int sig);

// ---- timer, durations, result lines ----
struct timer_value {
  int64_t seconds;
  int64_t microseconds;
};
int get_timeval(timer_value* tv);
void print_time(uint32_t seconds, char* slot, int mode);
void print_result(uint64_t res64, int p, int n, int offset, FILE* results);

// ---- report template and keys ----
void compile_output_string();
void print_report(int p, int n, int j, int offset, int last_report_iteration, float maxerr,
                  uint64_t res64, int32_t interval_s, uint64_t interval_us, uint64_t eta_s);
int handle_key(int n);

// ---- careful round-off test and self-test ----
int careful_roundoff_test(int p, int n, int* j, int* offset);
void self_test();

// One Lucas-Lehmer test from start or checkpoint to its result, and the
// modes built on it.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>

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
constexpr int REPORT_SLOTS = 50;
constexpr int REPORT_SLOT_SIZE = 32;  // 31 characters and the NUL
constexpr int REPORT_TOKENS = 50;     // the end mark -1 included
constexpr int REPORT_LINE_MAX = 191;
// Slots 0-19 plain codes, 25-29 numeric codes, 30-49 literal runs.
extern char report_slots[REPORT_SLOTS][REPORT_SLOT_SIZE];
// Slot numbers; a numeric slot is followed by its cut count; ends with -1.
extern int32_t report_tokens[REPORT_TOKENS];
// Report lines still to come before the header is due again.
extern int32_t header_countdown;
// Wall clock read by the date and time codes; tests point it at a fixed time.
extern time_t (*report_clock)();
void compile_output_string();
void print_report(int p, int n, int j, int offset, int last_report_iteration, float maxerr,
                  uint64_t res64, int32_t interval_s, uint64_t interval_us, uint64_t eta_s);
// Reads one waiting character from standard input and acts on it.
int handle_key(int n);
// The command of one key character, without reading or discarding input:
// 0 nothing further, 1 fft_req moved, 2 reset the timer, 4 error limit inputs.
int apply_key(int key, int n);
// The 1-2-5 steps of the interval keys.
int32_t step_up_125(int32_t v);
int32_t step_down_125(int32_t v);

// ---- careful round-off test and self-test ----
int careful_roundoff_test(int p, int n, int* j, int* offset);
void self_test();

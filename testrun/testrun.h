// One Lucas-Lehmer test from start or checkpoint to its result, and the
// modes built on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---- checkpoints ----
// The image of exponent p: the packed residue words, then the header words.
constexpr int CHECKPOINT_HEADER_WORDS = 10;
inline size_t checkpoint_residue_words(int p) { return (size_t(uint32_t(p)) + 31) / 32; }
inline size_t checkpoint_words(int p) { return checkpoint_residue_words(p) + CHECKPOINT_HEADER_WORDS; }
// Header word offsets after the residue words (image[W + CK_...]).
enum checkpoint_header {
  CK_EXPONENT = 0,
  CK_FFT_LENGTH = 1,     // 0: fresh image, no stored residue
  CK_NEXT_ITERATION = 2,
  CK_OFFSET = 3,         // -1: shift still to be chosen
  CK_TOTAL_TIME = 4,     // microseconds >> 15
  CK_BASE_TIME = 5,      // microseconds >> 15
  CK_BASE_ITERATION = 6,
  CK_RESERVED = 7,
  CK_RESERVED_ZERO = 8,  // cleared before the CRC
  CK_CRC = 9,
};
uint32_t checkpoint_crc(const void* start, size_t length);
// A new image (malloc'd: release with free()): from "c%d", else "t%d", else fresh.
uint32_t* read_checkpoint(int p);
void write_checkpoint(uint32_t* image, int p, uint64_t res64);

// ---- test driver and stop signal ----
// Set by the stop handler, on whatever thread the system runs it.
extern std::atomic<int> stop_requested;
// 1 once the current test has written its result line, 0 at the start of
// every test: main removes a finished assignment even when a stop is pending.
extern int test_result_written;
int32_t run_ll_test(int32_t p);
// 1 when a result line could be appended under name; else prints why not
// (a device, a folder, a folder that does not exist) and returns 0. Asked
// before any test, so that no test runs whose result has nowhere to go.
int results_file_usable(const char* name);
void handle_stop_signal(int sig);
// The step the test driver and the careful round-off test run (ll_iteration);
// tests wrap it to inject round-off errors and device failures.
extern float (*driver_iteration)(int p, int n, int iter, int* offset, float* maxerr, int flags);
// Device resets in a row, without a clean read-back between them, that a
// test survives; one more ends it.
constexpr int MAX_DEVICE_RESETS = 5;
// Largest round-off error accepted: ErrorLimit/100 lowered as errors are
// measured less often.
float roundoff_limit_for(int32_t error_limit, int32_t error_iterations);
// What iteration j reads back: 1 error and digits, 2 error only, 0 nothing.
int iteration_flags(int j, int p, int32_t report_iterations);
// Seconds to the end of the test; 0 when no iteration lies past the baseline.
uint64_t estimate_eta(uint64_t total_us, uint64_t base_us, int p, int j, int base_iteration);
// 0 when the interval covers no iteration.
double ms_per_iteration(int64_t interval_us, int j, int last_report_iteration);
// The built-in progress line.
void print_progress_line(int p, int n, int j, uint64_t res64, float maxerr, int32_t interval_s,
                         int64_t interval_us, uint64_t eta_s, int last_report_iteration);
// Where a test is in the round-off policy: normal (1, 0), repeating (0, 0),
// on the temporary larger FFT (0, 1).
struct roundoff_state {
  int first_error;
  int bigger_fft;
};
enum roundoff_action {
  ROUNDOFF_REPEAT = 0,      // restart from the last good state
  ROUNDOFF_LARGER_FFT = 1,  // the same, one FFT length up
  ROUNDOFF_GIVE_UP = 2,     // the larger FFT did not help
  ROUNDOFF_QUIT = 3,        // already at the largest usable length
};
// Prints the policy's message for an error above the limit and moves the state.
int roundoff_policy(roundoff_state* state, int at_largest_fft);
// 1 when a progress report's residue cannot come from a sound test: 0, or 2
// confirmed on all digits.
int residue_is_illegal(uint64_t res64, const int32_t* x, int p, int n, int offset);
// The same after the last iteration, where 0 is a prime's result: 2 confirmed
// on all digits.
int final_residue_is_illegal(uint64_t res64, const int32_t* x, int p, int n, int offset);
// Puts a state into the image: header words from the arguments (done is the
// last iteration done), residue words from the digits, which become
// standard digits in place. Writes no file.
void store_test_state(uint32_t* image, int32_t* x, int p, int n, int done, int offset,
                      uint64_t total_us, uint64_t base_us, int base_iteration);

// ---- timer, durations, result lines ----
struct timer_value {
  int64_t seconds;
  int64_t microseconds;
};
int get_timeval(timer_value* tv);
// Microseconds from an earlier reading to a later one.
int64_t elapsed_us(const timer_value* from, const timer_value* to);
// The counter get_timeval reads (ticks, ticks per second); installing one
// clears the cached frequency. Null restores the monotonic clock.
void set_timer_source(int64_t (*counter)(), int64_t (*frequency)());
// mode 0/1 no day field, 2+ days split off; odd letters, even colons.
// slot: a REPORT_SLOT_SIZE buffer, filled right-aligned; null prints.
void print_time(uint32_t seconds, char* slot, int mode);
// First part of a composite's result line, console and results file.
void print_result(uint64_t res64, int p, int n, int offset, FILE* results);
// First part of a prime's result line, console and results file.
void print_prime_result(int p, int n, int offset, FILE* results);
// Console: ", estimated total time = " and the duration.
void print_total_time(uint64_t total_us);
// 1 when the id belongs in the result line: not empty, not "N/A..." in any case.
int aid_reportable(const char* aid);
// Ends the results-file line: ", AID: <aid>\n" or "\n".
void write_aid_ending(FILE* results, const char* aid);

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
// Reads one character from standard input and acts on it; call it when
// os_key_waiting() reports one, so that both look at the same buffer.
int handle_key(int n);
// The command of one key character, without reading or discarding input:
// 0 nothing further, 1 fft_req moved, 2 reset the timer, 4 error limit inputs.
int apply_key(int key, int n);
// The 1-2-5 steps of the interval keys.
int32_t step_up_125(int32_t v);
int32_t step_down_125(int32_t v);

// ---- careful round-off test and self-test ----
// 0: passed, j and offset moved past its iterations; 1: error too large,
// fft_req raised; CAREFUL_DEVICE_FAILURE: an iteration's device work failed.
constexpr int CAREFUL_DEVICE_FAILURE = 2;
int careful_roundoff_test(int p, int n, int* j, int* offset);
struct self_test_row {
  int32_t exponent;
  uint64_t residue;  // low 64 bits of the Lucas-Lehmer value after 10,000 steps
};
constexpr int SELF_TEST_ITERATIONS = 10000;
constexpr int SELF_TEST_ROWS = 112;
constexpr int SELF_TEST_SHORT_ROWS = 20;  // rows 0-19; the long set is the rest
extern const self_test_row self_test_table[SELF_TEST_ROWS];
void self_test();

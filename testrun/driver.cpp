// The test driver: one exponent from its start or checkpoint to its result,
// in passes that restart from the last state read back.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/lockfile.h"
#include "app/settings.h"
#include "engine/engine.h"
#include "platform/os/os.h"
#include "testrun/testrun.h"

std::atomic<int> stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "set inside a signal handler");
int test_result_written = 0;
float (*driver_iteration)(int p, int n, int iter, int* offset, float* maxerr, int flags) =
    ll_iteration;

namespace {

constexpr const char* SUPPORT_FORUM = "https://brannoxel.example/forum";
// The error word is read back this often whatever ErrorIterations says.
constexpr int ERROR_READ_INTERVAL = 100;
constexpr int KEY_POLL_INTERVAL = 16;

constexpr int KEY_FFT_MOVED = 1;
constexpr int KEY_RESET_TIMER = 2;
constexpr int KEY_ERROR_LIMIT = 4;

// The last state read back with an error within the limit: what a restart
// resumes from, together with the host digits and the total time.
struct rollback_state {
  int done;  // last iteration done
  int offset;
  uint64_t base_us;
  int base_iteration;
};

// Everything one call of run_ll_test keeps; the pass fields are set again
// at every pass.
struct test_state {
  int p;
  uint32_t* image;
  float roundoff_limit;
  int settling;
  roundoff_state policy;
  int last_report_iteration;
  int device_resets;  // in a row, without a clean read-back
  // pass
  int n, j, offset;
  uint64_t total_us, base_us;
  int base_iteration;
  int32_t* x;
  float maxerr, settle_floor;
  rollback_state rollback;
  int restart, device_was_reset, stopped;
  timer_value t0;
};

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::exit(code);
}

void copy_digits_back(int32_t* x, int n) {
  cudaSafeCall(cudaMemcpy(x, g_xint, sizeof(int32_t) * size_t(n), cudaMemcpyDeviceToHost));
}

void store_rollback(test_state& s) {
  store_test_state(s.image, s.x, s.p, s.n, s.rollback.done, s.rollback.offset, s.total_us,
                   s.rollback.base_us, s.rollback.base_iteration);
}

// Microseconds since t0, added to the total; t0 moves to now. Returns the
// interval's whole seconds.
int32_t take_interval(test_state& s, int64_t* interval_us) {
  timer_value t1;
  get_timeval(&t1);
  int32_t seconds = int32_t(t1.seconds - s.t0.seconds);
  int64_t us = int64_t(seconds) * 1000000 - s.t0.microseconds + t1.microseconds;
  s.total_us += uint64_t(us);
  s.t0 = t1;
  if (interval_us) *interval_us = us;
  return seconds;
}

void recover_device(test_state& s) {
  if (++s.device_resets > MAX_DEVICE_RESETS) {
    std::printf("The device failed %d times in a row without a good read-back. Quitting.\n\n",
                s.device_resets);
    end_process(2);
  }
  store_rollback(s);
  std::printf("Resetting device and restarting from last checkpoint.\n\n");
  cudaDeviceReset();
  init_device(0);
  s.restart = 1;
  s.device_was_reset = 1;
}

void roundoff_error(test_state& s, float e) {
  std::printf("Round off error at iteration = %d, err = %0.5g > %0.5g, fft = %dK.\n", s.j,
              double(e), double(s.roundoff_limit), s.n / 1024);
  switch (roundoff_policy(&s.policy, fft_req >= fft_hi)) {
    case ROUNDOFF_QUIT:
    case ROUNDOFF_GIVE_UP:
      end_process(2);
    case ROUNDOFF_LARGER_FFT:
      fft_req++;
      break;
    default:
      break;
  }
  store_rollback(s);
  s.restart = 1;
  reset_err(&s.maxerr, 0.25f);
  s.settling = 1;
}

void report_illegal_residue(uint64_t res64) {
  std::printf("Illegal residue: 0x%016llx. See %s for help.\n\n",
              static_cast<unsigned long long>(res64), SUPPORT_FORUM);
  end_process(2);
}

// Completes the stop handler's line once the checkpoint is written.
void print_time_so_far(uint64_t total_us) {
  std::printf(" Estimated time spent so far: ");
  print_time(uint32_t(total_us / 1000000), nullptr, 0);
  std::printf("\n\n");
}

// The digits of iteration j are in g_xint and its error is within the limit.
void read_back(test_state& s) {
  copy_digits_back(s.x, s.n);
  // Nothing failed on the device may reach a checkpoint or a report.
  if (device_work_failed(__LINE__)) {
    recover_device(s);
    return;
  }
  s.device_resets = 0;
  const int p = s.p, j = s.j;
  uint64_t res64 = find_res64(s.x, p, s.n, s.offset);
  int64_t interval_us;
  int32_t interval_s = take_interval(s, &interval_us);
  uint64_t eta = estimate_eta(s.total_us, s.base_us, p, j, s.base_iteration);
  s.rollback = {j, s.offset, s.base_us, s.base_iteration};

  // A residue no sound test reaches must not become the checkpoint that
  // the next start resumes from.
  int illegal = j < p - 2 ? residue_is_illegal(res64, s.x, p, s.n, s.offset)
                          : final_residue_is_illegal(res64, s.x, p, s.n, s.offset);
  int checkpoint_due = j % settings.CheckpointIterations == 0;
  if (!illegal && (checkpoint_due || stop_requested)) {
    store_test_state(s.image, s.x, p, s.n, j, s.offset, s.total_us, s.base_us, s.base_iteration);
    write_checkpoint(s.image, p, res64);
    if (stop_requested) {
      print_time_so_far(s.total_us);
      s.stopped = 1;
      return;
    }
  }
  if (illegal && (stop_requested || j >= p - 2)) report_illegal_residue(res64);
  if (j >= p - 2) return;

  if (settings.OutputHInterval != 0)
    print_report(p, s.n, j, s.offset, s.last_report_iteration, s.maxerr, res64, interval_s,
                 uint64_t(interval_us), eta);
  else
    print_progress_line(p, s.n, j, res64, s.maxerr, interval_s, interval_us, eta,
                        s.last_report_iteration);
  std::fflush(stdout);
  if (illegal) report_illegal_residue(res64);

  s.last_report_iteration = j;
  if (!s.settling) reset_err(&s.maxerr, float(settings.ErrorReset) / 100.0f);
  if (s.policy.bigger_fft) {
    if (!checkpoint_due)
      store_test_state(s.image, s.x, p, s.n, j, s.offset, s.total_us, s.base_us,
                       s.base_iteration);
    fft_req--;
    s.restart = 1;
    std::printf("Resettng fft.\n\n");
    s.policy.bigger_fft = 0;
    s.policy.first_error = 1;
  } else if (!s.policy.first_error) {
    std::printf("Looks like the error went away, continuing.\n\n");
    s.policy.first_error = 1;
  }
}

// Runs iteration j + 1 so that the digits can be read back; 0 when it went
// well, else the failure has been handled and the cycle ends.
int extra_read_back_iteration(test_state& s, float* e) {
  s.j++;
  *e = driver_iteration(s.p, s.n, s.j, &s.offset, &s.maxerr, 1);
  if (*e < 0) {
    recover_device(s);
    return 1;
  }
  if (*e > s.roundoff_limit) {
    roundoff_error(s, *e);
    return 1;
  }
  return 0;
}

void act_on_key(test_state& s, int result, int read_back_done) {
  if (result == KEY_ERROR_LIMIT) {
    s.roundoff_limit = roundoff_limit_for(settings.ErrorLimit, settings.ErrorIterations);
    return;
  }
  if (result != KEY_FFT_MOVED && result != KEY_RESET_TIMER) return;
  if (s.policy.bigger_fft) {
    // Ends the larger-FFT phase only; a moved request waits for the next restart.
    s.policy.bigger_fft = 0;
    return;
  }
  if (!read_back_done) {
    float e;
    if (extra_read_back_iteration(s, &e)) return;
    copy_digits_back(s.x, s.n);
  }
  take_interval(s, nullptr);
  s.base_iteration = s.j + 1;
  s.base_us = s.total_us;
  s.rollback = {s.j, s.offset, s.total_us, s.j + 1};
  s.last_report_iteration = s.j;
  store_test_state(s.image, s.x, s.p, s.n, s.j, s.offset, s.total_us, s.total_us, s.j + 1);
  reset_err(&s.maxerr, float(settings.ErrorReset) / 100.0f);
  s.settling = 1;
  if (result == KEY_FFT_MOVED) s.restart = 1;
}

void loop_cycle(test_state& s) {
  int flags = iteration_flags(s.j, s.p, settings.ReportIterations);
  float e = driver_iteration(s.p, s.n, s.j, &s.offset, &s.maxerr, flags);
  if (e < 0) {
    recover_device(s);
    return;
  }
  if (flags == 1 || stop_requested) {
    if (flags != 1) {
      flags = 1;
      s.j++;
      e = driver_iteration(s.p, s.n, s.j, &s.offset, &s.maxerr, 1);
      if (e < 0) {
        recover_device(s);
        return;
      }
    }
    if (e <= s.roundoff_limit) {
      read_back(s);
      if (s.device_was_reset) return;
    }
  }
  if (e > s.roundoff_limit) {
    roundoff_error(s, e);
    return;
  }
  if (s.settling && flags != 0) {
    if (e < s.settle_floor + 0.0001f) {
      s.maxerr *= 0.5f;
      s.settle_floor = s.maxerr;
    } else {
      s.settling = 0;
    }
  }
  if (settings.Interactive != 0 && !s.restart && !s.stopped && !stop_requested &&
      s.j % KEY_POLL_INTERVAL == 0 && os_key_waiting())
    act_on_key(s, handle_key(s.n), flags == 1);
}

// The state after the last iteration becomes the checkpoint, so that the
// next run finds the test at its end and only writes the result line.
void keep_final_state(test_state& s) {
  copy_digits_back(s.x, s.n);
  uint64_t res64 = find_res64(s.x, s.p, s.n, s.offset);
  store_test_state(s.image, s.x, s.p, s.n, s.p - 2, s.offset, s.total_us, s.base_us,
                   s.base_iteration);
  write_checkpoint(s.image, s.p, res64);
}

// A stop while the result waited for the results file's lock.
void stop_at_end(test_state& s) {
  keep_final_state(s);
  print_time_so_far(s.total_us);
  s.stopped = 1;
}

// The console part of the result line, when the line cannot reach the file.
void show_result(const test_state& s, uint64_t res64) {
  if (res64 == 0)
    print_prime_result(s.p, s.n, s.offset, nullptr);
  else
    print_result(res64, s.p, s.n, s.offset, nullptr);
  print_total_time(s.total_us);
  std::printf("\n");
}

// The result is on the console; the test is kept at its end, so the next
// run writes the line without repeating the test. line_open: the console
// line still wants its end.
[[noreturn]] void result_not_written(test_state& s, bool line_open, const char* why) {
  std::fflush(stdout);
  keep_final_state(s);
  std::fflush(stdout);
  std::fprintf(stderr, "%sCannot write results to %s%s\n\n", line_open ? "\n" : "",
               settings.ResultsFile, why);
  end_process(1);
}

// Appends the result line; the digits of the last iteration are in g_xint.
void finish_test(test_state& s) {
  const int p = s.p;
  if (device_work_failed(__LINE__)) {
    recover_device(s);
    return;
  }
  // A resumed test may have no iteration left to read back.
  copy_digits_back(s.x, s.n);
  uint64_t res64 = find_res64(s.x, p, s.n, s.offset);
  if (final_residue_is_illegal(res64, s.x, p, s.n, s.offset)) report_illegal_residue(res64);
  // The time ends here, before a wait for the results file's lock.
  take_interval(s, nullptr);
  FILE* results = fopen_locked(settings.ResultsFile, "a");
  if (!results && lock_wait_stopped) {
    stop_at_end(s);
    return;
  }
  // What is written to a device or a pipe is no result on disk.
  if (results && !os_stream_is_regular_file(results)) {
    fclose_locked(results);
    results = nullptr;
  }
  if (!results) {
    show_result(s, res64);
    result_not_written(s, false, "");
  }
  // A line that fails part way (a full disk) is cut off again, or the next
  // result would be glued onto its torn end.
  const int64_t size_before = os_stream_file_size(results);
  if (res64 == 0)
    print_prime_result(p, s.n, s.offset, results);
  else
    print_result(res64, p, s.n, s.offset, results);
  print_total_time(s.total_us);
  write_aid_ending(results, current_aid);
  // A result line that did not reach the file must not pass for written:
  // the checkpoints and the assignment have to stay for the next run.
  int lost = os_stream_sync(results) != 0;
  int cut = lost && size_before >= 0 && os_stream_cut_back(results, size_before) == 0;
  lost |= fclose_locked(results) != 0;
  std::fflush(stdout);
  if (lost) result_not_written(s, true, cut ? ": it is cut back to its size before this result." : "");
  test_result_written = 1;
  if (res64 != 0) {
    char name[32];
    std::snprintf(name, sizeof name, "c%d", p);
    std::remove(name);
    std::snprintf(name, sizeof name, "t%d", p);
    std::remove(name);
  }
  fft_count = 0;
  std::printf("\n\n");
}

// Careful round-off test at a fresh start; the pass restarts when it fails.
void careful_start(test_state& s) {
  int at_largest = fft_req >= fft_hi;
  int result = careful_roundoff_test(s.p, s.n, &s.j, &s.offset);
  if (result == CAREFUL_DEVICE_FAILURE) {
    recover_device(s);
    return;
  }
  if (result != 0) {
    if (at_largest) {
      std::printf("Something is wrong! Quitting.\n\n");
      end_process(2);
    }
    s.restart = 1;
    return;
  }
  s.base_iteration = 1000;
  copy_digits_back(s.x, s.n);
  s.rollback = {s.j - 1, s.offset, s.base_us, 1000};
  store_test_state(s.image, s.x, s.p, s.n, s.j - 1, s.offset, s.total_us, s.base_us, 1000);
  s.last_report_iteration = s.j;
}

// One pass: set-up, iterations until the end, a stop or a restart, tear-down.
// Returns 1 when another pass follows.
int run_pass(test_state& s) {
  s.maxerr = 0.25f;
  s.settle_floor = 0.25f;
  if (!s.image) s.image = read_checkpoint(s.p);
  s.x = init_test(s.image, s.p, &s.n, &s.j, &s.offset, &s.total_us, &s.base_us,
                  &s.base_iteration);
  if (!s.x) end_process(2);
  s.rollback = {s.j - 1, s.offset, s.base_us, s.base_iteration};
  s.restart = 0;
  s.device_was_reset = 0;
  s.stopped = 0;

  if (s.j == 1) {
    std::printf("Starting M%d fft length = %dK\n", s.p, s.n / 1024);
    if (settings.RoundoffTest != 0) careful_start(s);
  } else {
    std::printf("\nContinuing M%d @ iteration %d with fft length %dK, %5.2f%% done\n\n", s.p, s.j,
                s.n / 1024, double(float(s.j) / float(s.p) * 100.0f));
    s.last_report_iteration = s.j;
  }
  std::fflush(stdout);

  if (!s.restart) {
    get_timeval(&s.t0);
    while (s.j <= s.p - 2) {
      loop_cycle(s);
      std::fflush(stdout);
      s.j++;
      if (s.restart || s.stopped) break;
    }
    // Once every iteration is done the result is written, also when a stop
    // came after the last check of the flag: the work is not thrown away.
    if (!s.restart && !s.stopped) finish_test(s);
  }

  std::free(big_bits);
  big_bits = nullptr;
  std::free(s.x);
  s.x = nullptr;
  if (!s.device_was_reset) free_gpu_mem(1);
  return s.restart;
}

}  // namespace

float roundoff_limit_for(int32_t error_limit, int32_t error_iterations) {
  double el = error_limit;
  float ln_ei = std::log(float(error_iterations));
  return float((el - el * 0.125 * double(ln_ei) / std::log(100.0)) / 100.0);
}

int iteration_flags(int j, int p, int32_t report_iterations) {
  if ((report_iterations > 0 && j % report_iterations == 0) || j == p - 2) return 1;
  if (j % ERROR_READ_INTERVAL == 0) return 2;
  return 0;
}

uint64_t estimate_eta(uint64_t total_us, uint64_t base_us, int p, int j, int base_iteration) {
  uint32_t done = uint32_t(j) - uint32_t(base_iteration);
  if (done == 0) return 0;
  double seconds = double(total_us - base_us) / 1000000.0;
  return uint64_t(seconds * double(p - 2 - j) / double(done));
}

double ms_per_iteration(int64_t interval_us, int j, int last_report_iteration) {
  int iterations = j - last_report_iteration;
  if (iterations == 0) return 0.0;
  return double(interval_us) / 1000.0 / double(iterations);
}

void print_progress_line(int p, int n, int j, uint64_t res64, float maxerr, int32_t interval_s,
                         int64_t interval_us, uint64_t eta_s, int last_report_iteration) {
  std::printf("Iteration %d ", j);
  std::printf("/ %d, 0x%016llx,", p, static_cast<unsigned long long>(res64));
  std::printf(" %dK, %s", n / 1024, program_name);
  std::printf(", error = %5.5f, real: ", double(maxerr));
  print_time(uint32_t(interval_s), nullptr, 0);
  std::printf(", %4.4f ms/iter, ETA: ", ms_per_iteration(interval_us, j, last_report_iteration));
  print_time(uint32_t(eta_s), nullptr, 0);
  std::printf(", %5.2f%%\n", double(float(j) / float(p) * 100.0f));
}

int roundoff_policy(roundoff_state* state, int at_largest_fft) {
  if (at_largest_fft) {
    std::printf("Something is wrong! Quitting.\n\n");
    return ROUNDOFF_QUIT;
  }
  if (state->first_error) {
    std::printf("Restarting from last checkpoint to see if the error is repeatable.\n\n");
    state->first_error = 0;
    return ROUNDOFF_REPEAT;
  }
  if (state->bigger_fft) {
    std::printf("The error won't go away. I give up.\n\n");
    return ROUNDOFF_GIVE_UP;
  }
  std::printf("The error persists.\n");
  std::printf("Trying a larger fft until the next checkpoint.\n\n");
  state->bigger_fft = 1;
  return ROUNDOFF_LARGER_FFT;
}

int residue_is_illegal(uint64_t res64, const int32_t* x, int p, int n, int offset) {
  if (res64 == 0) return 1;
  return final_residue_is_illegal(res64, x, p, n, offset);
}

// A residue that collapsed to 0 is 2 from the next iteration on.
int final_residue_is_illegal(uint64_t res64, const int32_t* x, int p, int n, int offset) {
  return res64 == 2 && find_res64_full(x, p, n, offset) == 2;
}

void store_test_state(uint32_t* image, int32_t* x, int p, int n, int done, int offset,
                      uint64_t total_us, uint64_t base_us, int base_iteration) {
  size_t w = checkpoint_residue_words(p);
  image[w + CK_NEXT_ITERATION] = uint32_t(done + 1);
  image[w + CK_OFFSET] = uint32_t(offset);
  image[w + CK_TOTAL_TIME] = uint32_t(total_us >> 15);
  image[w + CK_BASE_TIME] = uint32_t(base_us >> 15);
  image[w + CK_BASE_ITERATION] = uint32_t(base_iteration);
  normalize_digits(x, p, n);
  pack_digits(x, image, p, n);
}

void handle_stop_signal(int sig) {
  stop_requested.store(1);
  const char* name = os_stop_name(sig);
  char line[32] = "\t";
  std::strncat(line, name ? name : "Unknown signal", sizeof line - 2);
  os_signal_safe_write(line);
  os_signal_safe_write(" caught, writing checkpoint.");
}

int results_file_usable(const char* name) {
  const char* why = nullptr;
  switch (os_name_kind_of(name)) {
    case OS_NAME_DEVICE: why = "it names a device, not a file"; break;
    case OS_NAME_FOLDER: why = "it is a folder"; break;
    case OS_NAME_NO_FOLDER: why = "its folder does not exist"; break;
    default: return 1;
  }
  std::fprintf(stderr, "Cannot write results to %s: %s.\n\n", name, why);
  return 0;
}

int32_t run_ll_test(int32_t p) {
  test_result_written = 0;
  test_state s;
  std::memset(&s, 0, sizeof s);
  s.p = p;
  s.roundoff_limit = roundoff_limit_for(settings.ErrorLimit, settings.ErrorIterations);
  // One delivery each: a second request of the same way ends the process at once.
  os_catch_stop_requests(handle_stop_signal);
  std::printf(
      "You may experience a small delay on 1st startup to due to Just-in-Time Compilation\n\n");
  s.settling = 1;
  s.policy = {1, 0};
  s.last_report_iteration = 0;
  while (run_pass(s)) {
  }
  std::free(s.image);
  return 0;
}

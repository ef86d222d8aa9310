// Single-key commands typed during a test: each changes one run setting at
// once and tells the test driver what it has to do about it.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "engine/engine.h"
#include "platform/os/os.h"
#include "testrun/testrun.h"

namespace {

// Results of apply_key and handle_key, telling the caller which follow-up a key needs; a single
// key yields just one of them.
constexpr int KEY_NOTHING = 0;
constexpr int KEY_FFT_MOVED = 1;
constexpr int KEY_RESET_TIMER = 2;
constexpr int KEY_ERROR_LIMIT = 4;

// The messages for 'I' and 'i' in apply_key spell out 47 and 20 as text, so a change to either
// bound has to be made there too.
constexpr int ERROR_LIMIT_MIN = 20;
constexpr int ERROR_LIMIT_MAX = 47;
constexpr int ERROR_RESET_MAX = 100;
constexpr int ERROR_RESET_STEP = 5;
constexpr int POLITE_CYCLE_TOP = 100;
constexpr int MIN_BLOCK = 32;

// After these the rest of the typed line stays for the next poll.
constexpr char KEEP_REST[] = "FfnIiUu";

// v with its trailing decimal zeros removed; v > 0.
int32_t significant(int32_t v) {
  while (v % 10 == 0) v /= 10;
  // The 1-2-5 steps use this to learn where in its decade a value stands: 200 gives 2, 5000 gives
  // 5, 10 gives 1. A zero would loop forever, so both step functions deal with values below 1
  // first.
  return v;
}

// Converts a table index to a length in units of 1024. An index outside the table yields 0, so the
// listing shows 0K and reads nothing out of bounds.
int32_t fft_k(int32_t index) {
  if (index < 0 || index >= FFT_TABLE_MAX) return 0;
  return fft_table[index] / 1024;
}

void list_settings() {
  std::printf("  -- fft count                      %d\n", fft_count);
  std::printf("  -- current fft                    %dK\n", fft_k(fft_req));
  std::printf("  -- smallest fft for this exponent %dK\n", fft_k(fft_lo));
  std::printf("  -- largest fft for this exponent  %dK\n", fft_k(fft_hi));
  std::printf("  -- square threads                 %d\n", threads[0]);
  std::printf("  -- splice threads                 %d\n", threads[1]);
  std::printf("  -- checkpoint interval            %d\n", settings.CheckpointIterations);
  std::printf("  -- report interval                %d\n", settings.ReportIterations);
  std::printf("  -- error check interval           %d\n", settings.ErrorIterations);
  std::printf("  -- error reset percent            %d\n", settings.ErrorReset);
  std::printf("  -- error limit                    %d\n", settings.ErrorLimit);
  std::printf("  -- polite flag                    %d\n", settings.Polite);
  std::printf("  -- polite value                   %d\n", settings.PoliteValue);
  std::printf("  -- sleep flag                     %d\n", settings.Sleep);
  std::printf("  -- sleep value                    %d\n", settings.SleepValue);
  std::printf("  -- 64 bit carry flag              %d\n", settings.BigCarry);
  std::printf("  -- save all checkpoints flag      %d\n", settings.SaveAllCheckpoints);
  std::printf("  -- device number                  %d\n", settings.DeviceNumber);
  std::printf("  -- savefile folder                %.191s\n", settings.SaveFolder);
  std::printf("  -- ini file                       %.191s\n", settings.ini_file);
  std::printf("  -- input file                     %.191s\n", settings.WorkFile);
  std::printf("  -- results file                   %.191s\n", settings.ResultsFile);
}

// compile_output_string parses settings.OutputString, so it has to come after the reads; until it
// runs, reports keep using the old slot numbers.
void reload_output_format() {
  ini_get_str("OutputString", settings.OutputString, "0");
  ini_get_str("OutputHeader", settings.OutputHeader, "0");
  ini_get_int("OutputHInterval", &settings.OutputHInterval, 0);
  compile_output_string();
}

// Steps a setting up or down the 1-2-5 series and confirms it.
void step_setting(int32_t* value, bool up, const char* what) {
  *value = up ? step_up_125(*value) : step_down_125(*value);
  std::printf(" -- %s %s to %d\n", what, up ? "increased" : "decreased", *value);
}

void flip_polite_value(bool up) {
  int32_t& v = settings.PoliteValue;
  // Up from 100 goes to 1 and down from 1 goes to 100. Other values take a normal step, so
  // repeated 'O' gives 1, 2, 5, 10, 20, 50, 100 and then 1 again.
  int32_t cycle_from = up ? POLITE_CYCLE_TOP : 1;
  if (v == cycle_from) {
    v = up ? 1 : POLITE_CYCLE_TOP;
    std::printf(" -- polite interval cycled back to %d\n", v);
    return;
  }
  step_setting(&v, up, "polite interval");
}

bool square_can_grow(int n) {
  int32_t t = threads[0];
  // Refusing zero here also keeps the modulo below from dividing by zero.
  if (t <= 0 || t >= device_prop.maxThreadsPerBlock) return false;
  // The current size must divide n with a factor of 8 to spare, which leaves a factor of 4 after
  // doubling. With t = 1024, n = 40960 passes (5 * 8192) while n = 36864 is refused. The LL makes
  // the product 64 bits wide.
  return n % (8LL * t) == 0;
}

bool square_can_shrink(int n) {
  int32_t t = threads[0];
  return t > MIN_BLOCK && n / (2LL * t) <= device_prop.maxGridSize[0];
}

// Doubles or halves a kernel block size when allowed, and confirms it.
void resize_block(int which, bool grow, bool allowed) {
  if (allowed) threads[which] = grow ? threads[which] * 2 : threads[which] / 2;
  std::printf(" -- %s threads %s to %d\n", which == 0 ? "square" : "splice",
              grow ? "increased" : "decreased", threads[which]);
}

}  // namespace

int32_t step_up_125(int32_t v) {
  if (v <= 0) return 1;
  // A leading 2 needs a factor of 2.5 to reach 5; other values double: 1, 2, 5, 10, 20, 50. The
  // double holds the result without integer overflow, so the range can be checked before the cast.
  double next = significant(v) == 2 ? static_cast<double>(v) * 2.5 : static_cast<double>(v) * 2.0;
  // At the top the value stays put: 2000000000 would become 5000000000, so it is returned
  // unchanged.
  if (next > INT32_MAX) return v;
  return static_cast<int32_t>(next);
}

int32_t step_down_125(int32_t v) {
  // 1 is the floor of the series; zero and negative values come back as they are, whereas
  // step_up_125 lifts them to 1.
  if (v <= 1) return v;
  // Mirrors the 2.5 step: 500 goes to 200, while 1000 and 200 halve to 500 and 100.
  if (significant(v) == 5) return static_cast<int32_t>(static_cast<double>(v) / 2.5);
  return v / 2;
}

// For paired letters upper case raises the setting and lower case lowers it. The on/off flags
// answer to lower case only, and an unknown key changes and prints nothing.
int apply_key(int key, int n) {
  switch (key) {
    case 'F':
      // fft_req is an index into fft_table, so it stops at the last of fft_count entries; 'f'
      // stops at 0.
      if (fft_req < fft_count - 1) fft_req++;
      std::printf(" -- Increasing fft length.\n");
      return KEY_FFT_MOVED;
    case 'f':
      if (fft_req > 0) fft_req--;
      std::printf(" -- Decreasing fft length.\n");
      return KEY_FFT_MOVED;
    case 'W':
      resize_block(0, true, square_can_grow(n));
      return KEY_NOTHING;
    case 'w':
      resize_block(0, false, square_can_shrink(n));
      return KEY_NOTHING;
    case 'E':
      resize_block(1, true, threads[1] < device_prop.maxThreadsPerBlock);
      return KEY_NOTHING;
    case 'e':
      resize_block(1, false, threads[1] > MIN_BLOCK);
      return KEY_NOTHING;
    case 'T':
    case 't':
      step_setting(&settings.CheckpointIterations, key == 'T', "checkpoint_iter");
      return KEY_NOTHING;
    case 'Y':
    case 'y':
      step_setting(&settings.ReportIterations, key == 'Y', "report_iter");
      return KEY_NOTHING;
    case 'U':
    case 'u':
      step_setting(&settings.ErrorIterations, key == 'U', "error_iter");
      return KEY_ERROR_LIMIT;
    case 'I':
      if (settings.ErrorLimit < ERROR_LIMIT_MAX) {
        settings.ErrorLimit++;
        std::printf(" -- error_limit increased to %d\n", settings.ErrorLimit);
      } else {
        std::printf(" -- error_limit is already 47. Larger values are not allowed.\n");
      }
      return KEY_ERROR_LIMIT;
    case 'i':
      if (settings.ErrorLimit > ERROR_LIMIT_MIN) {
        settings.ErrorLimit--;
        std::printf(" -- error_limit decreased to %d.\n", settings.ErrorLimit);
      } else {
        std::printf(" -- error_limit is already 20. Smaller values are not allowed.\n");
      }
      return KEY_ERROR_LIMIT;
    case 'R':
      if (settings.ErrorReset < ERROR_RESET_MAX) settings.ErrorReset += ERROR_RESET_STEP;
      std::printf(" -- error_reset increased to %d\n", settings.ErrorReset);
      return KEY_NOTHING;
    case 'r':
      // A percentage kept below 0 would turn the running error negative.
      if (settings.ErrorReset > 0)
        settings.ErrorReset = settings.ErrorReset > ERROR_RESET_STEP ? settings.ErrorReset - ERROR_RESET_STEP : 0;
      std::printf(" -- error_reset decreased to %d\n", settings.ErrorReset);
      return KEY_NOTHING;
    case 'O':
    case 'o':
      flip_polite_value(key == 'O');
      return KEY_NOTHING;
    case 'p':
      settings.Polite ^= 1;
      // The product shows the interval while the flag is 1 and 0 while it is off; PoliteValue
      // itself survives the toggle. 'x' does the same with the sleep value.
      std::printf(" -- polite = %d\n", settings.PoliteValue * settings.Polite);
      return KEY_NOTHING;
    case 'Q':
    case 'q':
      step_setting(&settings.SleepValue, key == 'Q', "sleep value");
      return KEY_NOTHING;
    case 'x':
      settings.Sleep ^= 1;
      std::printf(" -- sleep = %d\n", settings.SleepValue * settings.Sleep);
      return KEY_NOTHING;
    case 'b':
      settings.BigCarry ^= 1;
      std::printf(settings.BigCarry ? " -- Using 64 bit rcb and splice kernels.\n"
                                    : " -- Using 32 bit rcb and splice kernels.\n");
      return KEY_NOTHING;
    case 's':
      settings.SaveAllCheckpoints ^= 1;
      std::printf(settings.SaveAllCheckpoints ? " -- enabling -s.\n" : " -- disabling -s.\n");
      return KEY_NOTHING;
    case 'm':
      std::printf(" -- refreshing output format options.\n");
      reload_output_format();
      return KEY_NOTHING;
    case 'n':
      std::printf(" -- resetting timer.\n");
      return KEY_RESET_TIMER;
    case 'z':
      list_settings();
      return KEY_NOTHING;
    default:
      return KEY_NOTHING;
  }
}

int handle_key(int n) {
  int key = os_key_read();
  if (key < 0) return KEY_NOTHING;  // end of input: no key
  int result = apply_key(key, n);
  // strchr also matches the terminating zero, so without the first test a key of 0 would count as
  // one of the KEEP_REST keys. Because those keep the line, "FFF" is worked off over three polls,
  // whereas after 'T' the rest is dropped.
  if (key == 0 || !std::strchr(KEEP_REST, key)) os_key_discard();
  std::fflush(stdout);
  return result;
}

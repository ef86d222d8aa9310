// Time readings, duration texts and the result lines of a finished test.

#include <cstdio>

#include "app/settings.h"
#include "platform/os/os.h"
#include "testrun/testrun.h"

// The monotonic clock as a counter of microseconds.
static int64_t monotonic_ticks() {
  int64_t seconds = 0, microseconds = 0;
  os_monotonic_time(&seconds, &microseconds);
  // 3 s and 250,000 us give 3,250,000 ticks, which matches the frequency of 1,000,000 reported
  // below.
  return seconds * 1000000 + microseconds;
}

static int64_t monotonic_frequency() { return 1000000; }

static int64_t (*tick_counter)() = monotonic_ticks;
static int64_t (*tick_frequency_source)() = monotonic_frequency;
// Read once: the frequency of the counter does not change while we run.
static int64_t tick_frequency;
static int tick_frequency_read;

void set_timer_source(int64_t (*counter)(), int64_t (*frequency)()) {
  // Each null is replaced on its own, so a custom counter with a null frequency is read as
  // microseconds. Clearing the flag makes the next get_timeval ask the new source.
  tick_counter = counter ? counter : monotonic_ticks;
  tick_frequency_source = frequency ? frequency : monotonic_frequency;
  tick_frequency = 0;
  tick_frequency_read = 0;
}

int get_timeval(timer_value* tv) {
  if (!tick_frequency_read) {
    tick_frequency = tick_frequency_source();
    if (tick_frequency <= 0) tick_frequency = 1;  // a broken counter must not divide by zero
    tick_frequency_read = 1;
  }
  int64_t ticks = tick_counter();
  tv->seconds = ticks / tick_frequency;
  // Exact in integers: a double quotient can round up to a full second at
  // frequencies above a gigahertz. One decimal digit at a time, each by ten
  // additions modulo the frequency, so nothing needs more than 64 bits.
  const uint64_t f = (uint64_t)tick_frequency;
  uint64_t rest = (uint64_t)(ticks % tick_frequency);
  int64_t us = 0;
  for (int place = 0; place < 6; ++place) {
    uint64_t times_ten = 0;
    int digit = 0;
    for (int k = 0; k < 10; ++k) {
      if (times_ten >= f - rest) {
        times_ten -= f - rest;
        ++digit;
      } else {
        times_ten += rest;
      }
    }
    us = us * 10 + digit;
    rest = times_ten;
  }
  tv->microseconds = us;
  return 0;
}

int64_t elapsed_us(const timer_value* from, const timer_value* to) {
  // The microsecond difference may be negative and then lowers the seconds part: 5 s 900,000 us to
  // 7 s 100,000 us is 2,000,000 - 800,000 = 1,200,000.
  return (to->seconds - from->seconds) * 1000000 + (to->microseconds - from->microseconds);
}

// The leading unit has no padding and the smaller ones get two digits. 90,061 seconds become
// 25:01:01 in mode 0 and 1d01h01m01s in mode 3. The longest text, 49710d06h28m15s, has 15
// characters and fits both the local buffer and a slot.
void print_time(uint32_t seconds, char* slot, int mode) {
  uint32_t days = 0;
  if (mode >= 2) {
    days = seconds / 86400;
    seconds %= 86400;
  }
  uint32_t hours = seconds / 3600;
  uint32_t minutes = seconds % 3600 / 60;
  uint32_t secs = seconds % 60;
  bool letters = mode % 2 != 0;
  char text[32];
  if (days > 0) {
    if (letters)
      std::snprintf(text, sizeof text, "%ud%02uh%02um%02us", days, hours, minutes, secs);
    else
      std::snprintf(text, sizeof text, "%u:%02u:%02u:%02u", days, hours, minutes, secs);
  } else if (hours > 0) {
    if (letters)
      std::snprintf(text, sizeof text, "%uh%02um%02us", hours, minutes, secs);
    else
      std::snprintf(text, sizeof text, "%u:%02u:%02u", hours, minutes, secs);
  } else {
    if (letters)
      std::snprintf(text, sizeof text, "%um%02us", minutes, secs);
    else
      std::snprintf(text, sizeof text, "%u:%02u", minutes, secs);
  }
  if (slot)
    std::snprintf(slot, REPORT_SLOT_SIZE, "%12s", text);
  else
    std::printf("%s", text);
}

void print_result(uint64_t res64, int p, int n, int offset, FILE* results) {
  unsigned long long res = res64;
  std::printf("M( %d )C, 0x%016llx,", p, res);
  std::printf(" %dK, %s", n / 1024, program_name);
  // The line is left open on both outputs for the caller to continue, and a null file limits it to
  // the console. The offset goes to the file only.
  if (!results) return;
  std::fprintf(results, "M( %d )C, 0x%016llx,", p, res);
  std::fprintf(results, " offset = %d,", offset);
  std::fprintf(results, " n = %dK, %s", n / 1024, program_name);
}

void print_prime_result(int p, int n, int offset, FILE* results) {
  std::printf("M( %d )P, n = %dK, %s", p, n / 1024, program_name);
  if (!results) return;
  std::fprintf(results, "M( %d )P, offset = %d, n = %dK, %s", p, offset, n / 1024, program_name);
}

void print_total_time(uint64_t total_us) {
  std::printf(", estimated total time = ");
  print_time(uint32_t(total_us / 1000000), nullptr, 0);
}

int aid_reportable(const char* aid) {
  return aid && aid[0] != '\0' && os_strncasecmp(aid, "N/A", 3) != 0;
}

void write_aid_ending(FILE* results, const char* aid) {
  if (aid_reportable(aid))
    std::fprintf(results, ", AID: %s\n", aid);
  else
    std::fputs("\n", results);
}

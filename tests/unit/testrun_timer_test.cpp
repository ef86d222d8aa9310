// Durations, time readings and the result lines of a finished test.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "testrun/testrun.h"

namespace {

// The null second argument sends the text to stdout instead of a slot, so the capture has
// something to read. The flush moves what stdio still buffers into the capture first.
std::string console_of_print_time(uint32_t seconds, int mode) {
  testing::internal::CaptureStdout();
  print_time(seconds, nullptr, mode);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

struct duration_case {
  uint32_t seconds;
  int mode;
  const char* text;
};

TEST(TimerPrintTime, ColonAndLetterForms) {
  // Modes 0 and 1 let the hours run past 24, while 2 and 3 split off days: 90061 = 86400 + 3600 +
  // 60 + 1 gives 25:01:01 in mode 0 and 1:01:01:01 in mode 2. The leading field has no zero
  // padding, the later ones have two digits. 4294967295 is the largest uint32_t, so its rows bound
  // the width of each form.
  const duration_case cases[] = {
      {0, 0, "0:00"},
      {59, 0, "0:59"},
      {60, 0, "1:00"},
      {3599, 0, "59:59"},
      {3600, 0, "1:00:00"},
      {86399, 0, "23:59:59"},
      {86400, 0, "24:00:00"},
      {86400, 2, "1:00:00:00"},
      {90061, 0, "25:01:01"},
      {90061, 2, "1:01:01:01"},
      {90061, 1, "25h01m01s"},
      {4294967295u, 0, "1193046:28:15"},
      {4294967295u, 2, "49710:06:28:15"},
      {3600, 1, "1h00m00s"},
      {86400, 3, "1d00h00m00s"},
      {61, 3, "1m01s"},
      {3599, 2, "59:59"},  // no day: the day field is left out, not zero
      {86399, 4, "23:59:59"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(console_of_print_time(c.seconds, c.mode), c.text)
        << c.seconds << " s in mode " << c.mode;
}

TEST(TimerPrintTime, SlotIsRightAlignedAndNeverCut) {
  char slot[REPORT_SLOT_SIZE];
  // The filler makes a missing terminator or an unwritten pad position show up in the string
  // comparisons below.
  std::memset(slot, 'x', sizeof slot);
  testing::internal::CaptureStdout();
  print_time(0, slot, 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a slot prints nothing
  // Eight spaces and four characters: the field is 12 wide.
  EXPECT_STREQ(slot, "        0:00");

  print_time(4294967295u, slot, 0);  // 13 characters, wider than the field
  EXPECT_STREQ(slot, "1193046:28:15");
  // With its terminator this text takes 16 bytes, which REPORT_SLOT_SIZE has to hold.
  print_time(4294967295u, slot, 3);  // the widest text: 15 characters
  EXPECT_STREQ(slot, "49710d06h28m15s");
}

// A counter the tests drive by hand.
int64_t fake_ticks;
// The timer sources are plain functions without a context argument, so what they return and count
// lives in namespace variables.
int64_t fake_frequency;
int frequency_reads;
int64_t fake_counter() { return fake_ticks; }
int64_t fake_frequency_source() {
  ++frequency_reads;
  return fake_frequency;
}

struct TimerReading : testing::Test {
  void SetUp() override {
    frequency_reads = 0;
    set_timer_source(fake_counter, fake_frequency_source);
  }
  // Without this the fake counter would stay installed for later tests in the same process, such
  // as the monotonic clock test.
  void TearDown() override { set_timer_source(nullptr, nullptr); }
};

TEST_F(TimerReading, SplitsTicksIntoSecondsAndMicroseconds) {
  fake_frequency = 10000000;
  // The rest is 1234567 * 10^6 / 10^7 = 123456.7, so the expected 123456 also shows truncation.
  fake_ticks = 7 * fake_frequency + 1234567;
  timer_value tv;
  EXPECT_EQ(get_timeval(&tv), 0);
  EXPECT_EQ(tv.seconds, 7);
  EXPECT_EQ(tv.microseconds, 123456);
}

TEST_F(TimerReading, FrequencyIsReadOnlyOnce) {
  // SetUp has already installed the sources, so this value counts only because the frequency is
  // fetched at the first reading, not at installation.
  fake_frequency = 1000;
  timer_value tv;
  for (int i = 0; i < 5; ++i) {
    fake_ticks = 1000 * i + 999;
    get_timeval(&tv);
    EXPECT_EQ(tv.seconds, i);
    EXPECT_EQ(tv.microseconds, 999000);
  }
  EXPECT_EQ(frequency_reads, 1);
}

TEST_F(TimerReading, MicrosecondsStayBelowOneSecondAtHighFrequencies) {
  const int64_t frequencies[] = {1000000001, 2999999999, 1000000000000007, int64_t(1) << 62};
  for (int64_t f : frequencies) {
    // The frequency is kept after its first read; installing the sources again makes the next
    // reading fetch the new one.
    set_timer_source(fake_counter, fake_frequency_source);
    fake_frequency = f;
    // f - 1 is the largest possible remainder. For f = 1000000001 it gives 999999.999
    // microseconds, which rounding would turn into a full 1000000.
    for (int64_t rest : {f - 1, f - 2, f / 2, int64_t(1)}) {
      fake_ticks = rest;
      timer_value tv;
      get_timeval(&tv);
      EXPECT_LT(tv.microseconds, 1000000) << f;
      EXPECT_GE(tv.microseconds, 0) << f;
      // Exactly floor(rest * 10^6 / f), by GMP.
      mpz_t expect;
      // GMP's si and ui calls take long, which has 32 bits on Windows, so the 64-bit value is
      // built from its upper half, shifted by 32, plus its lower half. The tested values are
      // positive and at most 2^62, so both halves fit.
      mpz_init_set_si(expect, (long)(rest >> 32));
      mpz_mul_2exp(expect, expect, 32);
      mpz_add_ui(expect, expect, (unsigned long)(rest & 0xffffffff));
      mpz_mul_ui(expect, expect, 1000000);
      mpz_t divisor;
      mpz_init_set_si(divisor, (long)(f >> 32));
      mpz_mul_2exp(divisor, divisor, 32);
      mpz_add_ui(divisor, divisor, (unsigned long)(f & 0xffffffff));
      mpz_fdiv_q(expect, expect, divisor);
      EXPECT_EQ(tv.microseconds, (int64_t)mpz_get_si(expect)) << f << " " << rest;
      mpz_clears(expect, divisor, nullptr);
    }
  }
  // Exact, truncated, with no product wider than 64 bits.
  const struct {
    int64_t f, rest, us;
  } exact[] = {{int64_t(1) << 62, int64_t(1) << 61, 500000},
               {int64_t(1) << 62, (int64_t(1) << 62) - 1, 999999},
               {int64_t(1) << 62, (int64_t(3) << 60) + 1, 750000},
               {1000000000000007, 999999999999, 999},
               {3, 2, 666666},
               {10000000, 1234567, 123456}};
  for (const auto& e : exact) {
    set_timer_source(fake_counter, fake_frequency_source);
    fake_frequency = e.f;
    // The largest case, 2^62 + 2^62 - 1, is exactly the int64_t maximum and so does not overflow.
    fake_ticks = e.f + e.rest;  // one second and the rest
    timer_value tv;
    get_timeval(&tv);
    EXPECT_EQ(tv.seconds, 1) << e.f;
    EXPECT_EQ(tv.microseconds, e.us) << e.f << " " << e.rest;
  }
}

TEST_F(TimerReading, ElapsedMicrosecondsAcrossASecondBoundary) {
  fake_frequency = 1000000;
  timer_value a, b;
  fake_ticks = 5999990;
  get_timeval(&a);
  fake_ticks = 8000005;
  get_timeval(&b);
  // From 5.999990 s to 8.000005 s the seconds differ by 3 and the microseconds by -999985: 3000000
  // - 999985 = 2000015. The result is signed, so swapped arguments negate it.
  EXPECT_EQ(elapsed_us(&a, &b), 2000015);
  EXPECT_EQ(elapsed_us(&b, &a), -2000015);
}

TEST(TimerMonotonicClock, AdvancesAndStaysInRange) {
  timer_value a, b;
  get_timeval(&a);
  get_timeval(&b);
  // Two readings may fall in the same microsecond, so zero is accepted.
  EXPECT_GE(elapsed_us(&a, &b), 0);
  EXPECT_LT(a.microseconds, 1000000);
  EXPECT_GE(a.microseconds, 0);
}

// The console part and the results-file part of one result line.
struct result_text {
  std::string console, file;
};

template <typename Write>
result_text capture_result(Write write) {
  FILE* results = std::tmpfile();
  testing::internal::CaptureStdout();
  write(results);
  std::fflush(stdout);
  result_text r;
  r.console = testing::internal::GetCapturedStdout();
  // C requires repositioning between writing and reading the same stream; this also goes back to
  // the start. At most 512 bytes are then read, enough for the lines tested here.
  std::rewind(results);
  char buf[512];
  size_t got = std::fread(buf, 1, sizeof buf, results);
  r.file.assign(buf, got);
  std::fclose(results);
  return r;
}

TEST(TimerResultLines, CompositeLineShowsResidueAndOffsetInTheFileOnly) {
  auto r = capture_result([](FILE* f) {
    // The three calls together build one line, in this order. The console part gets no line end,
    // while write_aid_ending closes the file part. The length 4096 * 1024 is shown in units of
    // 1024, as 4096K.
    print_result(0x00ab00cd00ef0012ull, 86249, 4096 * 1024, 1234, f);
    print_total_time(3723999999ull);  // 3723.99 s: whole seconds, truncated
    write_aid_ending(f, "0123456789ABCDEF0123456789ABCDEF");
  });
  EXPECT_EQ(r.console, std::string("M( 86249 )C, 0x00ab00cd00ef0012, 4096K, ") + program_name +
                           ", estimated total time = 1:02:03");
  EXPECT_EQ(r.file, std::string("M( 86249 )C, 0x00ab00cd00ef0012, offset = 1234, n = 4096K, ") +
                        program_name + ", AID: 0123456789ABCDEF0123456789ABCDEF\n");
}

TEST(TimerResultLines, PrimeLineCarriesNoResidueAndItsOffsetOnlyInTheFile) {
  auto r = capture_result([](FILE* f) {
    print_prime_result(86243, 4096, 77, f);
    print_total_time(0);
    write_aid_ending(f, "");
  });
  EXPECT_EQ(r.console, std::string("M( 86243 )P, n = 4K, ") + program_name +
                           ", estimated total time = 0:00");
  EXPECT_EQ(r.file,
            std::string("M( 86243 )P, offset = 77, n = 4K, ") + program_name + "\n");
}

TEST(TimerResultLines, AssignmentIdEnding) {
  struct aid_case {
    const char* aid;
    const char* ending;
  };
  // Just the first three characters decide, in either letter case: "N/A-2" counts as no
  // assignment, but "N/" is too short and "x N/A" has the mark in the wrong place, so both are
  // written out.
  const aid_case cases[] = {
      {"", "\n"},
      {"N/A", "\n"},
      {"n/a", "\n"},
      {"N/a", "\n"},
      {"N/A-2", "\n"},
      {"n/A anything", "\n"},
      {"N/", ", AID: N/\n"},
      {"NA", ", AID: NA\n"},
      {"x N/A", ", AID: x N/A\n"},
      {"ABCDEF", ", AID: ABCDEF\n"},
  };
  for (const auto& c : cases) {
    auto r = capture_result([&](FILE* f) { write_aid_ending(f, c.aid); });
    EXPECT_EQ(r.file, c.ending) << "aid '" << c.aid << "'";
    EXPECT_EQ(r.console, "");
    // An expected ending that starts with a comma carries an ID, so this holds aid_reportable to
    // the same decision as the written line.
    EXPECT_EQ(aid_reportable(c.aid), c.ending[0] == ',');
  }
}

}  // namespace

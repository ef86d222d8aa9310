// Keep rule, largest exponent and file lines of the FFT table file.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench_test_helpers.h"
#include "engine/engine.h"

namespace {

// Checks how measured FFT lengths become a table: which sums survive, which largest exponent a
// length gets, and what text is written. Sums sit in an array indexed by length in K minus the
// start, and zero means not measured, for the keep step and the writer alike. The keep step edits
// that array in place, so this helper works on its own copy and reads the survivors back as the
// entries still above zero. The table tests overwrite the global device_prop first and restore it
// afterwards.
std::vector<int> kept(std::vector<float> sums, int start) {
  fft_bench_keep(sums.data(), (int)sums.size(), start);
  std::vector<int> out;
  for (size_t i = 0; i < sums.size(); ++i)
    if (sums[i] > 0.0f) out.push_back(start + (int)i);
  return out;
}

// A length stays when its sum is strictly below the best sum of the longer ones, or when it is a
// measured power of two. Third row: 8K with 2 stays and sets the bar, 7K with 2 is not below it
// and drops, 6K with 1.9 stays and lowers the bar, and so on down.
TEST(FftTableFile, KeepRule) {
  struct row {
    const char* what;
    int start;
    std::vector<float> sums;
    std::vector<int> kept_k;
  } rows[] = {
      {"faster longer lengths drop nothing", 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"slower shorter ones drop, 4K 2K 1K stay", 1, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 4, 8}},
      {"equal to the best longer sum drops", 1, {1, 1.5f, 1.6f, 1.7f, 1.8f, 1.9f, 2, 2},
       {1, 2, 3, 4, 5, 6, 8}},
      // 9 at 4K is kept as protected but must not lower the bar for 3K.
      {"a protected slow length leaves best alone", 1, {1, 1, 5, 9, 2, 3, 4, 6},
       {1, 2, 4, 5, 6, 7, 8}},
      {"unmeasured lengths stay out, also protected ones", 1, {0, 0, 0, 0, 0, 0, 0, 3}, {8}},
      {"longest length kept even when slowest", 11, {0, 5, 0}, {12}},
      {"a single length", 4096, {2.5f}, {4096}},
  };
  for (const row& r : rows) EXPECT_EQ(kept(r.sums, r.start), r.kept_k) << r.what;
}

TEST(FftTableFile, PowerOfTwoLengthsSurviveWideBounds) {
  // Bounds 1024K and 8192K: everything gets slower as it gets shorter except
  // the longest, so only the protected 4096K, 2048K and 1024K remain.
  const int start = 1024, end = 8192, count = end - start + 1;
  std::vector<float> sums(count, 0.0f);
  // Sums fall from 100 at 1024K to 28.32 at 8192K, so no shorter length beats the longest on
  // speed. They stay positive throughout, as zero would read as unmeasured.
  for (int k = start; k <= end; ++k)
    if (is_7smooth(k)) sums[k - start] = 100.0f - (float)(k - start) / 100.0f;
  EXPECT_EQ(kept(sums, start), (std::vector<int>{1024, 2048, 4096, 8192}));
}

// No warning needs both bounds to be powers of two and start not above end: 8-4 warns on order
// alone, 0-8 because 0 is no power of two.
TEST(FftTableFile, WarningWhenBoundsAreNotPowersOfTwo) {
  struct row {
    int start, end, warn;
  } rows[] = {{4096, 8192, 0}, {4000, 8192, 1}, {4096, 8000, 1}, {1, 8, 0},   {1, 1, 0},
              {0, 8, 1},       {3, 4, 1},       {8, 4, 1},       {1024, 1000, 1}, {2, 2, 0}};
  for (const row& r : rows) EXPECT_EQ(fft_bench_warning(r.start, r.end), r.warn) << r.start << "-" << r.end;
}

// Independent check: the result is a prime, lies at or below the bound, and
// no prime lies between it and the bound.
void expect_largest_prime_at_most(int got, double bound) {
  mpz_t v;
  mpz_init_set_ui(v, (unsigned long)got);
  // Must run before mpz_nextprime, which overwrites v. The result is 0 only for a proven
  // composite.
  EXPECT_GT(mpz_probab_prime_p(v, 30), 0) << got;
  mpz_nextprime(v, v);
  // v is now the first prime above got. Being whole, it exceeds floor(bound) exactly when it
  // exceeds bound, which rules out a larger prime that would still fit.
  EXPECT_GT(mpz_get_d(v), std::floor(bound)) << got;
  mpz_clear(v);
  EXPECT_LE(got, bound);
}

TEST(FftTableFile, LargestExponentIsThePrimeBelowTheFit) {
  for (int k : {1, 2, 8, 12, 1024, 4096, 65536}) {
    // The fit is a power law in k, divided by 1.01 as margin. For k = 1 the logarithm is 0, so the
    // bound is 22366.92 / 1.01, about 22145.47.
    const double file_bound = std::exp(0.9784876919 * std::log((double)k)) * 22366.92473079 / 1.01;
    const double console_bound =
        std::exp(0.9782989529 * std::log((double)k)) * 22379.9259682859 / 1.01;
    expect_largest_prime_at_most(fft_bench_max_exponent(k, 0), file_bound);
    expect_largest_prime_at_most(fft_bench_max_exponent(k, 1), console_bound);
  }
  // k is counted in K: 4096K tests exponents near 76 million, not billions.
  const int p = fft_bench_max_exponent(4096, 0);
  EXPECT_GT(p, 70000000);
  EXPECT_LT(p, 80000000);
  // The second argument selects the fit; at 4096K the two bounds lie roughly 75 thousand apart, so
  // mixing them up shows here.
  EXPECT_NE(fft_bench_max_exponent(4096, 0), fft_bench_max_exponent(4096, 1));
}

// Past about 124800K the fit exceeds 2^31 - 1: the largest exponent there is
// the largest prime that fits the exponent's 32 bits.
TEST(FftTableFile, LargestExponentOfTheLongestLengthsStopsAtThirtyOneBits) {
  // The file fit crosses 2^31 - 1 between 124818 and 124819, the console fit between 125026 and
  // 125027, so both sides of each crossing are tested.
  for (int k : {124818, 124819, 125026, 125027, 131072, 1048576, BENCH_MAX_K}) {
    for (int console : {0, 1}) {
      const double fit = console ? std::exp(0.9782989529 * std::log((double)k)) * 22379.9259682859 / 1.01
                                 : std::exp(0.9784876919 * std::log((double)k)) * 22366.92473079 / 1.01;
      SCOPED_TRACE(std::to_string(k) + (console ? " console" : " file"));
      // 2^31 - 1 is itself prime, so once the fit is above it the expected answer is exactly
      // 2147483647.
      expect_largest_prime_at_most(fft_bench_max_exponent(k, console), std::min(fit, 2147483647.0));
    }
  }
}

TEST(FftTableFile, StampIsDayHourMinuteSecond) {
  struct tm when {};
  when.tm_mday = 5;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 9;
  // The stamp is eight digits and a terminator, so it needs at least 9 bytes.
  char stamp[16];
  fft_bench_stamp(&when, stamp);
  EXPECT_STREQ(stamp, "05030409");
  // The first stamp proves the zero padding of one-digit fields; this one puts hour, minute and
  // second near their upper ends.
  when.tm_mday = 31;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 58;
  fft_bench_stamp(&when, stamp);
  EXPECT_STREQ(stamp, "31235958");
}

// sums holds totals over all passes, not averages. The temporary file is closed by the helper that
// reads it back.
std::string table_text(const std::vector<float>& sums, int start, int passes, int console) {
  FILE* f = std::tmpfile();
  fft_bench_write_table(f, sums.data(), start, (int)sums.size(), passes, console);
  return read_back_and_close(f);
}

class FftTableLines : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = device_prop;
    // Clearing the whole struct keeps properties of the real device out of the expected header.
    std::memset(&device_prop, 0, sizeof device_prop);
    std::strcpy(device_prop.name, "Test Device 9000");
    device_prop.major = 8;
    device_prop.minor = 6;
    // Clock rates are in kHz and are cut, not rounded, to MHz: 1582999 prints as 1582.
    device_prop.clockRate = 1582999;
    device_prop.memoryClockRate = 7001000;
  }
  void TearDown() override { device_prop = saved_; }
  cudaDeviceProp saved_;
};

const char header[] =
    "Device              Test Device 9000\n"
    "Compatibility       8.6\n"
    "clockRate (MHz)     1582\n"
    "memClockRate (MHz)  7001\n"
    "\n"
    "  fft    max exp  ms/iter\n";

TEST_F(FftTableLines, HeaderThenAscendingKeptLengths) {
  // Entries stand for 10K to 13K. With two passes 0.5 prints as 0.2500 and 2.25 as 1.1250; 11K has
  // no sum and gets no line.
  const std::vector<float> sums = {0.5f, 0.0f, 1.5f, 2.25f};
  char expected[1024];
  std::snprintf(expected, sizeof expected, "%s%5d %10d %8.4f\n%5d %10d %8.4f\n%5d %10d %8.4f\n",
                header, 10, fft_bench_max_exponent(10, 0), 0.25, 12, fft_bench_max_exponent(12, 0),
                0.75, 13, fft_bench_max_exponent(13, 0), 1.125);
  EXPECT_EQ(table_text(sums, 10, 2, 0), expected);

  // No header line begins with a digit, so a reader of leading numbers sees
  // only the lengths.
  const std::string text = table_text(sums, 10, 2, 0);
  std::vector<int> leading;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eol = text.find('\n', pos);
    // atoi skips the padding before a length and gives 0 for text, so header and blank lines fall
    // out.
    const int v = std::atoi(text.substr(pos, eol - pos).c_str());
    if (v != 0) leading.push_back(v);
    pos = eol + 1;
  }
  EXPECT_EQ(leading, (std::vector<int>{10, 12, 13}));
}

TEST_F(FftTableLines, ConsoleFormUsesItsOwnFit) {
  const std::vector<float> sums = {3.0f};
  char expected[1024];
  std::snprintf(expected, sizeof expected, "%s%5d %10d %8.4f\n", header, 4096,
                fft_bench_max_exponent(4096, 1), 3.0);
  EXPECT_EQ(table_text(sums, 4096, 1, 1), expected);
}

TEST_F(FftTableLines, NothingMeasuredGivesTheHeaderAlone) {
  // An empty vector and one holding just zeros must give the same text: the count alone does not
  // produce lines.
  EXPECT_EQ(table_text({}, 1024, 1, 0), header);
  EXPECT_EQ(table_text({0.0f, 0.0f}, 11, 1, 0), header);
}

}  // namespace

// The user-defined progress line: compiling the template, filling the codes,
// precision cuts, the literal slots, the line limit and the header cadence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/portable.h"
#include "testrun/testrun.h"

namespace {

// Tuesday 2024-03-05 14:05:09 UTC.
time_t fixed_clock() { return 1709647509; }

// One report's inputs, chosen so that every code has a distinct, exact text.
struct report_inputs {
  int p = 40002;  // p - 2 = 40000, so j = 20000 is exactly 50 %
  int n = 5120;
  int j = 20000;
  int offset = 1234;
  int last = 10000;
  float maxerr = 0.12399f;
  uint64_t res64 = 0x0123456789abcdefULL;
  int32_t interval_s = 2;
  uint64_t interval_us = 2500000;
  uint64_t eta_s = 90061;
};

class ReportTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings;
    saved_clock_ = report_clock;
    saved_countdown_ = header_countdown;
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    set_env("TZ", "UTC");
    tzset();
    report_clock = fixed_clock;
    // Literal slots live for the whole process; each case starts with none.
    std::memset(report_slots, 0, sizeof report_slots);
    header_countdown = 0;
    settings.OutputHInterval = 0;
    std::strcpy(settings.OutputHeader, "HEADER");
  }
  void TearDown() override {
    std::memset(report_slots, 0, sizeof report_slots);
    settings = saved_settings_;
    report_clock = saved_clock_;
    header_countdown = saved_countdown_;
    if (had_tz_)
      set_env("TZ", saved_tz_.c_str());
    else
      unset_env("TZ");
    tzset();
  }

  static void compile(const std::string& tmpl) {
    ASSERT_LT(tmpl.size(), sizeof settings.OutputString);
    std::strcpy(settings.OutputString, tmpl.c_str());
    compile_output_string();
  }

  // Everything print_report writes for one report.
  static std::string report(const report_inputs& in = report_inputs()) {
    testing::internal::CaptureStdout();
    print_report(in.p, in.n, in.j, in.offset, in.last, in.maxerr, in.res64, in.interval_s,
                 in.interval_us, in.eta_s);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  // The report line of a template, without its line end.
  static std::string line_of(const std::string& tmpl, const report_inputs& in = report_inputs()) {
    compile(tmpl);
    std::string out = report(in);
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    if (!out.empty()) out.pop_back();
    return out;
  }

  static std::vector<int32_t> tokens() {
    std::vector<int32_t> t;
    for (int k = 0; k < REPORT_TOKENS; k++) {
      t.push_back(report_tokens[k]);
      if (report_tokens[k] == -1) break;
    }
    return t;
  }

 private:
  settings_record saved_settings_;
  time_t (*saved_clock_)();
  int32_t saved_countdown_;
  bool had_tz_ = false;
  std::string saved_tz_;
};

struct code_case {
  const char* tmpl;
  const char* line;
};

// The zone's name in the line: "UTC" as TZ says; wine's C runtime keeps only
// two letters of it, so the Windows build is held to its runtime's name.
std::string zone_name() {
#ifdef _WIN32
  char name[64] = "";
  time_t t = 0;
  std::strftime(name, sizeof name, "%Z", std::localtime(&t));
  return name;
#else
  return "UTC";
#endif
}

TEST_F(ReportTemplate, EveryCodeFillsItsText) {
  const std::string zone = zone_name();
  const code_case cases[] = {
      {"%a", "Tue"},
      {"%M", "Mar"},
      {"%D", "05"},
      {"%h", "14"},
      {"%m", ":05"},
      {"%s", ":09"},
      {"%y", "24"},
      {"%z", zone.c_str()},
      {"%h%m%s", "14:05:09"},
      {"%p", "    40002"},
      {"%P", "    M40002"},
      {"%f", "    5K"},
      {"%F", "    5120"},
      {"%i", "    20000"},
      {"%o", "     1234"},
      {"%r", "0x0123456789abcdef"},
      {"%R", "0x0123456789ABCDEF"},
      {"%C", "        0:02"},
      {"%T", "  1:01:01:01"},
      {"%N", "Brannoxel v2.06beta"},
      {"%%", "%"},
      {"%x", "0.12399"},
      {"%q", "  0.25000"},
      {"%c", "   2.50000"},
      {"%Q", "4000.00000"},
      // Divides by p - 2, not by p as the built-in line does (49.99750).
      {"%d", "  50.00000"},
      {"M%p it %i, %d5%% done", "M    40002 it     20000,   50.00000% done"},
  };
  for (const code_case& c : cases) EXPECT_EQ(line_of(c.tmpl), c.line) << "template " << c.tmpl;
}

TEST_F(ReportTemplate, PrecisionDigitCutsDecimalsWithoutRounding) {
  const code_case cases[] = {
      {"%x3", "0.123"},  // 0.12399 cut, not rounded to 0.124
      {"%x1", "0.1"},
      {"%x0", "0"},      // no decimals and no point
      {"%x5", "0.12399"},
      {"%x7", "0.12399"},  // not a precision: five decimals, the 7 is eaten
      {"%x,", "0.12399"},  // so is the comma
      {"%x", "0.12399"},   // at the very end: five decimals
      {"%x0s", "0s"},
      {"a%c2b", "a   2.50b"},  // the cut applies in the middle of the line too
      {"%d2%%", "  50.00%"},
      {"%Q0/s", "4000/s"},
      {"%x%d", "0.12399d"},  // the precision character is taken even when it is %
  };
  for (const code_case& c : cases) EXPECT_EQ(line_of(c.tmpl), c.line) << "template " << c.tmpl;
}

TEST_F(ReportTemplate, PrecisionBecomesCutCountInTokens) {
  compile("%x3");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{25, 2, -1}));
  compile("%q0");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{26, 6, -1}));
  compile("%Q9");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{28, 0, -1}));
  compile("%d");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{29, 0, -1}));
}

TEST_F(ReportTemplate, UnknownCodesAndLonePercentAddNothing) {
  EXPECT_EQ(line_of("0"), "0");
  EXPECT_EQ(line_of("%k"), "");
  EXPECT_EQ(line_of("a%"), "a");
  EXPECT_EQ(line_of("%kb%j%"), "b");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{30 + 2, -1}));  // "0", "a", "b"
  EXPECT_EQ(line_of(""), "");
  EXPECT_EQ(tokens(), (std::vector<int32_t>{-1}));
}

TEST_F(ReportTemplate, RatesShowZeroWhenTheIntervalIsEmpty) {
  report_inputs no_iterations;
  no_iterations.last = no_iterations.j;
  EXPECT_EQ(line_of("%q5|%Q", no_iterations), "  0.00000|   0.00000");
  report_inputs no_time;
  no_time.interval_us = 0;
  no_time.interval_s = 0;
  EXPECT_EQ(line_of("%q5|%Q5|%c", no_time), "  0.00000|   0.00000|   0.00000");
}

TEST_F(ReportTemplate, LiteralSlotsAreSharedAndLimitedToTwenty) {
  compile("A%pB");
  std::vector<int32_t> first = tokens();
  EXPECT_EQ(first, (std::vector<int32_t>{30, 8, 31, -1}));
  compile("A%pB");
  EXPECT_EQ(tokens(), first);
  compile("B%iA");  // recurring texts reuse their slots in any order
  EXPECT_EQ(tokens(), (std::vector<int32_t>{31, 12, 30, -1}));

  // 18 more texts fill slots 32 to 49.
  std::string fill;
  for (int k = 0; k < 18; k++) fill += "t" + std::to_string(k) + "%%";
  compile(fill);
  EXPECT_STREQ(report_slots[49], "t17");
  // A 21st new text finds no slot and is dropped from every later template,
  // while the known texts still print.
  EXPECT_EQ(line_of("new%pA"), "    40002A");
  EXPECT_EQ(line_of("A new"), "");
  EXPECT_EQ(line_of("t5%%new"), "t5%");
}

TEST_F(ReportTemplate, LongLiteralRunIsCutTo31Characters) {
  std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(line_of(forty + "%%"), forty.substr(0, 31) + "%");
}

TEST_F(ReportTemplate, TemplateStopsWhenTheTokenListIsFull) {
  // 49 entries fit before the end mark.
  std::string many;
  for (int k = 0; k < 60; k++) many += "%%";
  EXPECT_EQ(line_of(many), std::string(49, '%'));
  EXPECT_EQ(tokens().size(), 50u);

  // A numeric code needs two entries: with one left it and the rest are ignored.
  std::string tail = std::string() + "%x3" + "%%";
  std::string almost;
  for (int k = 0; k < 48; k++) almost += "%%";
  EXPECT_EQ(line_of(almost + tail), std::string(48, '%'));
  std::string fits;
  for (int k = 0; k < 47; k++) fits += "%%";
  EXPECT_EQ(line_of(fits + tail), std::string(47, '%') + "0.123");
}

TEST_F(ReportTemplate, LineIsCutTo191Characters) {
  std::string tmpl;
  for (int k = 0; k < 30; k++) tmpl += "%p";  // 270 characters of text
  std::string line = line_of(tmpl);
  ASSERT_EQ(line.size(), 191u);
  std::string nine = "    40002";
  std::string expect;
  for (int k = 0; k < 30; k++) expect += nine;
  EXPECT_EQ(line, expect.substr(0, 191));
}

struct header_case {
  int interval;
  int reports;
  std::vector<int> header_before;  // report numbers, from 1
};

TEST_F(ReportTemplate, HeaderCountdown) {
  const header_case cases[] = {
      {3, 7, {1, 3, 5, 7}},
      {1, 5, {1}},
      {0, 4, {}},
      {-2, 4, {}},
      {15, 30, {1, 15, 29}},  // 14 report lines between two headers
  };
  for (const header_case& c : cases) {
    header_countdown = 0;
    settings.OutputHInterval = c.interval;
    compile("L%i");
    std::vector<int> seen;
    for (int r = 1; r <= c.reports; r++) {
      std::string out = report();
      if (out == "HEADER\nL    20000\n")
        seen.push_back(r);
      else
        EXPECT_EQ(out, "L    20000\n") << "interval " << c.interval << " report " << r;
    }
    EXPECT_EQ(seen, c.header_before) << "interval " << c.interval;
  }
}

TEST_F(ReportTemplate, HeaderIsPrintedAsWrittenAndCountdownSurvivesRecompiles) {
  std::strcpy(settings.OutputHeader, "%p 100%");
  settings.OutputHInterval = 3;
  compile("x");
  EXPECT_EQ(report(), "%p 100%\nx\n");
  compile("y");  // a new template keeps the countdown going
  EXPECT_EQ(report(), "y\n");
  EXPECT_EQ(report(), "%p 100%\ny\n");
}

}  // namespace

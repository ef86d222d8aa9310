// Command line into settings, and FFT length texts.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "unit/app_test_util.h"

namespace {

// One command line and the check on what it leaves behind. The options land in global settings;
// the exponent and the benchmark numbers come back in parsed_values.
struct accepted_case {
  std::vector<std::string> args;
  std::function<void(const parsed_values&)> check;
};

// The state after an empty command line. -1 marks an integer that no option has set, so that a
// given 0 can be told from nothing given.
void expect_all_unset(const parsed_values& v) {
  for (int32_t field :
       {settings.SaveAllCheckpoints, settings.Interactive, settings.RoundoffTest,
        settings.PrintDeviceInfo, settings.Polite, settings.PoliteValue, settings.Sleep,
        settings.SleepValue, settings.DeviceNumber, settings.CheckpointIterations,
        settings.ReportIterations, settings.ErrorIterations, settings.ErrorLimit,
        settings.ErrorReset, settings.BigCarry, settings.OutputHInterval, settings.residue_test,
        settings.threads_given, fft_req, threads[0]})
    EXPECT_EQ(field, -1);
  // threads[1] is the exception among the integers: it starts at its fallback of 128 instead of
  // -1.
  EXPECT_EQ(threads[1], 128);
  EXPECT_STREQ(settings.WorkFile, "");
  EXPECT_STREQ(settings.ResultsFile, "");
  // Three of the texts are marked unset by a first byte of 0xFF. The cast is needed because plain
  // char may be signed, and the byte would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(settings.SaveFolder[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(settings.OutputString[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(settings.OutputHeader[0]), 0xFF);
  EXPECT_STREQ(settings.ini_file, "Brannoxel.ini");
  EXPECT_EQ(v.exponent, -1);
  EXPECT_EQ(v.bench_first, 0);
  EXPECT_EQ(v.bench_second, 0);
  EXPECT_EQ(v.bench_third, 0);
  EXPECT_EQ(v.bench_mode, -1);
}

// Walks a table of command lines. Options, their optional values and plain arguments share one
// list, so many rows pin down which argument is taken as what.
TEST(AppCommandLine, AcceptedArgumentsFillTheirFields) {
  const std::vector<accepted_case> cases = {
      {{}, expect_all_unset},
      {{"-r"}, [](const parsed_values&) { EXPECT_EQ(settings.residue_test, 0); }},
      {{"-r", "-k"},
       [](const parsed_values&) {
         // -r takes a value only when a number follows. Here the next argument is an option, which
         // leaves 0 and is then handled by itself.
         EXPECT_EQ(settings.residue_test, 0);
         EXPECT_EQ(settings.Interactive, 1);
       }},
      {{"-r", "1"}, [](const parsed_values&) { EXPECT_EQ(settings.residue_test, 1); }},
      {{"-r", "86243"},
       [](const parsed_values& v) {
         // The number belongs to -r and is not also taken as the exponent.
         EXPECT_EQ(settings.residue_test, 86243);
         EXPECT_EQ(v.exponent, -1);
       }},
      {{"86243", "-r"},
       [](const parsed_values& v) {
         // In the other order the number stands alone and becomes the exponent, while -r has no
         // value.
         EXPECT_EQ(settings.residue_test, 0);
         EXPECT_EQ(v.exponent, 86243);
       }},
      {{"-polite", "0"},
       [](const parsed_values&) {
         // 0 switches Polite off, and PoliteValue becomes 100 instead of the 0 given.
         EXPECT_EQ(settings.Polite, 0);
         EXPECT_EQ(settings.PoliteValue, 100);
       }},
      {{"-polite", "50"},
       [](const parsed_values&) {
         EXPECT_EQ(settings.Polite, 1);
         EXPECT_EQ(settings.PoliteValue, 50);
       }},
      {{"-s", "saved"},
       [](const parsed_values&) {
         // One option sets both the flag and the folder.
         EXPECT_EQ(settings.SaveAllCheckpoints, 1);
         EXPECT_STREQ(settings.SaveFolder, "saved");
       }},
      {{"-threads", "64", "32"},
       [](const parsed_values&) {
         // A given -threads is recorded as 0, against the -1 of an empty command line.
         EXPECT_EQ(settings.threads_given, 0);
         EXPECT_EQ(threads[0], 64);
         EXPECT_EQ(threads[1], 32);
       }},
      {{"-f", "4m"}, [](const parsed_values&) { EXPECT_EQ(fft_req, 4194304); }},
      {{"-f", "4096"}, [](const parsed_values&) { EXPECT_EQ(fft_req, 4096); }},
      {{"-f", "12"}, [](const parsed_values&) { EXPECT_EQ(fft_req, 12); }},
      // A value with a blank before its minus sign does not begin with "-".
      {{"-c", " -3"}, [](const parsed_values&) { EXPECT_EQ(settings.CheckpointIterations, -3); }},
      {{"-d", "1x"}, [](const parsed_values&) { EXPECT_EQ(settings.DeviceNumber, 1); }},
      {{"-e", "99999999999"}, [](const parsed_values&) { EXPECT_EQ(settings.ErrorLimit, INT32_MAX); }},
      {{"-c", "1000", "-x", "500", "-c", "2000"},
       [](const parsed_values&) {
         // When an option is repeated the later value stands, and the option in between keeps its
         // own.
         EXPECT_EQ(settings.CheckpointIterations, 2000);
         EXPECT_EQ(settings.ReportIterations, 500);
       }},
      {{"-i", "other.ini", "-info", "-k", "-d", "3"},
       [](const parsed_values&) {
         EXPECT_STREQ(settings.ini_file, "other.ini");
         EXPECT_EQ(settings.PrintDeviceInfo, 1);
         EXPECT_EQ(settings.Interactive, 1);
         EXPECT_EQ(settings.DeviceNumber, 3);
       }},
      {{"-i", ""}, [](const parsed_values&) { EXPECT_STREQ(settings.ini_file, ""); }},
      {{"12abc"},
       [](const parsed_values& v) {
         // Reading stops at the first character that is no digit, so this is exponent 12 and not a
         // file name.
         EXPECT_EQ(v.exponent, 12);
         EXPECT_STREQ(settings.WorkFile, "");
       }},
      {{"-z"},
       [](const parsed_values& v) {
         // An unknown argument whose number reads as 0 is taken as the work file, even with a
         // leading minus; "0" goes the same way below, while "-5" has a number and becomes the
         // exponent.
         EXPECT_EQ(v.exponent, -1);
         EXPECT_STREQ(settings.WorkFile, "-z");
       }},
      {{"0"}, [](const parsed_values&) { EXPECT_STREQ(settings.WorkFile, "0"); }},
      {{"-5"}, [](const parsed_values& v) { EXPECT_EQ(v.exponent, -5); }},
      {{"my work.txt"}, [](const parsed_values&) { EXPECT_STREQ(settings.WorkFile, "my work.txt"); }},
      {{"-cufftbench", "1", "2", "3"},
       [](const parsed_values& v) {
         // -cufftbench has three numbers and leaves the mode unset; -threadbench below fills it
         // with its fourth.
         EXPECT_EQ(v.bench_first, 1);
         EXPECT_EQ(v.bench_second, 2);
         EXPECT_EQ(v.bench_third, 3);
         EXPECT_EQ(v.bench_mode, -1);
       }},
      {{"-threadbench", "1", "2", "3", "4"},
       [](const parsed_values& v) {
         EXPECT_EQ(v.bench_first, 1);
         EXPECT_EQ(v.bench_second, 2);
         EXPECT_EQ(v.bench_third, 3);
         EXPECT_EQ(v.bench_mode, 4);
       }},
      // The last benchmark option wins for what it sets; the rest stays.
      {{"-cufftbench", "1", "2", "3", "-memtest", "5", "6"},
       [](const parsed_values& v) {
         EXPECT_EQ(v.bench_first, 5);
         EXPECT_EQ(v.bench_second, 6);
         EXPECT_EQ(v.bench_third, 3);
       }},
      {{"-s", std::string(191, 's')},
       [](const parsed_values&) { EXPECT_EQ(std::strlen(settings.SaveFolder), 191u); }},
  };
  for (const auto& c : cases) {
    // The brackets make empty arguments and blanks visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // The rows share the global settings, so a row holds only if parse_args starts from unset
    // values.
    parsed_values v = parse_args(c.args);
    c.check(v);
  }
}

// K multiplies by 1024 and M by 1024 * 1024, in either case. Whatever follows the suffix is
// ignored, so "4K4" is 4096, and a text without digits gives 0. 2097151K = 2147482624 is the
// largest K value that fits an int32.
TEST(AppFftFromStr, ReadsLengthsWithSuffixes) {
  const std::vector<std::pair<const char*, int32_t>> cases = {
      {"4096K", 4194304}, {"4M", 4194304},          {"4194304", 4194304}, {"4k", 4096},
      {"4K4", 4096},      {"4K abc", 4096},         {"", 0},              {"K", 0},
      {"m", 0},           {" 4K", 4096},            {"+4K", 4096},        {"0", 0},
      {"2097151K", 2147482624}, {"2047M", 2146435072}, {"2147483647", INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(fft_from_str(c.first), c.second) << "[" << c.first << "]";
}

// The counterpart of the table above: 2097152K is exactly 2^31, one step past the largest accepted
// K value. A blank is accepted before the number but not after it.
TEST(AppFftFromStr, RefusesUnreadableAndOutOfRangeTexts) {
  threadsafe_death_style style;
  // A blank before the suffix, a leading letter, values beyond a positive
  // int32 (4096M is 2^32), and a minus sign.
  for (const char* text : {"4096 K", "x4K", "4096M", "2097152K", "2147483648",
                           "99999999999999999999K", "-4K", "-4096", "-K", "+", "4096 "}) {
    std::string expected = std::string("can't parse fft length \"") + text + "\"";
    // The regex must match the text literally.
    std::string pattern;
    // Unescaped, the "+" case would mean a repeat of the quote before it and would not match its
    // own message.
    for (char ch : expected) {
      if (std::strchr("\\^$.|?*+()[]{}", ch)) pattern += '\\';
      pattern += ch;
    }
    // EXPECT_EXIT makes the call in a child process, so the loop goes on after each exit. The
    // pattern is searched for in the child's error output.
    EXPECT_EXIT(fft_from_str(text), testing::ExitedWithCode(2), pattern) << "[" << text << "]";
  }
}

}  // namespace

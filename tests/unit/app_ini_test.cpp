// Ini file, fallbacks and the 1-2-5 rounding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/run_program.h"
#include "unit/app_test_util.h"

namespace {

// Expected alone when no file is read: the warnings about single missing keys must not come on top
// of it.
const char NO_INI_WARNING[] =
    "Warning: Couldn't find .ini file. Using defaults for non-specified options.\n";

std::string missing_key_warning(const char* key, const char* dflt) {
  return std::string("Warning: Couldn't parse ini file option ") + key + "; using default \"" +
         dflt + "\"\n";
}

// Keys that, when present, keep the text-key warnings out of the way.
const char TEXT_KEYS[] =
    "WorkFile=worktodo.txt\nResultsFile=results.txt\nOutputString=0\nOutputHeader=0\n";

// Each test gets a fresh folder, while settings, threads and fft_req are globals shared by all
// tests. load() therefore parses a command line first, even an empty one, and then reads the ini
// file, leaving in out and err what that reading printed.
class AppIni : public testing::Test {
 protected:
  temp_dir dir;
  std::string out, err;

  std::string ini_path() const { return dir.file("Brannoxel.ini"); }

  // The command line, then the ini file (nullptr: none) and the fallbacks.
  void load(const char* ini_text, const std::vector<std::string>& args = {}) {
    parse_args(args);
    // With nullptr nothing is written and nothing removed, so a file the test put there beforehand
    // is still read; the UTF-16 test relies on this.
    if (ini_text) write_file(ini_path(), ini_text);
    // Set after parse_args, so that the reading uses the file in the test's folder.
    std::snprintf(settings.ini_file, sizeof settings.ini_file, "%s", ini_path().c_str());
    // Capturing starts only here, so anything parse_args prints is not in out or err.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read_ini_settings();
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
};

// Shared by the tests with no file, an empty file and a UTF-16 file: the values must be the same
// in all three, and only the warnings differ.
void expect_defaults() {
  EXPECT_EQ(settings.SaveAllCheckpoints, 0);
  EXPECT_EQ(settings.Interactive, 0);
  EXPECT_EQ(settings.RoundoffTest, 0);
  EXPECT_EQ(settings.PrintDeviceInfo, 0);
  EXPECT_EQ(settings.Polite, 0);
  EXPECT_EQ(settings.PoliteValue, 1);
  EXPECT_EQ(settings.Sleep, 0);
  EXPECT_EQ(settings.SleepValue, 100);
  EXPECT_EQ(settings.DeviceNumber, 0);
  EXPECT_EQ(settings.CheckpointIterations, 100000);
  EXPECT_EQ(settings.ReportIterations, 10000);
  EXPECT_EQ(settings.ErrorIterations, 100);
  EXPECT_EQ(settings.ErrorLimit, 40);
  EXPECT_EQ(settings.ErrorReset, 85);
  EXPECT_EQ(settings.BigCarry, 0);
  EXPECT_EQ(settings.OutputHInterval, 0);
  EXPECT_EQ(threads[0], 256);
  EXPECT_EQ(threads[1], 128);
  EXPECT_EQ(fft_req, 0);
  EXPECT_STREQ(settings.WorkFile, "worktodo.txt");
  EXPECT_STREQ(settings.ResultsFile, "results.txt");
  EXPECT_STREQ(settings.OutputString, "0");
  EXPECT_STREQ(settings.OutputHeader, "0");
  EXPECT_STREQ(settings.SaveFolder, "savefiles");
}

TEST_F(AppIni, NoIniFileGivesEveryFallbackWithOneWarning) {
  load(nullptr);
  expect_defaults();
  EXPECT_EQ(err, NO_INI_WARNING);
  EXPECT_EQ(out, "");
}

TEST_F(AppIni, EmptyIniNameMeansNoIniFile) {
  write_file(dir.file("x"), "CheckpointIterations=5000\n");
  parse_args({"-i", ""});
  // Calls the reader itself, because load() would replace the ini name just given with -i.
  testing::internal::CaptureStderr();
  read_ini_settings();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), NO_INI_WARNING);
  EXPECT_EQ(settings.CheckpointIterations, 100000);
}

TEST_F(AppIni, EmptyIniFileGivesKeyDefaultsAndTextWarnings) {
  load("");
  expect_defaults();
  // Only these four text keys warn, in this order. The missing number keys, Threads, FFTLength and
  // SaveFolder take their defaults silently.
  EXPECT_EQ(err, missing_key_warning("WorkFile", "worktodo.txt") +
                     missing_key_warning("ResultsFile", "results.txt") +
                     missing_key_warning("OutputString", "0") +
                     missing_key_warning("OutputHeader", "0"));
}

// The file gives other values for most options named on the command line, so a value taken from
// the wrong side shows: 200000 must win over 50000, and -polite 50 over both Polite=0 and
// PoliteValue=7.
TEST_F(AppIni, CommandLineValuesStayAndIniFillsTheRest) {
  load((std::string(TEXT_KEYS) +
        "CheckpointIterations=50000\nPolite=0\nPoliteValue=7\nThreads=512 64\nBigCarry=1\n"
        "FFTLength=2M\nErrorLimit=30\nSaveFolder=ini_saves\n")
           .c_str(),
       {"-c", "200000", "-polite", "50", "-threads", "128", "32", "-f", "4K", "-s", "cmd_saves"});
  EXPECT_EQ(settings.CheckpointIterations, 200000);
  EXPECT_EQ(settings.Polite, 1);
  EXPECT_EQ(settings.PoliteValue, 50);
  EXPECT_EQ(threads[0], 128);  // -threads: the key is not read
  EXPECT_EQ(threads[1], 32);
  EXPECT_EQ(settings.BigCarry, 1);  // but the keys after it are
  // 4K is 4 * 1024 = 4096; the file's 2M would give 2097152.
  EXPECT_EQ(fft_req, 4096);
  EXPECT_EQ(settings.ErrorLimit, 30);
  EXPECT_STREQ(settings.SaveFolder, "cmd_saves");
  EXPECT_EQ(err, "");
}

TEST_F(AppIni, NoIniFileKeepsPoliteFromCommandLine) {
  load(nullptr, {"-polite", "50"});
  EXPECT_EQ(settings.Polite, 1);
  EXPECT_EQ(settings.PoliteValue, 50);
}

TEST_F(AppIni, LinesThatCountAndLinesThatDoNot) {
  struct ini_case {
    std::string lines;
    // A function rather than a value, because the globals may only be looked at after load() has
    // run for this case.
    std::function<void()> check;
  };
  // A line whose value cannot be read does not end the search: ReportIterations=abc is passed over
  // and the next line gives 20000. A blank before the key or before "=", or other letter case,
  // keeps a line from matching, so the default stays. A number may have text after it, and an
  // ErrorLimit of 60 is brought down to 47.
  const std::vector<ini_case> cases = {
      {"ReportIterations=abc\nReportIterations=20000\n",
       [] { EXPECT_EQ(settings.ReportIterations, 20000); }},
      {" CheckpointIterations=50000\ncheckpointiterations=50000\nCheckpointIterations =50000\n",
       [] { EXPECT_EQ(settings.CheckpointIterations, 100000); }},
      {"PoliteValue=5\nSleepValue=200\n",
       [] {
         // The values are taken from the file, but giving them does not switch Polite or Sleep on.
         EXPECT_EQ(settings.Polite, 0);
         EXPECT_EQ(settings.PoliteValue, 5);
         EXPECT_EQ(settings.Sleep, 0);
         EXPECT_EQ(settings.SleepValue, 200);
       }},
      {"# DeviceNumber=3\n;DeviceNumber=4\n[section]\nDeviceNumber=2 trailing text\n",
       [] { EXPECT_EQ(settings.DeviceNumber, 2); }},
      {"ErrorLimit=60\n", [] { EXPECT_EQ(settings.ErrorLimit, 47); }},
      {"ErrorReset=-5\nInteractive=-1\n",
       [] {
         // A negative number gives the fallback, not zero or the nearest allowed value: -5 becomes
         // 85.
         EXPECT_EQ(settings.ErrorReset, 85);
         EXPECT_EQ(settings.Interactive, 0);
       }},
      {"Threads=512\n",
       [] {
         // One number is not enough: 512 is dropped and both defaults stay.
         EXPECT_EQ(threads[0], 256);
         EXPECT_EQ(threads[1], 128);
       }},
      {"Threads=512,64\nThreads=1024 32\n",
       [] {
         // A comma does not separate the two numbers, so the first line is passed over and the
         // second one is used.
         EXPECT_EQ(threads[0], 1024);
         EXPECT_EQ(threads[1], 32);
       }},
      {"Threads=-8 64\n",
       [] {
         // Once two numbers are read, each is judged by itself: -8 is replaced by 256 and 64 is
         // kept.
         EXPECT_EQ(threads[0], 256);
         EXPECT_EQ(threads[1], 64);
       }},
      {"FFTLength=4096K\n", [] { EXPECT_EQ(fft_req, 4194304); }},
      {"FFTLength=\nFFTLength=8K\n", [] { EXPECT_EQ(fft_req, 8192); }},
      {"OutputHInterval=5\n", [] { EXPECT_EQ(settings.OutputHInterval, 5); }},
      {"WorkFile=\nWorkFile=second.txt\n", [] { EXPECT_STREQ(settings.WorkFile, "second.txt"); }},
      {"WorkFile=with blanks.txt  \r\n", [] { EXPECT_STREQ(settings.WorkFile, "with blanks.txt  "); }},
      {"OutputString=\xC3\xA9t\xC3\xA9\n", [] { EXPECT_STREQ(settings.OutputString, "0"); }},
      {"SaveFolder=\n", [] { EXPECT_STREQ(settings.SaveFolder, "savefiles"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    // The case's own lines come first, so its WorkFile is found before the one in TEXT_KEYS.
    load((c.lines + TEXT_KEYS).c_str());
    c.check();
  }
}

TEST_F(AppIni, LastLineWithoutLineEndAndWithCrLf) {
  // The name differs from the default worktodo.txt, so a last line that was lost would show.
  // Neither the missing line end nor the CR may change the value.
  for (const char* text : {"WorkFile=mywork.txt", "WorkFile=mywork.txt\r\n"}) {
    load(text);
    EXPECT_STREQ(settings.WorkFile, "mywork.txt");
  }
}

// Read as bytes on every build: a UTF-8 byte-order mark is no part of the
// first key, and a Ctrl-Z byte (which ends a file in the C runtime's text
// mode on Windows) ends nothing.
TEST_F(AppIni, ReadAsBytes) {
  // Kept apart from the key, because within one literal the C of CheckpointIterations would be
  // read as a further hex digit of \xBF.
  const std::string bom = "\xEF\xBB\xBF";
  // The numbers differ from the defaults and already have the 1-2-5 form, so neither a fallback
  // nor rounding can hide a misread. In the last case the Ctrl-Z before ReportIterations=1000
  // spoils that key, so 2000 comes from the next line, where the Ctrl-Z after the number does no
  // harm.
  const struct {
    std::string text;
    int32_t checkpoints, reports;
  } cases[] = {
      {bom + "CheckpointIterations=5000\r\nReportIterations=2000\r\n", 5000, 2000},
      {"CheckpointIterations=5000\n\x1A\nReportIterations=2000\n", 5000, 2000},
      {"CheckpointIterations=5000\n\x1AReportIterations=1000\nReportIterations=2000\x1A\n",
       5000, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    load((c.text + TEXT_KEYS).c_str());
    EXPECT_EQ(settings.CheckpointIterations, c.checkpoints);
    EXPECT_EQ(settings.ReportIterations, c.reports);
    EXPECT_EQ(err, "");
  }
}

// A UTF-16 file (Notepad's "Unicode") has no key this reading could find:
// its encoding is named, and the defaults are used as without a file.
TEST_F(AppIni, Utf16FileIsNamedAndGivesTheDefaults) {
  for (bool little : {true, false}) {
    const std::string name = little ? "little-endian" : "big-endian";
    SCOPED_TRACE(name);
    const std::string text = utf16_text("CheckpointIterations=5000\r\n", little);
    write_file(ini_path(), text);
    // Reads the file written just above; passing the text as a C string would end it at the first
    // zero byte of the UTF-16 text.
    load(nullptr);
    expect_defaults();
    EXPECT_EQ(err, "Warning: " + ini_path() + " is UTF-16 " + name +
                       " text, which cannot be read; save it as UTF-8 or ANSI.\n" +
                       NO_INI_WARNING);
    EXPECT_EQ(read_file(ini_path()), text) << "left as it is";
  }
}

TEST_F(AppIni, EmptyTextValueCountsAsMissing) {
  // The other three keys have values, so the single warning can only come from the empty one.
  load("WorkFile=a\nResultsFile=b\nOutputString=c\nOutputHeader=\n");
  EXPECT_STREQ(settings.OutputHeader, "0");
  EXPECT_EQ(err, missing_key_warning("OutputHeader", "0"));
}

TEST_F(AppIni, LongLineIsReadInPiecesAndNeverOverrunsTheField) {
  // "OutputString=" takes 13 characters, and 13 + 177 = 190. The remaining 123 characters come in
  // the next piece, which matches no key, and the keys on the following lines are still found, so
  // nothing is warned about.
  std::string line = "OutputString=" + std::string(300, 'x') + "\n";
  load((line + "WorkFile=a\nResultsFile=b\nOutputHeader=h\n").c_str());
  // The first piece holds 190 characters: the key, "=" and 177 of the value.
  EXPECT_EQ(std::string(settings.OutputString), std::string(177, 'x'));
  EXPECT_EQ(err, "");
}

TEST_F(AppIni, IntervalsAreRoundedWithTwoLines) {
  // Each number lies between two allowed ones and goes to the nearer: 7000 is 2000 from 5000 but
  // 3000 from 10000. The 35 and 150 lie exactly halfway and go up. SleepValue is rounded too,
  // although Sleep is not switched on.
  load((std::string(TEXT_KEYS) +
        "CheckpointIterations=30000\nReportIterations=7000\nErrorIterations=35\nSleepValue=150\n")
           .c_str());
  EXPECT_EQ(settings.CheckpointIterations, 20000);
  EXPECT_EQ(settings.ReportIterations, 5000);
  EXPECT_EQ(settings.ErrorIterations, 50);
  EXPECT_EQ(settings.SleepValue, 200);
  EXPECT_EQ(out,
            "CheckpointIterations = 30000 from Brannoxel.ini must have the form k*10^m for k = 1, "
            "2, or 5.\nChanging to 20000.\n"
            "ReportIterations = 7000 from Brannoxel.ini must have the form k*10^m for k = 1, 2, "
            "or 5.\nChanging to 5000.\n"
            "ErrorIterations = 35 from Brannoxel.ini must have the form k*10^m for k = 1, 2, or "
            "5.\nChanging to 50.\n"
            "sleep value = 150 from Brannoxel.ini must have the form k*10^m for k = 1, 2, or "
            "5.\nChanging to 200.\n");
}

TEST_F(AppIni, CommandLineIntervalIsRoundedTheSameWay) {
  load(nullptr, {"-c", "30000", "-e", "0"});
  EXPECT_EQ(settings.CheckpointIterations, 20000);
  // An ErrorLimit of 0 is raised to 1, and no line in the output tells of it.
  EXPECT_EQ(settings.ErrorLimit, 1);
  EXPECT_EQ(out,
            "CheckpointIterations = 30000 from Brannoxel.ini must have the form k*10^m for k = 1, "
            "2, or 5.\nChanging to 20000.\n");
}

TEST_F(AppIni, ZeroIntervalsFromIniAreReplacedByTheirFallbacks) {
  load((std::string(TEXT_KEYS) +
        "CheckpointIterations=0\nReportIterations=0\nErrorIterations=0\nPolite=1\nPoliteValue=0\n")
           .c_str());
  // The fallbacks have the 1-2-5 form already, so no rounding message follows the ones expected
  // below.
  EXPECT_EQ(settings.CheckpointIterations, 100000);
  EXPECT_EQ(settings.ReportIterations, 10000);
  EXPECT_EQ(settings.ErrorIterations, 100);
  EXPECT_EQ(settings.Polite, 1);
  EXPECT_EQ(settings.PoliteValue, 1);
  // These messages give the whole path of the ini file, where the rounding messages give only its
  // name.
  const std::string from = " = 0 from " + ini_path() + " must be at least 1. Changing to ";
  EXPECT_EQ(out, "CheckpointIterations" + from + "100000.\n" + "ReportIterations" + from +
                     "10000.\n" + "ErrorIterations" + from + "100.\n" + "PoliteValue" + from +
                     "1.\n");
}

// Above 100 the kept share would make the recorded error grow at every
// report until real round-off errors no longer show.
TEST_F(AppIni, ErrorResetFromIniIsKeptWithinAHundredPercent) {
  struct reset_case {
    const char* line;
    int32_t value;
    bool corrected;
  };
  // 101 is the first value above the limit and 2147483647 the largest an int32_t holds. Both ends
  // of the range, 0 and 100, are kept without a message.
  const std::vector<reset_case> cases = {
      {"ErrorReset=101\n", 100, true},
      {"ErrorReset=2147483647\n", 100, true},
      {"ErrorReset=100\n", 100, false},
      {"ErrorReset=0\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    load((std::string(TEXT_KEYS) + c.line).c_str());
    EXPECT_EQ(settings.ErrorReset, c.value);
    // Cuts the number out of the line: "ErrorReset=" has 11 characters and the line end is one
    // more, so of the 15 in "ErrorReset=101\n" 3 are left, "101".
    std::string above = std::string(c.line + 11, std::strlen(c.line) - 12);
    EXPECT_EQ(out, c.corrected ? "ErrorReset = " + above + " from " + ini_path() +
                                     " must be at most 100. Changing to 100.\n"
                               : "");
  }
}

TEST_F(AppIni, UnreadableFftLengthEndsTheProcess) {
  threadsafe_death_style style;
  // A blank before the K, a negative number, and a length of 4096 * 1048576 = 4294967296, which
  // does not fit in 32 bits.
  for (const char* value : {"4096 K", "-4K", "4096M"}) {
    write_file(ini_path(), std::string("FFTLength=") + value + "\n");
    // The steps of load() are repeated here without its call of the reader, which would end the
    // test process itself; EXPECT_EXIT makes that call in a child.
    parse_args({});
    std::snprintf(settings.ini_file, sizeof settings.ini_file, "%s", ini_path().c_str());
    EXPECT_EXIT(read_ini_settings(), testing::ExitedWithCode(2), "can't parse fft length")
        << value;
  }
}

TEST_F(AppIni, GettersReadTheFileAnewAndFallBackToTheDefault) {
  parse_args({});
  std::snprintf(settings.ini_file, sizeof settings.ini_file, "%s", ini_path().c_str());
  // A start value that is neither the default nor in any file shows that the getter stores the
  // default even when it returns 0.
  int32_t value = -7;
  EXPECT_EQ(ini_get_int("OutputHInterval", &value, 3), 0);  // no file yet
  EXPECT_EQ(value, 3);
  write_file(ini_path(), "OutputHInterval=10\n");
  EXPECT_EQ(ini_get_int("OutputHInterval", &value, 3), 1);
  EXPECT_EQ(value, 10);
  // Replaces the file between two calls: getting 20 and not 10 shows that nothing is remembered.
  // The text %p must come back as it stands, not be taken as a format.
  write_file(ini_path(), "OutputHInterval=20\nOutputString=%p\n");
  EXPECT_EQ(ini_get_int("OutputHInterval", &value, 3), 1);
  EXPECT_EQ(value, 20);
  char text[SETTING_TEXT_SIZE];
  EXPECT_EQ(ini_get_str("OutputString", text, "0"), 1);
  EXPECT_STREQ(text, "%p");
  EXPECT_EQ(ini_get_str("OutputHeader", text, "0"), 0);
  EXPECT_STREQ(text, "0");
  // Without a Threads line the call returns 0, sets the first number to 256 and leaves the second
  // as passed in.
  int32_t t0 = 1, t1 = 2;
  EXPECT_EQ(ini_get_threads(&t0, &t1), 0);
  EXPECT_EQ(t0, 256);
  EXPECT_EQ(t1, 2);
}

TEST(AppRoundTo125, NearestOneTwoFiveValue) {
  // Halfway values go up: 15 to 20, 35 to 50, 75 to 100. Zero and negative numbers give 0. At the
  // top, 1499999999 still goes down to 1000000000 and 1500000000 up to 2000000000; INT32_MAX stays
  // below 3500000000, the next halfway point, so the result always fits an int32_t.
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {1, 1},          {3, 2},          {4, 5},           {8, 10},          {15, 20},
      {25, 20},        {35, 50},        {75, 100},        {250, 200},       {7000, 5000},
      {30000, 20000},  {35000, 50000},  {75000, 100000},  {100000, 100000}, {150000, 200000},
      {0, 0},          {-5, 0},         {INT32_MIN, 0},   {2, 2},           {5, 5},
      {9, 10},         {10, 10},        {999999999, 1000000000},            {1000000000, 1000000000},
      {1499999999, 1000000000},         {1500000000, 2000000000},           {INT32_MAX, 2000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_125(c.first), c.second) << c.first;
}

}  // namespace

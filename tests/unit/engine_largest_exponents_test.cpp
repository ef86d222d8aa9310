// The largest exponents, end to end through the program of this build (so
// the sanitizer build runs them under its checks): every one ends on its
// clear message and exit code, never on a signal or a sanitizer report,
// and before any residue is computed when no table length can hold it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string too_large_line(const char* asked_k, const std::string& p) {
  return std::string("The fft length ") + asked_k + " is too large for exponent " + p +
         ", decreasing to 65536K\n";
}

const char QUIT[] = "Something is wrong! Quitting.\n\n";

run_result run_with(const temp_dir& dir, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  run_options opt = options_in(dir, args);
  opt.env = {{"OMP_NUM_THREADS", "1"}};
  opt.env.insert(opt.env.end(), env.begin(), env.end());
  return run_program(opt);
}

void expect_no_sanitizer_report(const run_result& r) {
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_FALSE(contains(r.err, "runtime error")) << r.err;
  EXPECT_FALSE(contains(r.err, "Sanitizer")) << r.err;
}

// The 162 built-in lengths end at 65536K, whose lower bound is reached by
// 1154107753 and passed from 1154107770 on.
TEST(LargestExponents, NoLengthCanHoldThemTheRunQuitsBeforeAnyWork) {
  struct row {
    std::vector<std::string> args;
    const char* work_file;  // written as "worktodo.txt" when given
    std::string p;          // the exponent that reaches the set-up
    const char* asked_k;    // the length the message names
  };
  const std::vector<row> rows = {
      {{"2147483647"}, nullptr, "2147483647", "65536K"},
      {{"2147483629"}, nullptr, "2147483629", "65536K"},
      {{"2147483587"}, nullptr, "2147483587", "65536K"},
      {{"2000000011"}, nullptr, "2000000011", "65536K"},
      {{"1500000001"}, nullptr, "1500000001", "65536K"},
      {{"1154107771"}, nullptr, "1154107771", "65536K"},
      // Not prime: the next prime is the largest 32-bit one.
      {{"2147483646"}, nullptr, "2147483647", "65536K"},
      // A length the table gets because it was asked for, but beyond the
      // exponent's upper bound: the choice falls back to a shorter one.
      {{"-f", "131072K", "2147483647"}, nullptr, "2147483647", "131072K"},
      {{}, "Test=2147483647\n", "2147483647", "65536K"},
      {{}, "DoubleCheck=2147483629\nTest=86243\n", "2147483629", "65536K"},
  };
  for (const row& c : rows) {
    std::string label = c.work_file ? c.work_file : c.args.back();
    SCOPED_TRACE(label);
    temp_dir dir;
    if (c.work_file) write_file(dir.file("worktodo.txt"), c.work_file);
    run_result r = run_with(dir, c.args);
    expect_no_sanitizer_report(r);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(ends_with(r.out, too_large_line(c.asked_k, c.p) + QUIT)) << r.out;
    EXPECT_FALSE(contains(r.out, "Starting M")) << r.out;
    // Nothing was computed: no checkpoint, no result, the assignment kept.
    EXPECT_FALSE(file_exists(dir.file("c" + c.p)));
    EXPECT_FALSE(file_exists(dir.file("t" + c.p)));
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    if (c.work_file) EXPECT_EQ(read_file(dir.file("worktodo.txt")), c.work_file);
  }
}

TEST(LargestExponents, AboveThirtyOneBitsTheWorkLineIsInvalidData) {
  temp_dir dir;
  write_file(dir.file("worktodo.txt"), "Test=2147483648\n");
  run_result r = run_with(dir, {});
  expect_no_sanitizer_report(r);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "Warning: ignoring line 1: \"Test=2147483648\" in \"worktodo.txt\". Reason: "))
      << r.err;
  EXPECT_TRUE(contains(r.out, "invalid data.\n")) << r.out;
  EXPECT_TRUE(contains(r.err, "No valid assignment found.\n")) << r.err;
}

// Where a table length reaches the lower bound the set-up goes on to the
// device buffers: the largest prime 65536K holds, and 2^31 - 1 at a length
// in its bounds that was asked for. The first allocation is made to fail
// there, so the test stays small.
TEST(LargestExponents, ALengthThatHoldsThemIsSetUp) {
  const std::vector<std::vector<std::string>> rows = {{"1154107753"},
                                                      {"-f", "125000K", "2147483647"}};
  for (const auto& args : rows) {
    SCOPED_TRACE(args.back());
    temp_dir dir;
    run_result r = run_with(dir, args, {{"BRANNOXEL_HOST_DEVICE", "fail=cudaMalloc:1"}});
    expect_no_sanitizer_report(r);
    EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "cudaSafeCall() Runtime API error")) << r.err;
    EXPECT_TRUE(contains(r.out, "Using threads: square 256, splice 128.\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "too large")) << r.out;
    EXPECT_FALSE(contains(r.out, "Something is wrong")) << r.out;
  }
}

}  // namespace

// Per-kernel timing, the endless FFT loop, the memory test and the refused
// arguments of the benchmark modes, end to end.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "bench_e2e_run.h"
#include "support/run_program.h"

namespace {

// The fresh folder holds no thread table and no -threads is given, so the run shows the default
// sizes 256 and 128. The total's share is fixed at 100.00, while the kernels' shares vary and may
// be negative. The closing $ requires that nothing follows the FFTs line.
TEST(BenchKernelTiming, BreakdownPrintsTheThreadsLineAndFiveLines) {
  temp_dir d;
  const run_result r = run_program(bench_run(d, {"-threadbench", "0", "4", "2", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Differences of separate samples may come out negative.
  const std::string num = " +-?\\d+\\.\\d{5}, +-?\\d+\\.\\d{5}, +";
  const std::regex expected(
      "Using threads: square 256, splice 128\\.\n"
      "Total time:" + num + "100\\.00\n"
      "RCB Kernel:" + num + "-?\\d+\\.\\d\\d\n"
      "Splice Kernel:" + num + "-?\\d+\\.\\d\\d\n"
      "Mult Kernel:" + num + "-?\\d+\\.\\d\\d\n"
      "FFTs:" + num + "-?\\d+\\.\\d\\d\n$");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, expected)) << r.out;
  // The first number ends at column 23 whatever the label.
  for (const char* label : {"Total time:", "RCB Kernel:", "Splice Kernel:", "Mult Kernel:", "FFTs:"}) {
    // The comma is searched from the label on, so the difference is its column in that line.
    // "Total time:" takes 11 characters and leaves 12 for padding and number, "FFTs:" takes 5 and
    // leaves 18.
    const size_t at = r.out.find(label);
    ASSERT_NE(at, std::string::npos) << label;
    EXPECT_EQ(r.out.find(',', at) - at, 23u) << label;
  }
}

TEST(BenchKernelTiming, BlockSizesComeFromTheThreadsOption) {
  temp_dir d;
  // Both sizes differ from the defaults 256 and 128, so a run that ignored the option could not
  // match.
  const run_result r =
      run_program(bench_run(d, {"-threads", "64", "512", "-threadbench", "0", "4", "1", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Using threads: square 64, splice 512.\n"), std::string::npos) << r.out;
}

// The sweep pins both call counts. If the program made fewer than 200 transforms, the injected
// failure at 200 would not be reached and the run would exit with 0; if it made more, use 201
// would fail where a clean run is expected. With stride 41 the transforms fail at 1, 2, 3, 44, 85,
// 126, 167 and 200.
TEST(BenchKernelTiming, FailedLaunchOrTransformEndsWithoutABreakdown) {
  // 1K, one pass: each sweep runs 50 sequences of every stage, 450 launches
  // and 100 transforms; two sweeps.
  sweep_failures({{"cufftExecZ2Z", 200, transform_failure_text}, {"launch", 900, launch_failure_text}},
                 41, {"-threadbench", "0", "1", "1", "0"}, "",
                 [](const temp_dir&, const swept_call& c, const run_result& r, bool hit,
                    const std::string& row) {
                   EXPECT_EQ(r.exit_code, hit ? 255 : 0) << row;
                   EXPECT_EQ(count_of(r.err, c.says), hit ? 1 : 0) << row;
                   EXPECT_EQ(count_of(r.out, "Total time:"), hit ? 0 : 1) << row;
                 });
}

// Transform 1500 lies between the lines due at 1000 and 2000, so exactly one line precedes the
// failure.
TEST(BenchEndlessLoop, FailedTransformEndsTheLoop) {
  temp_dir d;
  const run_result r = run_program(bench_run(d, {"-threadbench", "0", "1", "0", "1000"},
                                             bench_device_failing("cufftExecZ2Z", 1500)));
  EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, transform_failure_text), 1) << r.err;
  // The line of the first thousand transforms, none counting the failed one.
  EXPECT_EQ(count_of(r.out, "Iteration "), 1) << r.out;
  EXPECT_NE(r.out.find(" Iteration 1000\n"), std::string::npos) << r.out;
}

// Runs the endless loop until it has printed `lines` lines, then stops it.
std::vector<std::smatch> endless_lines(const std::string& mode, int interval, int lines,
                                       bool timing, std::string* all, std::string* err = nullptr,
                                       const std::string& device = "planner=estimate") {
  temp_dir d;
  running_program rp = start_program(bench_run(d, {"-threadbench", "0", "1", "0", mode}, device));
  // The character after the number makes sure the whole number was read: with interval 2 and 3
  // lines it waits for "Iteration 6,", which 60 would not satisfy.
  const bool seen =
      wait_for_output(rp, "Iteration " + std::to_string(interval * lines) + (timing ? "," : "\n"), 120);
  // The loop does not end by itself, so the program is stopped and collected before anything is
  // checked, even when the awaited line did not come.
  kill(rp.pid, stop_signal());
  const run_result r = finish_program(rp, 60);
  // ASSERT_ macros need a function returning void, so a miss is only recorded here and callers
  // check how many lines they got.
  EXPECT_TRUE(seen) << r.out << r.err;
  if (!testing_windows_build()) EXPECT_EQ(r.term_signal, SIGTERM);
  *all = r.out;
  if (err) *err = r.err;
  const std::string tail = timing ? ", Average iteration time =  \\d+\\.\\d{5}, Total time = \\d+\\.\\d\n"
                                  : "\n";
  // Group 1 is the time stamp, group 2 the iteration number that the tests read.
  const std::regex line("(\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d) Iteration (\\d+)" + tail);
  // If the output has no newline, rfind returns npos, npos + 1 wraps to 0 and the text becomes
  // empty.
  if (testing_windows_build()) {
    // Ended by Ctrl-C, Windows' runtime may cut the last line short, and
    // under wine writes out what it last buffered once more.
    all->erase(all->rfind('\n') + 1);
    long last = -1;
    for (std::sregex_iterator it(all->begin(), all->end(), line), end; it != end; ++it) {
      // Numbers must rise, so the first that does not marks the start of the repeated text: 2, 4,
      // 6, 4, 6 is cut before the second 4. The erase invalidates the iterator, hence the break
      // right after it.
      if (std::stol((*it)[2]) <= last) {
        all->erase((size_t)it->position(0));
        break;
      }
      last = std::stol((*it)[2]);
    }
  }
  // The matches hold iterators into *all, not copies. The caller must keep that string alive and
  // unchanged while using them, which is why the search runs on *all and not on the local r.out.
  std::vector<std::smatch> out;
  for (std::sregex_iterator it(all->begin(), all->end(), line), end; it != end; ++it)
    out.push_back(*it);
  return out;
}

TEST(BenchEndlessLoop, LinesComeAtTheInterval) {
  // The interval is the mode with its lowest bit cleared, and that bit turns the timing on: 1001
  // gives 1000 with timing, 3 gives 2 with timing.
  struct row {
    const char* mode;
    int interval;
    bool timing;
  } rows[] = {{"1000", 1000, false}, {"1001", 1000, true}, {"3", 2, true}};
  for (const row& r : rows) {
    std::string out;
    const auto got = endless_lines(r.mode, r.interval, 3, r.timing, &out);
    // More than three lines may arrive before the signal takes effect. Each one is checked against
    // the next multiple of the interval, so a skipped or doubled line shows.
    ASSERT_GE(got.size(), 3u) << r.mode << "\n" << out;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::stol(got[i][2]), (long)r.interval * (long)(i + 1)) << r.mode;
    // No other line counts FFTs.
    EXPECT_EQ((size_t)count_of(out, "Iteration "), got.size()) << r.mode << "\n" << out;
  }
}

TEST(BenchEndlessLoop, FailedSynchronisationIsReportedAndTheLoopGoesOn) {
  std::string out, err;
  // Only the first synchronisation fails. Unlike a failed transform, it must not end the loop, so
  // three lines still come and the error appears once.
  const auto got = endless_lines("3", 2, 3, true, &out, &err, "fail=cudaDeviceSynchronize:1");
  EXPECT_GE(got.size(), 3u) << out;
  EXPECT_EQ(count_of(err, "cudaDeviceSynchronize() Runtime API error"), 1) << err;
}

TEST(BenchMemoryTest, SizeZeroRunsThePreparationAndReportsNoErrors) {
  temp_dir d;
  const run_result r = run_program(bench_run(d, {"-memtest", "0", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::regex expected(
      "CUDA reports \\d+M of \\d+M GPU memory free\\.\n"
      "\nInitializing memory test using 0MB of memory on device 0\\.\\.\\.\n"
      "Beginning test\\.\n\n"
      "Test complete\\. Total errors: 0\\.\n$");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.out, m, expected)) << r.out;
}

// With stride 1 every use is tried: transforms 1 to 3 and launches 1 to 4, the last of each being
// the clean run.
TEST(BenchMemoryTest, FailedPreparationGivesNoVerdict) {
  // The patterns take three launches and two transforms; the fourth launch
  // and the third transform do not happen at size 0.
  sweep_failures({{"cufftExecZ2Z", 2, transform_failure_text}, {"launch", 3, launch_failure_text}},
                 1, {"-memtest", "0", "1"}, "",
                 [](const temp_dir&, const swept_call& c, const run_result& r, bool hit,
                    const std::string& row) {
                   EXPECT_EQ(r.exit_code, hit ? 255 : 0) << row;
                   EXPECT_EQ(count_of(r.err, c.says), hit ? 1 : 0) << row;
                   EXPECT_EQ(count_of(r.out, "Beginning test."), hit ? 0 : 1) << row;
                   // A run whose patterns failed must not print a total, since "Total errors: 0"
                   // would read as a pass.
                   EXPECT_EQ(count_of(r.out, "Total errors"), hit ? 0 : 1) << row;
                 });
}

TEST(BenchMemoryTest, HostMemoryShortageEndsWithAClearMessage) {
  SKIP_UNDER_WINE("a limit on virtual memory limits wine itself, which reserves much of the "
                  "address space at its start");
  temp_dir d;
  // The shell takes the first argument after its script as $0, so o.program is passed there before
  // /bin/sh replaces it. exec keeps the limit and makes the exit code the program's own. ulimit
  // counts KiB: 80000 is 81920000 bytes, less than the 131072000 requested.
  run_options o = bench_run(d, {});
  // Room for the program, not for the 125 MiB of patterns.
  o.args = {"-c", "ulimit -v 80000 && exec \"$0\" -memtest 0 1", o.program};
  o.program = "/bin/sh";
  const run_result r = run_program(o);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("Cannot allocate 131072000 bytes of host memory for the test patterns.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("Beginning test."), std::string::npos);
}

TEST(BenchRefusals, ArgumentsThatCannotBeServedEndWithExitCode2) {
  // 2097152K is 2^31, one more than a 32-bit int holds. With a first argument of 0, zero passes
  // select the endless loop, whose fourth argument sets the line interval; 0 and 1 both leave an
  // interval of 0.
  struct row {
    std::vector<std::string> args;
    const char* says;
    const char* fft_table = nullptr;  // a measured table ending at 8K
  } rows[] = {
      {{"-cufftbench", "0", "8", "1"}, "at least 1K"},
      {{"-cufftbench", "1", "2097152", "1"}, "below 2097152K"},
      {{"-threadbench", "1", "2097152", "1", "0"}, "below 2097152K"},
      {{"-threadbench", "1", "8", "0", "0"}, "passes must be at least 1"},
      {{"-threadbench", "70000", "70000", "1", "0"}, "no length of 70000K or more",
       "Device              Bench Test GPU\n\n  fft    max exp  ms/iter\n    8     169409   0.3368\n"},
      {{"-threadbench", "0", "4", "0", "0"}, "line interval"},
      {{"-threadbench", "0", "4", "0", "1"}, "line interval"},
      {{"-threadbench", "0", "0", "1", "0"}, "at least 1K"},
      {{"-threadbench", "0", "2097152", "1", "0"}, "below 2097152K"},
  };
  for (const row& r : rows) {
    temp_dir d;
    // The name must match the device name set by bench_run, or the program would not find the
    // table.
    const std::string table = d.file("Bench Test GPU fft.txt");
    if (r.fft_table) write_file(table, r.fft_table);
    const run_result res = run_program(bench_run(d, r.args));
    std::string cmd;
    for (const auto& a : r.args) cmd += a + " ";
    EXPECT_EQ(res.exit_code, 2) << cmd << res.out << res.err;
    EXPECT_NE(res.err.find(r.says), std::string::npos) << cmd << res.err;
    // Refused before any work: no table file, no benchmark header.
    EXPECT_EQ(res.out.find("bench, testing"), std::string::npos) << cmd;
    // The table must exist exactly when the test wrote it: a refused run neither creates one nor
    // moves an existing one away.
    EXPECT_EQ(file_exists(table), r.fft_table != nullptr) << cmd;
    EXPECT_FALSE(file_exists(d.file("Bench Test GPU threads.txt"))) << cmd;
  }
}

}  // namespace

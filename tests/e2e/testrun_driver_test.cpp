// Whole Lucas-Lehmer tests through the program: results against the GMP
// reference, stops and crashes with their resumption, damaged checkpoints,
// the round-off policy under a low error limit, and device failures
// injected through the host device override.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/portable.h"
#include "support/run_program.h"
#include "unit/testrun_driver_reference.h"

namespace {

// Inserted unescaped into the regular expressions below, where its dot matches any character; in
// the low error limit test it is compared as plain text.
const char PROGRAM_NAME[] = "Brannoxel v2.06beta";

// Runs the program to its end in dir. A non-empty device string is handed over in
// BRANNOXEL_HOST_DEVICE, which is how the failure tests choose the call that breaks; an empty one
// adds no variable.
run_result run_in(const temp_dir& dir, const std::vector<std::string>& args,
                  const std::string& device = "") {
  run_options opt = options_in(dir, args);
  if (!device.empty()) opt.env.push_back({"BRANNOXEL_HOST_DEVICE", device});
  return run_program(opt);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search goes on one character past the start of each hit, so overlapping hits count too: "aa"
// is found twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int k = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) k++;
  return k;
}

// Gives the lines without their ends. Text after the last newline is left out, so a results line
// whose end is missing lowers the count that the tests check.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Pads to 16 lower-case digits, the form used on the console, in the results file and in the names
// of saved copies: 2 becomes 0000000000000002.
std::string hex16(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// A Lucas-Lehmer test of M(p) takes p - 2 squaring steps, and the reference list is indexed by
// steps done, so for 19937 the last residue is entry 19935. Zero there means prime.
uint64_t final_residue(uint32_t p) { return reference_residues(p, p - 2)[p - 2]; }

// The results-file line of a finished test, offset left open; the console
// line likewise with its time.
std::string results_pattern(uint32_t p, int n_k, const std::string& aid_ending) {
  std::string head = "M\\( " + std::to_string(p) + " \\)";
  uint64_t res = final_residue(p);
  // A prime's line carries no residue; a composite's shows the 64-bit one. The callers compare
  // with a whole match, so aid_ending must supply what follows the program name: an id, a newline,
  // or nothing for a line already split off.
  std::string kind = res == 0 ? "P, " : "C, 0x" + hex16(res) + ", ";
  return head + kind + "offset = [0-9]+, n = " + std::to_string(n_k) + "K, " + PROGRAM_NAME +
         aid_ending;
}

// Unlike the results line, only the prime form has "n = " before the length here. The two newlines
// at the end belong to the pattern, and a later test takes one off.
std::string console_pattern(uint32_t p, int n_k) {
  std::string head = "M\\( " + std::to_string(p) + " \\)";
  uint64_t res = final_residue(p);
  std::string kind = res == 0 ? "P, n = " + std::to_string(n_k) + "K, "
                              : "C, 0x" + hex16(res) + ", " + std::to_string(n_k) + "K, ";
  return head + kind + PROGRAM_NAME + ", estimated total time = [0-9]+:[0-9][0-9]\n\n";
}

// Every progress line printed shows the reference residue of its iteration.
void expect_progress_residues(const std::string& out, uint32_t p) {
  // The groups are the iteration, the exponent and the residue. Being static, the expression is
  // compiled once for all calls.
  static const std::regex line(R"(Iteration (\d+) / (\d+), 0x([0-9a-f]{16}),)");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    // A failed assertion here leaves only this helper; the calling test carries on with its other
    // checks.
    ASSERT_EQ(std::stoul((*it)[2]), p);
    uint32_t j = std::stoul((*it)[1]);
    EXPECT_EQ((*it)[3].str(), hex16(reference_residues(p, p - 2)[j])) << "iteration " << j;
  }
}

// The progress lines and the one result line of a test that ran in dir.
void expect_single_result(const temp_dir& dir, const std::string& out, uint32_t p, int n_k) {
  expect_progress_residues(out, p);
  // The whole file has to match, so a second result, a leftover line or a missing newline fails
  // just as a wrong residue does.
  EXPECT_TRUE(std::regex_match(read_text_file(dir.file("results.txt")),
                               std::regex(results_pattern(p, n_k, "\n"))));
}

// Reads one header word of a checkpoint file. The residue comes first, in (p + 31) / 32 words, and
// the header follows it: for p = 44501 that is 1391 words, so header word 2 starts at byte 4 *
// 1393 = 5572.
uint32_t header_word(const std::string& path, uint32_t p, int word) {
  std::string bytes = read_file(path);
  size_t at = 4 * ((p + 31) / 32 + word);
  uint32_t v = 0;
  // A file too short to hold the word gives 0, which the callers' range checks then reject,
  // instead of a read past the end.
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
// This word holds the iteration to do next, one more than the number done: a checkpoint taken
// after 15000 iterations has 15001 here.
constexpr int NEXT_ITERATION = 2;

struct full_test {
  uint32_t p;
  int n_k;  // the FFT length chosen, in K
};

class DriverFullTest : public testing::TestWithParam<full_test> {};

TEST_P(DriverFullTest, ResultAgreesWithTheReference) {
  const full_test r = GetParam();
  temp_dir dir;
  // An earlier line in the file lets the test tell appending from overwriting.
  write_text_file(dir.file("results.txt"), "an earlier result\n");
  // Every exponent in the list is larger than its interval, so each run passes at least one
  // checkpoint and one report: 9689 has one, at 5000, and 86243 has four, from 20000 to 80000.
  const std::string interval = r.p > 30000 ? "20000" : "5000";
  run_result res = run_in(dir, {"-c", interval, "-x", interval, std::to_string(r.p)});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_TRUE(contains(res.out, "Starting M" + std::to_string(r.p) + " fft length = " +
                                    std::to_string(r.n_k) + "K\n"))
      << res.out;
  // The pattern is tied to the end of the output, so nothing may be printed after the result line.
  EXPECT_TRUE(std::regex_search(res.out, std::regex(console_pattern(r.p, r.n_k) + "$")))
      << res.out;
  expect_progress_residues(res.out, r.p);
  // Appended under its lock, which is gone again.
  std::vector<std::string> results = lines_of(read_text_file(dir.file("results.txt")));
  // Stops the test here on a wrong count, because the checks below index both lines.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "an earlier result");
  EXPECT_TRUE(std::regex_match(results[1], std::regex(results_pattern(r.p, r.n_k, ""))))
      << results[1];
  EXPECT_FALSE(file_exists(dir.file("results.txt.lck")));
  // A prime keeps its checkpoints, a composite's are removed.
  bool prime = final_residue(r.p) == 0;
  EXPECT_EQ(file_exists(dir.file("c" + std::to_string(r.p))), prime);
}

// Primes and composites are both covered, as the two end differently in the result line and in
// what happens to the checkpoints. The lengths step from 1K at 21701 to 2K at 23209 and 4K at
// 44497.
INSTANTIATE_TEST_SUITE_P(Exponents, DriverFullTest,
                         testing::Values(full_test{9689, 1}, full_test{11213, 1},
                                         full_test{19937, 1}, full_test{21701, 1},
                                         full_test{23209, 2}, full_test{44497, 4},
                                         full_test{86243, 4}, full_test{19949, 1},
                                         full_test{44501, 4}),
                         [](const testing::TestParamInfo<full_test>& info) {
                           // Names each case after its exponent, such as M9689. Test names must be
                           // unique and made of letters, digits and underscores.
                           return "M" + std::to_string(info.param.p);
                         });

TEST(DriverProgram, WorkFileAssignmentsWithIds) {
  temp_dir dir;
  write_file(dir.file("worktodo.txt"),
             "Test=0123456789ABCDEF0123456789ABCDEF,21713\nDoubleCheck=N/A,19949\n");
  run_result r = run_in(dir, {});
  // With no exponent on the command line the program works through the file until it is empty, and
  // that end is reported as exit code 2, not 0.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "No valid assignment found.\n\n")) << r.err;
  std::vector<std::string> results = lines_of(read_text_file(dir.file("results.txt")));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      results[0],
      std::regex(results_pattern(21713, 1, ", AID: 0123456789ABCDEF0123456789ABCDEF"))))
      << results[0];
  // The second assignment has N/A in place of an id, so its line must end right after the program
  // name.
  EXPECT_TRUE(std::regex_match(results[1], std::regex(results_pattern(19949, 1, ""))))
      << results[1];
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "");
  EXPECT_EQ(count_of(r.out, "You may experience a small delay"), 2);
}

// Every way Linux asks a console program to end; under wine only SIGINT
// reaches the program, as a console interrupt.
TEST(DriverProgram, StopSignalWritesACheckpointAndTheNextStartContinues) {
  const uint32_t p = 44501;
  struct stop_way {
    int sig;
    const char* name;
    const char* not_under_wine;
  } ways[] = {{SIGINT, "SIGINT", nullptr},
              {SIGTERM, "SIGTERM", "Windows sends no SIGTERM from outside, and a SIGTERM to "
                                   "wine ends its process outright"},
              {SIGHUP, "SIGHUP", "a SIGHUP to wine ends its process outright, no console "
                                 "event"}};
  std::string skipped;
  for (const stop_way& way : ways) {
    SCOPED_TRACE(way.name);
    if (way.not_under_wine && testing_windows_build()) {
      skipped += std::string("; ") + way.name + " not under wine: " + way.not_under_wine;
      continue;
    }
    // A new folder for each signal, so that no run finds the checkpoint left by the one before.
    temp_dir dir;
    running_program rp = start_program(options_in(dir, {"-x", "1000", std::to_string(p)}));
    // The signal is sent only once the test is known to be under way, so the checkpoint has real
    // progress to record.
    ASSERT_TRUE(wait_for_output(rp, "Iteration 5000 /", 120)) << rp.out;
    kill(rp.pid, way.sig);
    run_result stopped = finish_program(rp, 120);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    std::string caught =
        "\t" + std::string(way.name) + " caught, writing checkpoint. Estimated time spent so far: ";
    EXPECT_TRUE(std::regex_search(stopped.out,
                                  std::regex(caught + "[0-9]+:[0-9][0-9]\n\n$")))
        << stopped.out;
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    uint32_t next = header_word(dir.file("c44501"), p, NEXT_ITERATION);
    // Iteration 5000 was already reported, so the checkpoint must lie beyond it. That shows it was
    // written for the signal and is not some older state.
    EXPECT_GT(next, 5001u);
    // A value of p - 1 would mean that all p - 2 iterations were done. Staying below it leaves the
    // next start some work, so the resumption is really exercised.
    EXPECT_LT(next, p - 1);

    run_result resumed = run_in(dir, {"-x", "1000", std::to_string(p)});
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    // The resumed run has to name exactly the iteration read from the file, not merely some later
    // one.
    EXPECT_TRUE(contains(resumed.out, "\nContinuing M44501 @ iteration " + std::to_string(next) +
                                          " with fft length 4K, "))
        << resumed.out;
    EXPECT_FALSE(contains(resumed.out, "Starting M44501"));
    expect_single_result(dir, resumed.out, p, 4);
  }
  // Comes after the loop, so the signals that can be sent are tested before the case is marked as
  // skipped for the others.
  if (!skipped.empty()) GTEST_SKIP() << "SIGINT done" << skipped;
}

TEST(DriverProgram, KilledRunResumesFromItsLastCheckpointFile) {
  const uint32_t p = 44501;
  temp_dir dir;
  const std::vector<std::string> args = {"-c", "5000", "-x", "5000", std::to_string(p)};
  running_program rp = start_program(options_in(dir, args));
  // The checkpoint of an iteration is written before its progress line.
  ASSERT_TRUE(wait_for_output(rp, "Iteration 15000 /", 120)) << rp.out;
  // SIGKILL cannot be caught, so the program gets no chance to save anything: only files already
  // on disk count.
  kill(rp.pid, SIGKILL);
  run_result killed = finish_program(rp, 60);
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // Killed in the middle of a rotation only the backup may be there.
  const bool current_whole = read_file(dir.file("c44501")).size() == 4 * ((p + 31) / 32 + 10);
  uint32_t next = header_word(dir.file(current_whole ? "c44501" : "t44501"), p, NEXT_ITERATION);
  EXPECT_GE(next, 15001u);
  // Checkpoints fall on multiples of 5000 and name the iteration after, so 15001 or 20001 is right
  // and 15002 is not.
  EXPECT_EQ((next - 1) % 5000, 0u);

  run_result resumed = run_in(dir, args);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(contains(resumed.out, "\nContinuing M44501 @ iteration " + std::to_string(next) +
                                        " with fft length 4K, "))
      << resumed.out;
  // Only a whole current file rules out the message; after a kill during the exchange the program
  // may rightly complain and turn to the backup.
  if (current_whole) EXPECT_EQ(resumed.err.find("corrupt"), std::string::npos) << resumed.err;
  expect_single_result(dir, resumed.out, p, 4);
}

TEST(DriverProgram, DamagedCheckpointsFallBackToTheBackupOrTheStart) {
  const uint32_t p = 19937;
  const std::vector<std::string> args = {"-c", "5000", "-x", "1000", std::to_string(p)};
  // A prime keeps its last two checkpoints: iterations 15000 and 10000.
  temp_dir source;
  // One undisturbed run supplies a good pair of files, which each row below damages in its own
  // way.
  ASSERT_EQ(run_in(source, args).exit_code, 0);
  const std::string current = read_file(source.file("c19937"));
  const std::string backup = read_file(source.file("t19937"));
  ASSERT_EQ(header_word(source.file("c19937"), p, NEXT_ITERATION), 15001u);
  ASSERT_EQ(header_word(source.file("t19937"), p, NEXT_ITERATION), 10001u);

  // One byte less than a full file, so the size alone gives the damage away.
  auto truncated = [](std::string s) { return s.substr(0, s.size() - 1); };
  auto flipped = [](std::string s) {
    // For 19937 the file has 2536 bytes, the first 2496 of them residue, so byte 845 lies inside
    // the residue. The size stays right and only a check of the contents can notice the change.
    s[s.size() / 3] ^= 0x10;  // one residue bit
    return s;
  };
  const std::string corrupt_current =
      "\nThe checkpoint appears to be corrupt. Trying the backup file.\n";
  const std::string corrupt_backup = "\nThe backup appears to be corrupt. Restarting test.\n";
  // The pair of files put in place for one run, and whether the backup is good enough to go on
  // from.
  struct row {
    const char* what;
    std::string c, t;
    bool from_backup;
  };
  const row rows[] = {
      {"current truncated", truncated(current), backup, true},
      {"current with a changed byte", flipped(current), backup, true},
      {"both damaged", flipped(current), truncated(backup), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    write_file(dir.file("c19937"), r.c);
    write_file(dir.file("t19937"), r.t);
    run_result res = run_in(dir, args);
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_TRUE(contains(res.err, corrupt_current)) << res.err;
    // The second message must appear exactly when the backup is damaged too; with a good backup
    // its presence would be an error.
    EXPECT_EQ(contains(res.err, corrupt_backup), !r.from_backup) << res.err;
    if (r.from_backup)
      EXPECT_TRUE(contains(res.out, "\nContinuing M19937 @ iteration 10001 with fft length 1K"))
          << res.out;
    else
      EXPECT_TRUE(contains(res.out, "Starting M19937 fft length = 1K\n")) << res.out;
    // Whichever way the run recovered, it has to reach the same residues as an undisturbed one.
    expect_single_result(dir, res.out, p, 1);
  }
}

TEST(DriverProgram, LowErrorLimitRepeatsThenUsesTheLargerFftUntilTheNextReport) {
  // Errors on 1K for 21713 lie far above 1% of a limit, those on 2K far below.
  temp_dir dir;
  // With a report every 1000 iterations the last one comes at 21000, and the remaining 711 of the
  // 21711 iterations follow without another.
  run_result r = run_in(dir, {"-e", "1", "-x", "1000", "21713"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::regex first(
      "Round off error at iteration = [0-9]+, err = [0-9.e-]+ > 0.00875, fft = 1K.\n"
      "Restarting from last checkpoint to see if the error is repeatable.\n\n");
  std::regex second(
      "Round off error at iteration = [0-9]+, err = [0-9.e-]+ > 0.00875, fft = 1K.\n"
      "The error persists.\nTrying a larger fft until the next checkpoint.\n\n"
      "Using threads: [^\n]*\n\nContinuing M21713 @ iteration [0-9]+ with fft length 2K");
  EXPECT_TRUE(std::regex_search(r.out, first)) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, second)) << r.out;
  // At least one progress line must name 2K, which shows that the larger length really carried the
  // test up to a report.
  EXPECT_TRUE(contains(r.out, ", 2K, " + std::string(PROGRAM_NAME) + ", error = ")) << r.out;
  EXPECT_TRUE(contains(r.out, "Resettng fft.\n\n")) << r.out;
  // Back on 1K the next error counts as a first one again.
  EXPECT_GT(count_of(r.out, "Restarting from last checkpoint to see if the error is repeatable."),
            1);
  EXPECT_FALSE(contains(r.out, "give up"));
  EXPECT_FALSE(contains(r.out, "Something is wrong"));
  // The last report interval runs on the larger FFT to the end.
  expect_single_result(dir, r.out, 21713, 2);
}

TEST(DriverProgram, FailedReadBackResetsTheDeviceAndLosesNothing) {
  const uint32_t p = 21713;
  temp_dir dir;
  // Around the 40th copy the error word of an iteration is being read.
  run_result r = run_in(dir, {"-c", "1000", "-x", "1000", std::to_string(p)},
                        "fail=cudaMemcpy:40");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only one copy is made to fail, so exactly one reset is expected; a second would mean the
  // program did not recover from the first.
  EXPECT_EQ(count_of(r.out, "Resetting device and restarting from last checkpoint.\n\n"), 1)
      << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("Brannoxel\\([0-9]+\\) : cudaSafeCall\\(\\) "
                                                  "Runtime API error [0-9]+: ")))
      << r.err;
  // Checkpoints fall on multiples of 1000, so the next iteration ends in 001. The digit required
  // before it rules out a restart at iteration 1.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("Resetting device and restarting from last checkpoint.\n\n"
                        "(Using threads: [^\n]*\n)?\nContinuing M21713 @ iteration [0-9]+001 ")))
      << r.out;
  expect_single_result(dir, r.out, p, 1);
}

TEST(DriverProgram, DeviceThatKeepsFailingEndsTheTestAndKeepsTheCheckpoints) {
  const uint32_t p = 21713;
  struct keeps_failing {
    const char* device;
    int exit_code;
    // The resets expected before the program gives up: in the first row five failures are each
    // followed by a reset, and the sixth ends the run.
    int resets;
    const char* last_words;
  };
  // Failing transforms are noticed at each pass's first read-back, so the
  // resets run out; failing copies stop at the first set-up after a reset,
  // whose table uploads are checked.
  for (const keeps_failing& c :
       {keeps_failing{"fail=cufftExecZ2Z:7000+", 2, 5,
                      "The device failed 6 times in a row without a good read-back. "
                      "Quitting.\n\n"},
        keeps_failing{"fail=cudaMemcpy:40+", 255, 1, ""}}) {
    temp_dir dir;
    run_result r = run_in(dir, {"-c", "1000", "-x", "1000", std::to_string(p)}, c.device);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.device << r.err;
    EXPECT_EQ(count_of(r.out, "Resetting device and restarting from last checkpoint.\n\n"),
              c.resets)
        << r.out;
    EXPECT_TRUE(contains(r.out, c.last_words)) << r.out;
    // In this row the error from the device call must also be the last thing on the error output.
    if (c.exit_code == 255)
      EXPECT_TRUE(std::regex_search(
          r.err, std::regex("Brannoxel\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 719: "
                            "unspecified launch failure.\n$")))
          << r.err;
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    uint32_t next = header_word(dir.file("c21713"), p, NEXT_ITERATION);
    EXPECT_GE(next, 1001u);
    // Ties the file to the output: if the checkpoint says 1001, the line for iteration 1000 must
    // have been printed with the reference residue.
    EXPECT_TRUE(contains(r.out, "Iteration " + std::to_string(next - 1) + " / 21713, 0x" +
                                    hex16(reference_residues(p, p - 2)[next - 1])))
        << r.out;
    EXPECT_TRUE(file_exists(dir.file("t21713")));
  }
}

// A results file that can take no line is refused before any test runs,
// in both modes: no iteration is spent on a result with nowhere to go.
TEST(DriverProgram, ResultsFileThatCannotTakeALineIsRefusedBeforeAnyTest) {
  struct refused {
    const char* name;
    bool folder;  // made a folder in the test's folder
    const char* why;
  };
  std::vector<refused> cases = {{"missing/results.txt", false, "its folder does not exist"},
                                {"results.txt", true, "it is a folder"}};
  if (!testing_windows_build()) cases.push_back({"/dev/null", false, "it names a device, not a file"});
  for (const refused& c : cases) {
    // Both ways of naming the test are tried, as an assignment in the work file and as an exponent
    // on the command line.
    for (bool from_work_file : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (from_work_file ? ", work file" : ", exponent"));
      temp_dir dir;
      if (c.folder) ASSERT_TRUE(make_folder(dir.file(c.name)));
      write_file(dir.file("Brannoxel.ini"), std::string("ResultsFile=") + c.name + "\n");
      // Written in both modes, so the check at the end also shows that a run given an exponent
      // leaves the assignment alone.
      write_text_file(dir.file("worktodo.txt"), "Test=19949\n");
      std::vector<std::string> args = {"-c", "1000"};
      if (!from_work_file) args.push_back("19949");
      run_result r = run_in(dir, args);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(contains(r.err, std::string("Cannot write results to ") + c.name + ": " + c.why +
                                      ".\n\n"))
          << r.err;
      // Neither a starting nor a continuing line may name the exponent, so the refusal has to come
      // before the test is set up.
      EXPECT_FALSE(contains(r.out, "M19949")) << r.out;
      EXPECT_FALSE(file_exists(dir.file("c19949")));
      EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "Test=19949\n");
    }
  }
}

// The results file becomes unusable while the test runs: the result is
// shown, and the test is kept at its end, so the next run only writes the
// line. The assignment stays until then.
TEST(DriverProgram, ResultThatCannotBeWrittenIsShownAndKeptForTheNextRun) {
  const uint32_t p = 44497;  // a prime: its checkpoints stay after the result; a second or two
  temp_dir dir;
  write_text_file(dir.file("worktodo.txt"), "Test=" + std::to_string(p) + "\n");
  run_options opt = options_in(dir, {"-c", "5000", "-x", "5000"});
  running_program rp = start_program(opt);
  // By now the program has accepted the results file at its start. Making the folder any earlier
  // would end the run with the refusal tested above.
  ASSERT_TRUE(wait_for_output(rp, "Iteration 5000 / ", 300)) << rp.out << rp.err;
  // A folder under the file's name makes the later attempt to write the line fail.
  ASSERT_TRUE(make_folder(dir.file("results.txt")));
  run_result r = finish_program(rp);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  std::string shown = console_pattern(p, 4);
  shown.pop_back();  // the line ends, with nothing after it
  EXPECT_TRUE(std::regex_search(r.out, std::regex(shown + "$"))) << r.out;
  EXPECT_TRUE(contains(r.err, "Cannot write results to results.txt\n\n")) << r.err;
  EXPECT_EQ(ref_checkpoint_fault(p, read_file(dir.file("c" + std::to_string(p)))), "");
  // p - 1 as the next iteration means that all 44495 iterations are recorded as done, so nothing
  // has to be computed again.
  EXPECT_EQ(header_word(dir.file("c" + std::to_string(p)), p, NEXT_ITERATION), p - 1);
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "Test=" + std::to_string(p) + "\n");

  // The folder is empty, so std::remove can delete it, and the name is free for a real file again.
  ASSERT_EQ(std::remove(dir.file("results.txt").c_str()), 0);
  r = run_program(opt);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;  // the queue is empty then
  EXPECT_TRUE(contains(r.out, "Continuing M44497 @ iteration " + std::to_string(p - 1) + " "))
      << r.out;
  // No progress line may appear: the run goes from the stored end straight to the result.
  EXPECT_FALSE(contains(r.out, "Iteration ")) << r.out;
  EXPECT_TRUE(std::regex_match(read_text_file(dir.file("results.txt")),
                               std::regex(results_pattern(p, 4, "\n"))))
      << read_text_file(dir.file("results.txt"));
  // Only now, with the line written, is the assignment taken out of the work file.
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "");
  EXPECT_EQ(ref_checkpoint_fault(p, read_file(dir.file("c" + std::to_string(p)))), "");
}

// A checkpoint (right CRC) whose residue collapsed to 0 after the last
// report, or that holds 2 with every iteration done: the end is an illegal
// residue, not a result; the assignment and the checkpoint stay.
TEST(DriverProgram, ResidueOfTwoAtTheEndIsIllegalNotAResult) {
  const uint32_t p = 7507;
  const size_t w = ref_residue_words(p);
  struct collapsed {
    const char* what;
    uint64_t done;
    std::vector<uint32_t> residue;  // unshifted
  };
  std::vector<uint32_t> two(w, 0);
  // The lowest word comes first, so this is the number 2.
  two[0] = 2;
  // Each step squares and subtracts 2, so 0 becomes -2, then 2, and stays 2. In the first case
  // that happens in the 505 iterations after 7000, with no report in between, and the second
  // starts with 2 and no iteration left. Both must be caught at the end of the test.
  const collapsed cases[] = {
      {"0 after the last report", 7000, std::vector<uint32_t>(w, 0)},
      {"2 with every iteration done", p - 2, two},
  };
  for (const collapsed& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const uint32_t offset = 1234;
    std::vector<uint32_t> img = ref_checkpoint_image(p, c.done, offset, 1024);
    // The file keeps the residue rotated by its offset, so the plain value must be rotated the
    // same way before it replaces the one in the image.
    std::vector<uint32_t> stored = ref_rotate_words(p, c.residue, offset);
    std::copy(stored.begin(), stored.end(), img.begin());
    // Sealing comes last so that the CRC covers the replaced residue; sealed earlier, the file
    // would be turned down as corrupt and the end never reached.
    const std::string checkpoint = ref_seal_checkpoint(img, p);
    write_file(dir.file("c7507"), checkpoint);
    write_file(dir.file("worktodo.txt"), "Test=7507\n");
    run_result r = run_in(dir, {"-c", "1000", "-x", "1000"});
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nContinuing M7507 @ iteration " + std::to_string(c.done + 1)))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nIllegal residue: 0x0000000000000002. See "
                          "https://brannoxel.example/forum for help.\n\n$")))
        << r.out;
    EXPECT_FALSE(contains(r.out, "M( 7507 )")) << r.out;
    EXPECT_FALSE(file_exists(dir.file("results.txt")));
    EXPECT_EQ(read_file(dir.file("worktodo.txt")), "Test=7507\n");
    // Compared byte for byte: the run must not rewrite the checkpoint it started from.
    EXPECT_EQ(read_file(dir.file("c7507")), checkpoint);
  }
}

TEST(DriverProgram, NumberedCopiesCarryTheIterationAndItsResidue) {
  const uint32_t p = 19949;
  temp_dir dir;
  run_result r = run_in(dir, {"-c", "5000", "-x", "5000", "-s", "saves", std::to_string(p)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(file_exists(dir.file("saves/.empty.txt")));
  // The multiples of 5000 below the 19947 iterations of this test, each of which must have left a
  // copy.
  for (uint32_t j : {5000u, 10000u, 15000u}) {
    // The name holds the exponent, the iteration and the residue at that iteration, so finding the
    // file under the reference's value already checks the residue.
    std::string copy = dir.file("saves/s19949." + std::to_string(j) + "." +
                                hex16(reference_residues(p, j)[j]) + ".cls");
    ASSERT_TRUE(file_exists(copy)) << copy;
    EXPECT_EQ(header_word(copy, p, NEXT_ITERATION), j + 1);
  }
  // The composite's own checkpoints go; its copies stay.
  EXPECT_FALSE(file_exists(dir.file("c19949")));
  expect_single_result(dir, r.out, p, 1);
}

TEST(DriverProgram, ReportTemplateGetsTheDriversValues) {
  temp_dir dir;
  write_file(dir.file("Brannoxel.ini"),
             "OutputString=%i|%r|%f\nOutputHeader=iteration|residue|fft\nOutputHInterval=3\n");
  run_result r = run_in(dir, {"-x", "2000", "19949"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string expected = "iteration|residue|fft\n";
  // Reports come at 2000, 4000 and so on up to 18000, nine lines in all, as the test ends after
  // 19947 iterations.
  for (uint32_t j = 2000, line = 1; j < 19947; j += 2000, line++) {
    if (line > 1 && line % 2 == 1) expected += "iteration|residue|fft\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%9u|0x%s|    1K\n", j,
                  hex16(reference_residues(19949, j)[j]).c_str());
    expected += buf;
  }
  // Checked as one unbroken block from the start line to the result, so a missing, extra or
  // misplaced header fails.
  EXPECT_TRUE(contains(r.out, "Starting M19949 fft length = 1K\n" + expected + "M( 19949 )C"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "Iteration 2000 /"));
}

}  // namespace

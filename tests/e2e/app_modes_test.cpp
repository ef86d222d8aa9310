// Mode choice, the single exponent and the work-file loop, end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/ll_reference.h"
#include "support/mounts.h"
#include "support/run_program.h"

namespace {

// Runs the real program in a temporary directory, drives it through command-line arguments,
// worktodo.txt and Brannoxel.ini, and judges it from outside by exit code, printed text and the
// files left behind. run_in serves the runs that end by themselves; the stop tests start the
// program, wait for its start line, send SIGINT and then collect the result. Expected residues
// come from the reference code, so a wrong computation fails as surely as a wrong message. Exit
// code 0 goes with a finished or stopped exponent, 2 with a refusal or a work-file loop that
// cannot go on.
const char FFT_1000_WARNING[] =
    "Warning: FFT length 1000 is invalid, it must be a multiple of 1024. See Brannoxel.ini for "
    "more details about good lengths.\n";

// Assigning env replaces the whole list that options_in returned, so a variable set there would be
// lost here.
run_options one_thread_options(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options opt = options_in(dir, args);
  // Small lengths gain nothing from many threads, and on a loaded machine
  // their barriers cost more than the work.
  opt.env = {{"OMP_NUM_THREADS", "1"}};
  return opt;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args) {
  return run_program(one_thread_options(dir, args));
}

// The Lucas-Lehmer test of M(p) takes p - 2 squarings, so 7507 needs the residue after 7505. It is
// padded to 16 hex digits. The longest text is 37 characters, with a ten-digit p, and fits the
// buffer.
std::string composite_line_start(uint32_t p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "M( %u )C, 0x%016" PRIx64 ",", p, ref_ll_res64(p, p - 2));
  return buf;
}

// Text after the last newline is dropped: "a\nb" gives just "a". A result line written without its
// newline therefore fails the size checks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AppModes, NonPrimeExponentIsReplacedByTheNextPrime) {
  temp_dir dir;
  run_result r = run_in(dir, {"7500"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Warning: exponent is not prime!\nUsing 7507 instead.\n")) << r.err;
  EXPECT_TRUE(contains(r.out, "Starting M7507 fft length = 1K\n")) << r.out;
  std::vector<std::string> results = lines_of(read_text_file(dir.file("results.txt")));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rfind(composite_line_start(7507), 0), 0u) << results[0];
  EXPECT_FALSE(contains(results[0], "AID")) << results[0];
}

TEST(AppModes, StoppedSingleExponentEndsWithZero) {
  temp_dir dir;
  running_program rp = start_program(one_thread_options(dir, {"86244"}));
  // The signal must wait for the start line, or it could hit the program during start-up instead
  // of inside the test.
  ASSERT_TRUE(wait_for_output(rp, "Starting M86249", 120)) << rp.out;
  kill(rp.pid, SIGINT);
  run_result r = finish_program(rp, 120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Warning: exponent is not prime!\nUsing 86249 instead.\n")) << r.err;
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
}

TEST(AppModes, RefusedExponentOrFftRequest) {
  temp_dir dir;
  write_file(dir.file("worktodo.txt"), "Test=7507\n");
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {{"7499"}, "Warning: exponents < 7500 are not supported!\n"},
      {{"-f", "1000", "86243"}, FFT_1000_WARNING},
      {{"-f", "1000"}, FFT_1000_WARNING},  // the work-file loop refuses it before any test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    run_result r = run_in(dir, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_FALSE(contains(r.out, "Starting M")) << r.out;
  }
  write_file(dir.file("Brannoxel.ini"), "FFTLength=1000\n");
  run_result r = run_in(dir, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, FFT_1000_WARNING)) << r.err;
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "Test=7507\n");
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
}

TEST(AppModes, SmallFftRequestIsAnIndex) {
  temp_dir dir;
  run_result r = run_in(dir, {"-f", "12", "7507"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "is too large for exponent 7507, decreasing to 1K")) << r.out;
  std::vector<std::string> results = lines_of(read_text_file(dir.file("results.txt")));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].rfind(composite_line_start(7507), 0), 0u) << results[0];
}

TEST(AppModes, MissingWorkFile) {
  temp_dir dir;
  // -memtest with 0 passes and a bare word that is no positive exponent
  // both fall through to the work-file loop.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-memtest", "10", "0"}, {"-5"}}) {
    run_result r = run_in(dir, args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(contains(r.err, "Can't open workfile worktodo.txt\n\n")) << r.err;
  }
  // A bare word that is not a number names the work file, as the message shows.
  run_result named = run_in(dir, {"queue.txt"});
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_TRUE(contains(named.err, "Can't open workfile queue.txt\n\n")) << named.err;
}

TEST(AppModes, WorkFileLoopTestsAndRemovesEveryAssignment) {
  temp_dir dir;
  write_file(dir.file("worktodo.txt"),
             "# queue\n\nTest=ABCDEF0123,7507,4096K\nbad line\nDoubleCheck=7517\n");
  run_result r = run_in(dir, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "No valid assignment found.\n\n")) << r.err;
  // The first line's FFT length does not carry over to the second test.
  EXPECT_TRUE(contains(r.out, "The fft length 4096K is too large for exponent 7507")) << r.out;
  EXPECT_FALSE(contains(r.out, "too large for exponent 7517")) << r.out;
  std::vector<std::string> results = lines_of(read_text_file(dir.file("results.txt")));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].rfind(composite_line_start(7507), 0), 0u) << results[0];
  EXPECT_TRUE(contains(results[0], ", AID: ABCDEF0123")) << results[0];
  EXPECT_EQ(results[1].rfind(composite_line_start(7517), 0), 0u) << results[1];
  EXPECT_FALSE(contains(results[1], "AID")) << results[1];
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "# queue\n\n");
}

// A work file that is read but cannot be replaced when its test is done
// (a file mounted over it, which no check before the test sees): the
// program ends with 2 before the next test, the work file stays whole and
// the rewritten one is removed.
TEST(AppModes, FinishedAssignmentThatCannotBeRemovedEndsWithTwo) {
  temp_dir dir, source;
  const std::string queue = "Test=7507\nTest=7517\n";
  write_text_file(dir.file("worktodo.txt"), queue);
  write_text_file(source.file("worktodo.txt"), queue);
  file_bind_mount over(source.file("worktodo.txt"), dir.file("worktodo.txt"));
  if (!over.mounted) GTEST_SKIP() << over.why_not;
  run_result r = run_in(dir, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(contains(r.err, "Cannot remove old workfile\n\n") ||
              contains(r.err, "Cannot move tmp workfile to regular workfile\n\n"))
      << r.err;
  EXPECT_EQ(lines_of(read_text_file(dir.file("results.txt"))).size(), 1u);
  EXPECT_FALSE(contains(r.out, "M7517")) << r.out;
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), queue);
  EXPECT_EQ(files_named_from("__worktodo__", dir.path()), std::vector<std::string>{});
}

// Two processes in one folder, each with a work file of its own, finish
// tests and rewrite their files over and over at about the same time:
// each file loses exactly its own finished lines, and nothing is left.
TEST(AppModes, TwoProcessesInOneFolderRewriteOnlyTheirOwnWorkFiles) {
  temp_dir dir;
  constexpr int kEach = 30;
  std::vector<uint32_t> exponents[2];
  for (uint32_t p = 7507; exponents[1].size() < kEach; p += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= p; d += 2) prime = prime && p % d != 0;
    if (prime) exponents[exponents[0].size() > exponents[1].size()].push_back(p);
  }
  // Long notes below the queue make each rewrite take a while.
  std::string notes;
  for (int i = 0; i < 20000; ++i) notes += "# note " + std::to_string(i) + "\n";
  running_program runs[2];
  for (int k = 0; k < 2; ++k) {
    std::string text = "# queue " + std::to_string(k) + "\n";
    for (uint32_t p : exponents[k]) text += "Test=" + std::to_string(p) + "\n";
    write_text_file(dir.file("work" + std::to_string(k) + ".txt"), text + notes);
  }
  for (int k = 0; k < 2; ++k)
    runs[k] = start_program(one_thread_options(dir, {"work" + std::to_string(k) + ".txt"}));
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE("work" + std::to_string(k) + ".txt");
    run_result r = finish_program(runs[k], 600);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "No valid assignment found.\n\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "workfile")) << r.err;
    const std::string left = read_text_file(dir.file("work" + std::to_string(k) + ".txt"));
    // Too long for a readable difference: its head and size tell.
    EXPECT_TRUE(left == "# queue " + std::to_string(k) + "\n" + notes)
        << left.size() << " bytes: " << left.substr(0, 200);
    for (uint32_t p : exponents[k])
      EXPECT_TRUE(contains(r.out, "Starting M" + std::to_string(p) + " ")) << p;
    for (uint32_t p : exponents[1 - k])
      EXPECT_FALSE(contains(r.out, "Starting M" + std::to_string(p) + " ")) << p;
  }
  std::multiset<std::string> results, expected;
  for (const std::string& line : lines_of(read_text_file(dir.file("results.txt"))))
    results.insert(line.substr(0, line.find(',', line.find(',') + 1) + 1));
  for (const auto& some : exponents)
    for (uint32_t p : some) expected.insert(composite_line_start(p));
  EXPECT_EQ(results, expected);
  EXPECT_EQ(files_named_from("__worktodo__", dir.path()), std::vector<std::string>{});
}

TEST(AppModes, StopDuringWorkFileTestKeepsTheAssignment) {
  temp_dir dir;
  write_file(dir.file("worktodo.txt"), "Test=86243\nTest=7507\n");
  running_program rp = start_program(one_thread_options(dir, {}));
  ASSERT_TRUE(wait_for_output(rp, "Starting M86243", 120)) << rp.out;
  kill(rp.pid, SIGINT);
  run_result r = finish_program(rp, 120);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "Test=86243\nTest=7507\n");
  EXPECT_TRUE(file_exists(dir.file("c86243")));
  EXPECT_FALSE(contains(r.out, "M7507")) << r.out;
}

}  // namespace

// Files passing between the Linux and the Windows build: a checkpoint one
// wrote resumes in the other to the reference residue, and the results,
// work and table files one wrote are read right by the other, in both
// directions. Runs where the Windows build is the program under test.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "bench_e2e_run.h"
#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/run_program.h"

namespace {

struct build {
  const char* name;
  bool windows;
};
const build LINUX{"Linux build", false};
const build WINDOWS{"Windows build", true};

struct direction {
  build writer, reader;
};
const direction DIRECTIONS[] = {{LINUX, WINDOWS}, {WINDOWS, LINUX}};

#define SKIP_WITHOUT_WINDOWS_BUILD()                                                      \
  if (!testing_windows_build())                                                           \
  GTEST_SKIP() << "needs the Windows build: BRANNOXEL_TEST_PROGRAM names its .exe and " \
                  "BRANNOXEL_TEST_EMULATOR the emulator (scripts/test.sh sets both)"

run_options on(const build& b, run_options opt) {
  if (!b.windows) {
    opt.program = native_program();
    opt.emulator = "";
  }
  return opt;
}

// A text file's lines as its writer ended them: CR-LF for the Windows build.
std::vector<std::string> lines_written_by(const build& b, const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    bool crlf = !line.empty() && line.back() == '\r';
    EXPECT_EQ(crlf, b.windows) << b.name << " wrote the line \"" << line << "\"";
    if (crlf) line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(start, text.size()) << "an unended last line: " << text;
  return lines;
}

uint32_t next_iteration(const std::string& bytes, uint32_t p) {
  uint32_t v = 0;
  size_t at = 4 * (ref_residue_words(p) + REF_CK_NEXT_ITERATION);
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(CrossBuild, CheckpointOfOneBuildResumesInTheOther) {
  SKIP_WITHOUT_WINDOWS_BUILD();
  constexpr uint32_t p = 44501;  // composite, 4K
  const std::vector<std::string> args = {"-c", "2000", "-x", "1000", std::to_string(p)};
  for (const direction& d : DIRECTIONS) {
    SCOPED_TRACE(std::string(d.writer.name) + " to the " + d.reader.name);
    temp_dir dir;
    running_program rp = start_program(on(d.writer, options_in(dir, args)));
    ASSERT_TRUE(wait_for_output(rp, "Iteration 5000 /", 120)) << rp.out << rp.err;
    kill(rp.pid, SIGINT);
    run_result stopped = finish_program(rp, 120);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    const std::string current = read_file(dir.file("c" + std::to_string(p)));
    EXPECT_EQ(ref_checkpoint_fault(p, current), "") << "written by the " << d.writer.name;
    EXPECT_EQ(ref_checkpoint_fault(p, read_file(dir.file("t" + std::to_string(p)))), "");
    const uint32_t next = next_iteration(current, p);
    ASSERT_GT(next, 5001u);

    run_result resumed = run_program(on(d.reader, options_in(dir, args)));
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_NE(resumed.out.find("\nContinuing M" + std::to_string(p) + " @ iteration " +
                               std::to_string(next) + " with fft length 4K, "),
              std::string::npos)
        << resumed.out;
    EXPECT_EQ(resumed.err.find("corrupt"), std::string::npos) << resumed.err;
    std::vector<std::string> results =
        lines_written_by(d.reader, read_file(dir.file("results.txt")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rfind(ref_composite_line_start(p), 0), 0u) << results[0];
  }
}

// One build stops in the second assignment of a work file, after its first
// result and the work file's rewrite; the other resumes that test from the
// checkpoint, appends to the same results file and empties the work file.
TEST(CrossBuild, WorkAndResultsFilesOfOneBuildGoOnInTheOther) {
  SKIP_WITHOUT_WINDOWS_BUILD();
  const uint32_t exponents[] = {7507, 44501, 7517};
  const std::vector<std::string> args = {"-c", "2000", "-x", "1000"};
  for (const direction& d : DIRECTIONS) {
    SCOPED_TRACE(std::string(d.writer.name) + " to the " + d.reader.name);
    temp_dir dir;
    // The work file in the writer's own line ends, with a comment line kept.
    std::string work = "# queue\n";
    for (uint32_t p : exponents) work += "Test=" + std::to_string(p) + "\n";
    if (d.writer.windows) work = text_for_program(work);
    write_file(dir.file("worktodo.txt"), work);
    running_program rp = start_program(on(d.writer, options_in(dir, args)));
    ASSERT_TRUE(wait_for_output(rp, "Iteration 3000 / 44501", 120)) << rp.out << rp.err;
    kill(rp.pid, SIGINT);
    run_result stopped = finish_program(rp, 120);
    ASSERT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    EXPECT_EQ(lines_written_by(d.writer, read_file(dir.file("worktodo.txt"))),
              (std::vector<std::string>{"# queue", "Test=44501", "Test=7517"}));

    run_result rest = run_program(on(d.reader, options_in(dir, args)));
    EXPECT_EQ(rest.exit_code, 2) << rest.out << rest.err;  // the work file is done
    EXPECT_NE(rest.err.find("No valid assignment found."), std::string::npos) << rest.err;
    EXPECT_NE(rest.out.find("\nContinuing M44501 @ iteration "), std::string::npos) << rest.out;
    // Both builds keep each line's end as it was.
    EXPECT_EQ(lines_written_by(d.writer, read_file(dir.file("worktodo.txt"))),
              (std::vector<std::string>{"# queue"}));
    const std::string results = read_file(dir.file("results.txt"));
    const size_t first_end = results.find('\n') + 1;
    std::vector<std::string> lines = lines_written_by(d.writer, results.substr(0, first_end));
    for (const std::string& line : lines_written_by(d.reader, results.substr(first_end)))
      lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << results;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(lines[i].rfind(ref_composite_line_start(exponents[i]), 0), 0u) << lines[i];
  }
}

// The FFT table one build measured gives the other its 6K length; the
// thread table one build measured gives the other its block sizes.
TEST(CrossBuild, TableFilesOfOneBuildAreReadByTheOther) {
  SKIP_WITHOUT_WINDOWS_BUILD();
  const std::string fft_file = std::string(bench_device_name) + " fft.txt";
  const std::string threads_file = std::string(bench_device_name) + " threads.txt";
  const long p = exponent_for_6k();
  for (const direction& d : DIRECTIONS) {
    SCOPED_TRACE(std::string(d.writer.name) + " to the " + d.reader.name);
    temp_dir dir;
    run_result bench = run_program(on(d.writer, bench_run(dir, {"-cufftbench", "3", "6", "1"})));
    ASSERT_EQ(bench.exit_code, 0) << bench.out << bench.err;
    std::vector<std::string> table = lines_written_by(d.writer, read_file(dir.file(fft_file)));
    ASSERT_GT(table.size(), 6u);
    EXPECT_EQ(table.back().find("    6 "), 0u) << table.back();

    running_program rp = start_program(on(d.reader, bench_run(dir, {std::to_string(p)})));
    const bool started = wait_for_output(rp, "fft length = ", 120);
    kill(rp.pid, SIGKILL);
    run_result r = finish_program(rp, 60);
    ASSERT_TRUE(started) << r.out << r.err;
    EXPECT_NE(r.out.find("Starting M" + std::to_string(p) + " fft length = 6K\n"),
              std::string::npos)
        << r.out;

    // A measured line that no default has, appended in the writer's way.
    bench = run_program(on(d.writer, bench_run(dir, {"-threadbench", "4", "4", "1", "8"})));
    ASSERT_EQ(bench.exit_code, 0) << bench.out << bench.err;
    std::string threads = read_file(dir.file(threads_file));
    ASSERT_EQ(lines_written_by(d.writer, threads).size(), 1u);
    write_file(dir.file(threads_file),
               threads + (d.writer.windows ? "    4   64   32    1.00000\r\n"
                                           : "    4   64   32    1.00000\n"));
    r = run_program(on(d.reader, bench_run(dir, {"-threadbench", "0", "4", "1", "0"})));
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(threads_in_use(r.out), "64 32") << r.out;
  }
}

}  // namespace

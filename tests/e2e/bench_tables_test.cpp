// The FFT-length and thread benchmarks end to end: the per-device table files
// they write, and what a later run takes from them.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_e2e_run.h"
#include "support/run_program.h"

namespace {

// Runs the benchmarks in temporary directories and reads back the two table files named after the
// device, checking their form as well as their content. parse_fft_table and thread_lines turn
// table text into rows and report malformed lines on the way; they serve for files and for tables
// shown on the console alike. Later runs in the same directory then show what the program takes
// from the tables: an FFT length for a test, or square and splice sizes for the breakdown. Faults
// are provoked through the device string or through device names too long for a lockable file
// name.
const char* const device_name = bench_device_name;
const std::string fft_file = std::string(device_name) + " fft.txt";
const std::string threads_file = std::string(device_name) + " threads.txt";

// Blank lines stay as empty strings, which the header check relies on, and a last line without a
// newline is kept. A final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Files of the directory named "<prefix>DDHHMMSS.txt".
std::vector<std::string> stamped_files(const temp_dir& d, const std::string& prefix) {
  std::vector<std::string> out;
  // Spaces and dots are wrapped in brackets so that they match literally: "Bench Test GPU fft"
  // becomes "Bench[ ]Test[ ]GPU[ ]fft". Other special characters are not handled, so a prefix must
  // not contain them. The eight digits keep the live table "Bench Test GPU fft.txt" out of the
  // result.
  const std::regex name(std::regex_replace(prefix, std::regex("[ .]"), "[$&]") + "\\d{8}\\.txt");
  for (const auto& e : std::filesystem::directory_iterator(d.path())) {
    const std::string f = e.path().filename().string();
    if (std::regex_match(f, name)) out.push_back(f);
  }
  return out;
}

// GMP returns 2 for a proven prime, 1 for a probable one and 0 for a composite; both nonzero
// answers count as prime here.
bool is_prime(long v) {
  mpz_t z;
  mpz_init_set_si(z, v);
  const bool p = mpz_probab_prime_p(z, 30) > 0;
  mpz_clear(z);
  return p;
}

// One measured row: FFT length in K (1024 points), the largest exponent listed for it, and
// milliseconds per iteration.
struct table_line {
  int k;
  long max_exp;
  double ms;
};

// The six header lines, then the length lines, each checked for its form.
std::vector<table_line> parse_fft_table(const std::string& text, const std::string& name) {
  const auto l = lines_of(text);
  EXPECT_GE(l.size(), 6u) << text;
  // The fatal ASSERT macros need a function returning void, so a short text is reported by the
  // EXPECT above and then left here, before l[0] to l[5] are read.
  if (l.size() < 6) return {};
  EXPECT_EQ(l[0], "Device              " + name);
  EXPECT_EQ(l[1], "Compatibility       7.5");
  EXPECT_EQ(l[2], "clockRate (MHz)     2000");
  EXPECT_EQ(l[3], "memClockRate (MHz)  1600");
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[5], "  fft    max exp  ms/iter");
  std::vector<table_line> out;
  const std::regex row(" *(\\d+) +(\\d+) +(\\d+\\.\\d{4})");
  for (size_t i = 6; i < l.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l[i], m, row)) << l[i];
    // A line of the wrong form has already been reported; skipping it keeps the number conversions
    // away from empty matches.
    if (m.empty()) continue;
    // The pattern accepts any number of spaces, so the width is checked apart: 25 characters, as
    // in "    8     169409   0.3368" with columns of 5, 10 and 8.
    EXPECT_EQ(l[i].size(), 5u + 1 + 10 + 1 + 8) << l[i];
    out.push_back({std::stoi(m[1]), std::stol(m[2]), std::stod(m[3])});
  }
  return out;
}

TEST(BenchFftTable, ShortRangeWritesAscendingLengthsAndMovesTheOldFile) {
  temp_dir d;
  write_file(d.file(fft_file), "an older table\n");
  const run_result r = run_program(bench_run(d, {"-cufftbench", "1", "8", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("CUDA bench, testing reasonable fft sizes 1K to 8K, doing 1 passes.\n"),
            std::string::npos);
  for (int k = 1; k <= 8; ++k)
    EXPECT_EQ(count_of(r.out, "fft size = " + std::to_string(k) + "K, ave time = "), 1) << k;

  const auto rows = parse_fft_table(read_text_file(d.file(fft_file)), device_name);
  ASSERT_FALSE(rows.empty());
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].k, rows[i].k);
  // The longest length and the protected powers of two are always there.
  std::vector<int> ks;
  for (const auto& t : rows) ks.push_back(t.k);
  for (int k : {1, 2, 4, 8}) EXPECT_NE(std::find(ks.begin(), ks.end(), k), ks.end()) << k;
  for (const auto& t : rows) {
    EXPECT_TRUE(is_prime(t.max_exp)) << t.max_exp;
    EXPECT_GT(t.ms, 0.0);
  }

  const auto backups = stamped_files(d, std::string(device_name) + " fft");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(d.file(backups[0])), "an older table\n");
  EXPECT_NE(r.out.find("Old " + fft_file + " moved to " + backups[0] + ".\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Optimal fft lengths saved in " + fft_file + ".\n"), std::string::npos);
  EXPECT_NE(r.out.find("Please consider submitting a benchmark at "), std::string::npos);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
}

TEST(BenchFftTable, OnlySevenSmoothLengthsAreMeasuredAndOddBoundsWarn) {
  temp_dir d;
  const run_result r = run_program(bench_run(d, {"-cufftbench", "11", "13", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "fft size = "), 1) << r.out;
  EXPECT_NE(r.out.find("fft size = 12K, ave time = "), std::string::npos);
  EXPECT_NE(r.out.find("\nWARNING, the bounds were not both powers of two, results at either end "
                       "may not be accurate.\n\n"),
            std::string::npos);
  const auto rows = parse_fft_table(read_text_file(d.file(fft_file)), device_name);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].k, 12);
  // Without an old file the move is still announced.
  EXPECT_NE(r.out.find("Old " + fft_file + " moved to "), std::string::npos);
}

TEST(BenchFftTable, EndBelowStartWritesTheHeaderAlone) {
  temp_dir d;
  write_file(d.file(fft_file), "old\n");
  const run_result r = run_program(bench_run(d, {"-cufftbench", "8", "4", "1"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "fft size = "), 0);
  EXPECT_TRUE(parse_fft_table(read_text_file(d.file(fft_file)), device_name).empty());
  EXPECT_EQ(lines_of(read_text_file(d.file(fft_file))).size(), 6u);
  EXPECT_EQ(stamped_files(d, std::string(device_name) + " fft").size(), 1u);
}

TEST(BenchFftTable, UnopenableFileShowsTheTableOnTheConsole) {
  // A name whose table file name is too long to lock, while its backup name
  // still fits the file system.
  temp_dir d;
  // The table name has 239 + 8 = 247 characters. The backup name has 239 + 4 + 8 + 4 = 255, the
  // longest name common file systems allow, so the move works while the longer lock name does not.
  const std::string name(239, 'g');
  const std::string file = name + " fft.txt";
  write_file(d.file(file), "old\n");
  const run_result r = run_program(bench_run(d, {"-cufftbench", "2", "4", "1"}, "name=" + name));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The old table was moved before the open failed, so its content survives under the backup name
  // alone.
  EXPECT_FALSE(file_exists(d.file(file)));
  const auto backups = stamped_files(d, name + " fft");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(d.file(backups[0])), "old\n");

  const size_t at = r.out.find("Cannot open " + file + ".\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  // All text after the message goes through the parser, so the full table with its header must
  // follow, and any other line after it would fail the row check.
  const std::string shown = r.out.substr(at + ("Cannot open " + file + ".\n").size());
  const auto rows = parse_fft_table(shown, name);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().k, 4);
  // The console form uses its own fit: for 4K the bound lies near 93700.
  const double console_bound = std::exp(0.9782989529 * std::log(4.0)) * 22379.9259682859 / 1.01;
  EXPECT_LE(rows.back().max_exp, console_bound);
  EXPECT_TRUE(is_prime(rows.back().max_exp));
  for (const char* closing : {"Old ", "Optimal fft lengths", "Please consider"})
    EXPECT_EQ(r.out.find(closing), std::string::npos) << closing;
}

TEST(BenchFftTable, FailedWaitRetriesTheLengthThenGivesUp) {
  temp_dir d;
  // The second wait fails once: 1K is measured again from its first sample.
  run_result r = run_program(bench_run(
      d, {"-cufftbench", "1", "2", "2"},
      std::string("name=") + device_name + ",fail=cudaEventSynchronize:2"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "cudaSafeCall() Runtime API error"), 1) << r.err;
  EXPECT_EQ(count_of(r.out, "fft size = 1K, "), 1);
  EXPECT_EQ(count_of(r.out, "fft size = 2K, "), 1);
  EXPECT_EQ(parse_fft_table(read_text_file(d.file(fft_file)), device_name).size(), 2u);

  // Every wait fails: a bounded number of attempts, then a clear stop that
  // leaves the existing table alone.
  write_file(d.file(fft_file), "kept\n");
  r = run_program(bench_run(d, {"-cufftbench", "1", "2", "1"},
                            std::string("name=") + device_name + ",fail=cudaEventSynchronize:1+"));
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_EQ(count_of(r.err, "cudaSafeCall() Runtime API error"), 4) << r.err;
  EXPECT_NE(r.err.find("fft size 1K failed 4 times"), std::string::npos) << r.err;
  EXPECT_EQ(read_text_file(d.file(fft_file)), "kept\n");
}

TEST(BenchFftTable, FailedLaunchOrTransformMeasuresTheLengthAgain) {
  // Two lengths of one sample each: 100 iterations, two transforms and three
  // launches each. A failure anywhere is told and its length measured again.
  const std::vector<swept_call> calls = {{"cufftExecZ2Z", 200, transform_failure_text},
                                         {"launch", 300, launch_failure_text}};
  const auto measured_again = [](const temp_dir& d, const swept_call& c, const run_result& r,
                                 bool hit, const std::string& row) {
    ASSERT_EQ(r.exit_code, 0) << row;
    EXPECT_EQ(count_of(r.err, c.says), hit ? 1 : 0) << row;
    EXPECT_EQ(count_of(r.out, "fft size = 1K, "), 1) << row;
    EXPECT_EQ(count_of(r.out, "fft size = 2K, "), 1) << row;
    EXPECT_EQ(parse_fft_table(read_text_file(d.file(fft_file)), device_name).size(), 2u) << row;
  };
  sweep_failures(calls, 23, {"-cufftbench", "1", "2", "1"}, "", measured_again);
  // A 128-thread device refuses every square launch, which only skips that
  // kernel; the refusal after a failed launch must not hide it.
  sweep_failures({{"launch", 200, launch_failure_text}}, 23, {"-cufftbench", "1", "2", "1"},
                 ",threads=128", measured_again);
  for (const swept_call& c : calls) {
    // Every use from the third on fails: no attempt succeeds, the table stays.
    temp_dir d;
    write_file(d.file(fft_file), "kept\n");
    const run_result r = run_program(
        bench_run(d, {"-cufftbench", "1", "32", "2"}, bench_device_failing(c.name, 3) + "+"));
    EXPECT_EQ(r.exit_code, 2) << c.name << r.out << r.err;
    EXPECT_EQ(count_of(r.err, c.says), 4) << c.name << r.err;
    EXPECT_NE(r.err.find("fft size 1K failed 4 times"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.out, "fft size = "), 0) << r.out;
    EXPECT_EQ(read_text_file(d.file(fft_file)), "kept\n");
    EXPECT_TRUE(stamped_files(d, std::string(device_name) + " fft").empty());
  }
}

TEST(BenchFftTable, NextTestBuildsItsTableFromTheFile) {
  temp_dir d;
  // 6K is no built-in length: only the measured table offers it.
  const run_result bench = run_program(bench_run(d, {"-cufftbench", "3", "6", "1"}));
  ASSERT_EQ(bench.exit_code, 0) << bench.out << bench.err;
  const auto rows = parse_fft_table(read_text_file(d.file(fft_file)), device_name);
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.back().k, 6);

  const long p = exponent_for_6k();
  running_program rp = start_program(bench_run(d, {std::to_string(p)}));
  const bool started = wait_for_output(rp, "fft length = ", 120);
  kill(rp.pid, SIGKILL);
  const run_result r = finish_program(rp, 60);
  ASSERT_TRUE(started) << r.out << r.err;
  EXPECT_NE(r.out.find("Starting M" + std::to_string(p) + " fft length = 6K\n"), std::string::npos)
      << r.out;
}

// Lines of the thread table file: length, square, splice, time.
std::vector<std::vector<std::string>> thread_lines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  // This file has no header, so every line must be a row. The columns stay strings, which lets
  // them be compared directly with the sizes printed on the console.
  const std::regex row(" *(\\d+) +(\\d+) +(\\d+) +(\\d+\\.\\d{5})");
  for (const auto& l : lines_of(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, row)) << l;
    // Columns of 5, 4, 4 and 10 with single spaces between them make 26 characters, as in "    4
    // 64   32    1.00000".
    EXPECT_EQ(l.size(), 5u + 1 + 4 + 1 + 4 + 1 + 10) << l;
    if (!m.empty()) out.push_back({m[1], m[2], m[3], m[4]});
  }
  return out;
}

std::string using_threads(const temp_dir& d) {
  const run_result r = run_program(bench_run(d, {"-threadbench", "0", "4", "1", "0"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return threads_in_use(r.out);
}

TEST(BenchThreadTable, RunsAppendAndTheNewestLineForALengthWins) {
  temp_dir d;
  run_result r = run_program(bench_run(d, {"-threadbench", "4", "4", "1", "8"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Thread bench, testing various thread sizes for fft 4K, doing 1 passes.\n"),
            std::string::npos);
  // Quiet: the summary line only, no blank line after it.
  EXPECT_EQ(count_of(r.out, "ave time"), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex("fft = 4K, min time = +\\d+\\.\\d{4} ms, square: +(\\d+), splice: +(\\d+)\n")))
      << r.out;
  EXPECT_EQ(r.out.find("\n\n", m.position(0)), std::string::npos);
  auto rows = thread_lines(read_text_file(d.file(threads_file)));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "4");
  EXPECT_EQ(rows[0][1], m[1].str());
  EXPECT_EQ(rows[0][2], m[2].str());
  EXPECT_EQ(using_threads(d), rows[0][1] + " " + rows[0][2]);

  r = run_program(bench_run(d, {"-threadbench", "4", "4", "1", "8"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  rows = thread_lines(read_text_file(d.file(threads_file)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(using_threads(d), rows[1][1] + " " + rows[1][2]);

  // A later line for the length replaces what came before it.
  write_text_file(d.file(threads_file),
                  read_text_file(d.file(threads_file)) + "    4   64   32    1.00000\n");
  EXPECT_EQ(using_threads(d), "64 32");
}

// The (square, splice) pairs of the per-pair lines, in order.
std::vector<std::pair<int, int>> timed_pairs(const std::string& out, int k) {
  std::vector<std::pair<int, int>> got;
  // "ave time" keeps the summary out, which says "min time". The text "fft = " directly before the
  // number keeps 4K from matching inside 64K.
  const std::regex line("fft = " + std::to_string(k) +
                        "K, ave time = +\\d+\\.\\d{4} ms, square: +(\\d+), splice: +(\\d+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    got.push_back({std::stoi((*it)[1]), std::stoi((*it)[2])});
  return got;
}

TEST(BenchThreadTable, SweepsFollowTheModeAndTheDeviceLimit) {
  temp_dir d;
  // Mode 6 on a 1024-thread device: square 64..512, then splice 32..1024.
  run_result r = run_program(bench_run(d, {"-threadbench", "8", "8", "1", "6"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto pairs = timed_pairs(r.out, 8);
  ASSERT_EQ(pairs.size(), 10u) << r.out;
  // The sweep has two phases. The first varies the square size, 64, 128, 256 and 512, with splice
  // held at 128.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairs[i], std::make_pair(64 << i, 128));
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(pairs[4 + i].second, 32 << i);
    // The second phase keeps one square size for all six splice sizes. Which one depends on the
    // timings, so the test asks only that it stays the same.
    EXPECT_EQ(pairs[4 + i].first, pairs[4].first);
  }
  // Not quiet: a blank line after the summary.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("fft = 8K, min time = [^\n]*\n\n"))) << r.out;

  // Odd multiples of 1024 skip the square widths whose 4w does not divide them.
  r = run_program(bench_run(d, {"-threadbench", "3", "3", "1", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  pairs = timed_pairs(r.out, 3);
  // 3K is 3072 points. Square 256 passes, as 4 * 256 = 1024 divides 3072, but 512 does not, as
  // 2048 leaves a remainder. That leaves 32 to 256 for square, while splice still takes its six
  // sizes from 32 to 1024.
  ASSERT_EQ(pairs.size(), 4u + 6u) << r.out;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pairs[i].first, 32 << i);

  // A device allowing 16384 threads tries every width of the list.
  r = run_program(bench_run(d, {"-threadbench", "64", "64", "1", "0"},
                            std::string("name=") + device_name + ",threads=16384"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  pairs = timed_pairs(r.out, 64);
  // Ten sizes per phase, from 32 up to 32 << 9 = 16384. At 64K, or 65536 points, even the largest
  // square size passes, since 4 * 16384 is exactly 65536.
  ASSERT_EQ(pairs.size(), 20u) << r.out;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pairs[i].first, 32 << i);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pairs[10 + i].second, 32 << i);
}

TEST(BenchThreadTable, TableWalkAndEmptyRanges) {
  temp_dir d;
  run_result r = run_program(bench_run(d, {"-threadbench", "1", "8", "1", "9"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Thread bench, testing various thread sizes for ffts 1K to 8K, doing 1 passes.\n"),
            std::string::npos);
  auto rows = thread_lines(read_text_file(d.file(threads_file)));
  std::vector<std::string> ks;
  for (const auto& row : rows) ks.push_back(row[0]);
  EXPECT_EQ(ks, (std::vector<std::string>{"1", "2", "4", "8"}));

  // The first length lies beyond the end: nothing is timed, the file is
  // created empty.
  temp_dir e;
  r = run_program(bench_run(e, {"-threadbench", "8", "4", "1", "0"}));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(count_of(r.out, "fft = "), 0);
  EXPECT_TRUE(file_exists(e.file(threads_file)));
  EXPECT_EQ(read_text_file(e.file(threads_file)), "");
}

TEST(BenchThreadTable, FailedLaunchOrTransformEndsTheRunAndAppendsNothing) {
  // 1K on a 128-thread device: square 32, 64 and 128, then splice the same;
  // six pairs of one sample of 50 iterations.
  sweep_failures({{"cufftExecZ2Z", 600, transform_failure_text}, {"launch", 900, launch_failure_text}},
                 37, {"-threadbench", "1", "1", "1", "8"}, ",threads=128",
                 [](const temp_dir& d, const swept_call& c, const run_result& r, bool hit,
                    const std::string& row) {
                   if (!hit) {
                     ASSERT_EQ(r.exit_code, 0) << row;
                     EXPECT_EQ(count_of(r.err, "error"), 0) << row;
                     EXPECT_EQ(thread_lines(read_text_file(d.file(threads_file))).size(), 1u) << row;
                     return;
                   }
                   EXPECT_EQ(r.exit_code, 255) << row;
                   EXPECT_EQ(count_of(r.err, c.says), 1) << row;
                   EXPECT_EQ(count_of(r.out, "min time"), 0) << row;
                   EXPECT_FALSE(file_exists(d.file(threads_file))) << row;
                 });
}

TEST(BenchThreadTable, UnopenableFileKeepsTheResultsOnTheConsole) {
  // "<name> threads.txt" is one character too long to be locked.
  temp_dir d;
  // 235 + 12 characters give 247 for the table name, the same length that fails in the FFT test
  // above.
  const std::string name(235, 't');
  const run_result r =
      run_program(bench_run(d, {"-threadbench", "4", "4", "1", "8"}, "name=" + name + ",planner=estimate"));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string says = "Cannot open " + name + " threads.txt; the results were not saved:\n";
  const size_t at = r.out.find(says);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Everything after the message must parse as thread rows, so the console shows the lines in the
  // form the file would have held, with nothing after them.
  const auto rows = thread_lines(r.out.substr(at + says.size()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "4");
  EXPECT_FALSE(file_exists(d.file(name + " threads.txt")));
}

}  // namespace

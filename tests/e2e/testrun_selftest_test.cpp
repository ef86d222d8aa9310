// The residue self-test run by the built program.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// Runs the built program with -r and checks the text it prints for each row of its residue
// self-test. The tables hold exponents with the residues they must give, and row_pattern turns one
// row into the regex that row_passed searches for in the captured output. Most tests go through
// first_rows, which stops the program as soon as the row after the wanted ones starts, so a few
// rows can be checked without waiting for a whole set. The last test lets the short set run to its
// own end, and so can check the exit code and the files left behind as well.
struct known_row {
  int p;
  const char* residue;
};

// The short set and the first rows of the long set, as the program must know them.
const known_row kShortSet[] = {
    {86243, "23992ccd735a03d9"},    {132049, "4c52a92b54635f9e"},
    {216091, "30247786758b8792"},   {756839, "5d2cbe7cb24a109a"},
    {859433, "3c4ad525c2d0aed0"},   {1257787, "3f45bf9bea7213ea"},
    {1398269, "a4a6d2f0e34629db"},  {2976221, "2a7111b7f70fea2f"},
    {3021377, "6387a70a85d46baf"},  {6972593, "88f1d2640adb89e1"},
    {13466917, "9fdc1f4092b15d69"}, {20996011, "5fc58920a821da11"},
    {24036583, "cbdef38a0bdc4f00"}, {25964951, "62eb3ff0a5f6237c"},
    {30402457, "0b8600ef47e69d27"}, {32582657, "02751b7fcec76bb1"},
    {37156667, "67ad7646a1fad514"}, {42643801, "8f90d78d5007bba7"},
    {43112609, "e86891ebf6cd70c4"}, {57885161, "76c27556683cd84d"},
};
// The third row serves only as a stop marker for first_rows: its start line shows that the two
// before it are done, and its residue is not compared.
const known_row kLongSetStart[] = {
    {22133, "b3ed67a5d4be2a9f"}, {43633, "a3f3e669e061bfbe"}, {85933, "474e01b06d9698f8"}};

// The lines one row prints when its residue is right, in order.
std::string row_pattern(const known_row& row) {
  // The lazy group skips whole lines between the start line and the result, such as round-off
  // reports. The verdict has no such gap: it must follow the iteration line directly, so another
  // row's verdict cannot stand in for this one.
  std::string p = std::to_string(row.p);
  return "Starting self test M" + p + " fft length = [0-9]+K\n(?:[^\n]*\n)*?" +
         "Iteration 10000 / " + p + ", 0x" + row.residue +
         ", [0-9]+K, [^,\n]+, error = [0-9]\\.[0-9]{5}, real: [0-9]+:[0-9]{2}, "
         "[0-9]+\\.[0-9]{4} ms/iter\n"
         "This residue is correct\\.\n\n";
}

bool row_passed(const std::string& out, const known_row& row) {
  return std::regex_search(out, std::regex(row_pattern(row)));
}

// Starts the program, lets it finish `rows_wanted` rows, then stops it.
run_result first_rows(const temp_dir& dir, const std::vector<std::string>& args,
                      const known_row& next_row, const std::string& device = "") {
  // next_row is the row after the last wanted one. Its start line is printed once the earlier rows
  // have their verdicts, so waiting for it guarantees their output is complete. The program is
  // then killed with SIGKILL, which makes the exit status meaningless to callers. The wait is
  // checked only after the output is collected, so that a failure can show it.
  run_options opt;
  opt.dir = dir.path();
  opt.args = args;
  opt.stdin_devnull = true;
  if (!device.empty()) opt.env = {{"BRANNOXEL_HOST_DEVICE", device}};
  running_program rp = start_program(opt);
  bool reached = wait_for_output(rp, "Starting self test M" + std::to_string(next_row.p), 600);
  kill(rp.pid, SIGKILL);
  run_result r = finish_program(rp, 60);
  EXPECT_TRUE(reached) << r.out << r.err;
  return r;
}

TEST(SelfTestProgram, SelectorPicksTheShortOrTheLongSet) {
  struct set_case {
    std::vector<std::string> args;
    known_row first, second;
  };
  // 86243 is itself an exponent of the short set, yet as an argument it must select the long set,
  // just as 1 does.
  const set_case cases[] = {
      {{"-r"}, kShortSet[0], kShortSet[1]},
      {{"-r", "0"}, kShortSet[0], kShortSet[1]},
      {{"-r", "1"}, kLongSetStart[0], kLongSetStart[1]},
      {{"-r", "86243"}, kLongSetStart[0], kLongSetStart[1]},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    run_result r = first_rows(dir, c.args, c.second);
    std::string starting = "Starting self test M" + std::to_string(c.first.p) + " ";
    // The first start line of any row must be the expected row's. The space ending `starting`
    // keeps a longer exponent with the same leading digits from matching. If neither is found the
    // positions are equal too, and row_passed below catches that.
    EXPECT_EQ(r.out.find("Starting self test M"), r.out.find(starting)) << r.out;
    EXPECT_TRUE(row_passed(r.out, c.first)) << r.out;
  }
}

TEST(SelfTestProgram, CarefulRoundOffTestRunsBeforeTheRowsIterations) {
  temp_dir dir;
  write_file(dir.file("Brannoxel.ini"), "RoundoffTest=1\n");
  run_result r = first_rows(dir, {"-r"}, kShortSet[1]);
  EXPECT_TRUE(row_passed(r.out, kShortSet[0])) << r.out;
  // Nine reports, for 100 to 900, come before the closing one at 1000. No gap is allowed in this
  // pattern, so the row's own iteration line must follow the careful test directly.
  std::regex careful(
      "Starting self test M86243 fft length = [0-9]+K\n"
      "Running careful round off test for 1000 iterations\\.\n"
      "If average error > 0\\.25, or maximum error > 0\\.35,\n"
      "the test will restart with a longer FFT\\.\n"
      "(?:Iteration  [0-9]+00, average error = [0-9.]+, max error = [0-9.]+\n){9}"
      "Iteration 1000, average error = [0-9.]+ <= 0\\.25 \\(max error = [0-9.]+\\), "
      "continuing test\\.\n"
      "Iteration 10000 / 86243, 0x23992ccd735a03d9,");
  EXPECT_TRUE(std::regex_search(r.out, careful)) << r.out;
}

// A launch that fails in a row's first iteration (the carry between blocks,
// whose loss this row happens to survive) makes the row bad even when its
// residue comes out right; the device is reset and the next row passes.
TEST(SelfTestProgram, DeviceFailureCountsTheRowAsBad) {
  for (const char* ini : {"", "RoundoffTest=1\n"}) {
    temp_dir dir;
    write_file(dir.file("Brannoxel.ini"), ini);
    // Stopping at the third row covers both the row that fails and the one that must pass after
    // it.
    run_result r = first_rows(dir, {"-r", "1"}, kLongSetStart[2], "fail=launch:4");
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("Starting self test M22133 fft length = 1K\n(?:[^\n]*\n)*?"
                          "The device failed during the self test of M22133\\. Counting it as a "
                          "bad selftest\\.\n\n(?:Using threads: [^\n]*\n)?"
                          "Starting self test M43633 ")))
        << ini << r.out;
    const size_t second = r.out.find("Starting self test M43633 ");
    ASSERT_NE(second, std::string::npos) << r.out;
    // Only the output before the second row is searched, because that row prints the same verdict
    // when it passes.
    EXPECT_EQ(r.out.substr(0, second).find("This residue is correct."), std::string::npos)
        << r.out;
    EXPECT_TRUE(row_passed(r.out, kLongSetStart[1])) << ini << r.out;
    EXPECT_NE(r.err.find("cudaSafeCall() Runtime API error 719: unspecified launch failure."),
              std::string::npos)
        << r.err;
  }
}

// The whole short set: every row must match. Also shows that the self-test
// neither reads nor writes checkpoint or result files.
TEST(SelfTestProgram, ShortSetResiduesAreAllCorrect) {
  temp_dir dir;
  // The name carries the exponent of the first short row, so a self-test that used checkpoints
  // would meet this file at once. Its content must be unchanged at the end.
  write_file(dir.file("c86243"), "not a checkpoint");
  run_options opt;
  opt.dir = dir.path();
  opt.args = {"-r"};
  opt.stdin_devnull = true;
  opt.timeout_s = 4200;
  run_result r = run_program(opt);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
  size_t correct = 0;
  // Stepping one past each match keeps find from returning the same position forever.
  for (size_t at = 0; (at = r.out.find("This residue is correct.\n\n", at)) != std::string::npos;
       ++at)
    ++correct;
  // The count rules out extra verdicts, and the loop after it ties a verdict to each exponent and
  // residue.
  EXPECT_EQ(correct, std::size(kShortSet)) << r.out;
  for (const auto& row : kShortSet) EXPECT_TRUE(row_passed(r.out, row)) << "M" << row.p;
  EXPECT_EQ(r.out.find("does not match"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("bad selftest"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("corrupt"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir.file("c86243")), "not a checkpoint");
  EXPECT_FALSE(file_exists(dir.file("t86243")));
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
}

}  // namespace

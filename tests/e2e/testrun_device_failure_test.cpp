// Sweeps of injected device failures over a whole small test: whichever use
// of a device call fails, the run ends with the reference residue or with a
// loud stop and a non-zero exit code, never with a wrong residue passed off
// as a result.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "unit/testrun_driver_reference.h"

namespace {

// The smallest exponent the program tests: a whole run takes a fraction of
// a second, so a sweep can afford a run per failing use.
const uint32_t P = 7507;

enum outcome { RIGHT, RECOVERED, STOPPED, SILENT };

struct sweep_run {
  long long nth;
  outcome how;
  std::string detail;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string hex16(uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

// One run of P with the nth use of `call` failing.
sweep_run run_failing(const std::string& call, long long nth, bool careful) {
  temp_dir dir;
  if (careful) write_file(dir.file("Brannoxel.ini"), "RoundoffTest=1\n");
  run_options opt;
  // Reports and checkpoints every 1000 iterations: digit read-backs and
  // checkpoint writes fall inside the sweep too.
  opt.args = {"-c", "1000", "-x", "1000", std::to_string(P)};
  opt.dir = dir.path();
  opt.stdin_devnull = true;
  opt.timeout_s = 120;
  opt.env = {{"BRANNOXEL_HOST_DEVICE", "fail=" + call + ":" + std::to_string(nth)},
             {"OMP_NUM_THREADS", "1"}};
  run_result r = run_program(opt);

  const std::string results =
      file_exists(dir.file("results.txt")) ? read_text_file(dir.file("results.txt")) : "";
  const std::string expected =
      "M( " + std::to_string(P) + " )C, 0x" + hex16(reference_residues(P, P - 2)[P - 2]) + ",";
  sweep_run s{nth, SILENT, ""};
  s.detail = call + ":" + std::to_string(nth) + (careful ? " (careful test)" : "") +
             ": exit " + std::to_string(r.exit_code) + ", signal " +
             std::to_string(r.term_signal) + ", results [" + results + "]\n" + r.out + r.err;
  if (r.term_signal != 0) return s;
  if (r.exit_code == 0) {
    // Exactly one line, the reference residue's.
    if (results.rfind(expected, 0) == 0 && results.find('\n') == results.size() - 1)
      s.how = contains(r.out, "Resetting device and restarting from last checkpoint.") ? RECOVERED
                                                                                         : RIGHT;
    return s;
  }
  // A stop leaves no result line and says why.
  if (results.empty() &&
      (contains(r.err, "Runtime API error") || contains(r.err, "CUFFT error") ||
       contains(r.out, "Quitting.") || contains(r.out, "I give up.") ||
       contains(r.out, "Illegal residue: ")))
    s.how = STOPPED;
  return s;
}

struct sweep_case {
  const char* call;
  // The uses one run makes: each must be noticed.
  long long in_run;
  std::vector<long long> nths;
  std::vector<long long> careful_nths;  // with the careful round-off test on
};

// n evenly spread values in [lo, hi].
std::vector<long long> spread(long long lo, long long hi, int n) {
  std::vector<long long> v;
  for (int i = 0; i < n; ++i) v.push_back(lo + (hi - lo) * i / (n - 1));
  return v;
}

std::vector<long long> range(long long lo, long long hi) {
  std::vector<long long> v;
  for (long long k = lo; k <= hi; ++k) v.push_back(k);
  return v;
}

std::vector<long long> join(std::vector<long long> a, const std::vector<long long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void run_sweep(const sweep_case& c) {
  int counts[4] = {0, 0, 0, 0};
  int tried = 0;
  auto one = [&](long long nth, bool careful) {
    sweep_run s = run_failing(c.call, nth, careful);
    ++tried;
    ++counts[s.how];
    EXPECT_NE(s.how, SILENT) << s.detail;
    if (nth <= c.in_run)
      EXPECT_NE(s.how, RIGHT) << "failure passed unnoticed: " << s.detail;
    else  // beyond the uses of a run: nothing fails
      EXPECT_EQ(s.how, RIGHT) << s.detail;
  };
  for (long long nth : c.nths) one(nth, false);
  for (long long nth : c.careful_nths) one(nth, true);
  std::printf("%s: %d runs, %d right, %d recovered by a device reset, %d stopped, %d silent\n",
              c.call, tried, counts[RIGHT], counts[RECOVERED], counts[STOPPED], counts[SILENT]);
}

// One launch at set-up (the weighting of the start value), then three in
// every iteration (square and the two carry steps).
const long long LAUNCHES = 1 + 3LL * (P - 2);
// Two transforms in every iteration.
const long long TRANSFORMS = 2LL * (P - 2);

TEST(DeviceFailureSweep, FailedKernelLaunchIsNeverSilent) {
  // The set-up, the first iterations, the whole run spread, the last
  // iteration, and the first iterations of the careful round-off test.
  sweep_case c{"launch", LAUNCHES,
               join(join(range(1, 8), spread(9, LAUNCHES - 4, 80)), range(LAUNCHES - 3, LAUNCHES)),
               {2, 3, 4, 300, 1501, 2999}};
  run_sweep(c);
}

TEST(DeviceFailureSweep, FailedTransformIsNeverSilent) {
  sweep_case c{"cufftExecZ2Z", TRANSFORMS,
               join(join(range(1, 4), spread(5, TRANSFORMS - 3, 64)),
                    range(TRANSFORMS - 2, TRANSFORMS)),
               {1, 2, 999, 1998}};
  run_sweep(c);
}

TEST(DeviceFailureSweep, FailedCopyIsNeverSilent) {
  // Every copy of a run: the table and start-value uploads at set-up, the
  // error word every 100 iterations, the digits at every report and at the
  // end. Two more uses than a run makes show the sweep reaches its end.
  const long long copies = 5 + (P - 2) / 100 + 1 + (P - 2) / 1000 + 2;
  sweep_case c{"cudaMemcpy", copies, range(1, copies + 2), {}};
  run_sweep(c);
}

TEST(DeviceFailureSweep, FailedConstantUploadIsNeverSilent) {
  sweep_case c{"cudaMemcpyToSymbol", 2, range(1, 3), {}};
  run_sweep(c);
}

}  // namespace

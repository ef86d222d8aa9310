// The results file's lock through the program: a lock left by an owner that
// is gone is taken over, a live owner is waited for, and a stop during that
// wait keeps the finished test for the next run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include "support/ll_reference.h"
#include "support/lock_owners.h"
#include "support/run_program.h"
#include "unit/testrun_driver_reference.h"

namespace {

constexpr uint32_t P = 19949;  // composite, a few seconds on the host backend

run_options options_in(const temp_dir& dir) {
  run_options opt = ::options_in(dir, {"-c", "1000", "-x", "1000"});
  opt.timeout_s = 60;  // a wait that never ends fails the test
  return opt;
}

// The results file holds exactly the reference result line of P.
void expect_reference_result(const temp_dir& dir) {
  char residue[20];
  std::snprintf(residue, sizeof residue, "%016" PRIx64, reference_residues(P, P - 2)[P - 2]);
  std::string line = "M\\( " + std::to_string(P) + " \\)C, 0x" + residue +
                     ", offset = [0-9]+, n = [0-9]+K, Brannoxel v2\\.06beta\n";
  EXPECT_TRUE(std::regex_match(read_text_file(dir.file("results.txt")), std::regex(line)))
      << read_text_file(dir.file("results.txt"));
}

uint32_t next_iteration(const temp_dir& dir) {
  std::string bytes = read_file(dir.file("c" + std::to_string(P)));
  size_t at = 4 * ((P + 31) / 32 + 2);
  uint32_t v = 0;
  if (bytes.size() >= at + 4) std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(AppLockProgram, LockOfAnOwnerThatIsGoneIsRemovedAndTheResultWritten) {
  const std::string other_case = host_name_in_other_case();
  ASSERT_NE(other_case, "") << this_host_name();
  // A killed holder's id, given to another process since.
  pid_t reused = start_sleeping_process();
  ASSERT_GE(reused, 0);
  struct stale_case {
    std::string what, content;
    int age_s;
  };
  const stale_case cases[] = {
      {"dead process of this host", lock_owner_line(ended_process_id()), 0},
      {"dead process of this host in other letters",
       lock_owner_line(ended_process_id(), other_case), 0},
      {"live process of this host, eleven minutes old", lock_owner_line(owner_id(reused)), 660},
      {"empty lock two minutes old", "", 120},
      {"torn owner line two minutes old", "12", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_file(dir.file("worktodo.txt"), "Test=" + std::to_string(P) + "\n");
    std::string lock = dir.file("results.txt.lck");
    write_file(lock, c.content);
    ASSERT_TRUE(age_file(lock, c.age_s));

    run_result r = run_program(options_in(dir));
    EXPECT_EQ(r.exit_code, 2) << r.err;  // the work file is done
    EXPECT_NE(r.err.find("No valid assignment found."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Removed stale lock file results.txt.lck.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is locked, waiting"), std::string::npos) << r.err;
    expect_reference_result(dir);
    EXPECT_FALSE(file_exists(lock));
    EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "");
  }
  end_process(reused);
}

TEST(AppLockProgram, StopWhileALiveOwnerHoldsTheLockKeepsTheEndForTheNextRun) {
  temp_dir dir;
  const std::string work = "Test=" + std::to_string(P) + "\n";
  write_file(dir.file("worktodo.txt"), work);
  pid_t owner = start_sleeping_process();
  ASSERT_GE(owner, 0);
  std::string lock = dir.file("results.txt.lck");
  const std::string owner_line = lock_owner_line(owner_id(owner));
  write_file(lock, owner_line);

  running_program rp = start_program(options_in(dir));
  bool waiting = wait_for_error_output(rp, "results.txt is locked, waiting ...\n", 120);
  auto t0 = std::chrono::steady_clock::now();
  kill(rp.pid, stop_signal());
  run_result stopped = finish_program(rp, 60);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  end_process(owner);
  ASSERT_TRUE(waiting) << stopped.err;

  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.term_signal, 0);
  EXPECT_LT(seconds, 5.0) << "a stop during the wait is seen within a second";
  EXPECT_TRUE(std::regex_search(
      stopped.out, std::regex(std::string("\t") + stop_signal_name() +
                              " caught, writing checkpoint\\. Estimated time spent so "
                              "far: [0-9]+:[0-9][0-9]\n\n$")))
      << stopped.out;
  EXPECT_EQ(stopped.err.find("Cannot write results"), std::string::npos) << stopped.err;
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
  EXPECT_EQ(read_file(lock), owner_line);  // not ours to remove while it lived
  EXPECT_EQ(next_iteration(dir), P - 1);          // every iteration done
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), work);

  // The owner is gone now: the next run takes the lock over, runs no
  // iteration and writes the result of the finished test.
  run_result resumed = run_program(options_in(dir));
  EXPECT_EQ(resumed.exit_code, 2) << resumed.err;  // the work file is done
  EXPECT_NE(resumed.err.find("No valid assignment found."), std::string::npos) << resumed.err;
  EXPECT_NE(resumed.err.find("Removed stale lock file results.txt.lck.\n"), std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.out.find("\nContinuing M" + std::to_string(P) + " @ iteration " +
                             std::to_string(P - 1) + " with fft length "),
            std::string::npos)
      << resumed.out;
  EXPECT_EQ(resumed.out.find("Iteration "), std::string::npos) << resumed.out;
  expect_reference_result(dir);
  EXPECT_EQ(read_text_file(dir.file("worktodo.txt")), "");
  EXPECT_FALSE(file_exists(dir.file("c" + std::to_string(P))));
  EXPECT_FALSE(file_exists(lock));
}

// The per-device FFT table is read under its lock at the set-up: a stop
// during that wait ends the test after its first iterations with a
// checkpoint, from which the next run ends on the reference result.
TEST(AppLockProgram, StopWhileWaitingForTheTableFileEndsWithACheckpoint) {
  temp_dir dir;
  const std::string table = dir.file("Brannoxel host CPU fft.txt");
  write_file(table, "1\n2\n4\n");
  pid_t owner = start_sleeping_process();
  ASSERT_GE(owner, 0);
  write_file(table + ".lck", lock_owner_line(owner_id(owner)));
  run_options opt = options_in(dir);
  opt.args.push_back(std::to_string(P));
  running_program rp = start_program(opt);
  bool waiting =
      wait_for_error_output(rp, "Brannoxel host CPU fft.txt is locked, waiting ...\n", 120);
  kill(rp.pid, stop_signal());
  run_result stopped = finish_program(rp, 60);
  end_process(owner);
  ASSERT_TRUE(waiting) << stopped.err;
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_NE(stopped.out.find(std::string("\t") + stop_signal_name() + " caught, writing checkpoint."),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find(" Estimated time spent so far: "), std::string::npos) << stopped.out;
  uint32_t next = next_iteration(dir);
  EXPECT_GT(next, 1u);
  EXPECT_LT(next, P - 1);
  EXPECT_FALSE(file_exists(dir.file("results.txt")));

  run_result resumed = run_program(opt);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("\nContinuing M" + std::to_string(P) + " @ iteration " +
                             std::to_string(next) + " with fft length "),
            std::string::npos)
      << resumed.out;
  expect_reference_result(dir);
}

}  // namespace

// Programs that finish together race for a results file whose lock was left
// by an owner that is gone: one of them takes the lock over, the others wait
// for it in turn, and every result is appended whole on its own line.
TEST(AppLockProgram, RacingProgramsTakeOverAStaleLockOneAtATime) {
  const uint32_t exponents[] = {10007, 10009, 10037, 10039};
  temp_dir shared;
  const std::string lock = shared.file("results.txt.lck");
  write_file(lock, lock_owner_line(ended_process_id()));
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<running_program> runs;
  for (uint32_t p : exponents) {
    dirs.push_back(std::make_unique<temp_dir>());
    write_file(dirs.back()->file("Brannoxel.ini"), "ResultsFile=" + shared.file("results.txt") + "\n");
    run_options opt = ::options_in(*dirs.back(), {"-c", "5000", "-x", "5000", std::to_string(p)});
    opt.env = {{"OMP_NUM_THREADS", "1"}};
    runs.push_back(start_program(opt));
  }
  int removed = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    run_result r = finish_program(runs[i], 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (size_t at = r.err.find("Removed stale lock file"); at != std::string::npos;
         at = r.err.find("Removed stale lock file", at + 1))
      removed++;
  }
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(file_exists(lock));
  std::string results = read_text_file(shared.file("results.txt"));
  for (uint32_t p : exponents) {
    std::regex line("(^|\n)" + std::regex_replace(ref_composite_line_start(p), std::regex("[()]"), "\\$&") +
                    " offset = [0-9]+, n = 1K, Brannoxel v2\\.06beta\n");
    EXPECT_TRUE(std::regex_search(results, line)) << p << "\n" << results;
  }
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 4) << results;
}

// Two interrupts in quick succession: the first asks for a stop, the second
// may end the process at once. Whenever it lands, both checkpoint files
// must be whole and hold the reference state of their iteration, and a
// restart must go on from them (to the reference residue, where the test is
// short).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/checkpoint_file.h"
#include "support/ll_reference.h"
#include "support/run_program.h"

namespace {

// The tests stopped: one that ends in about a second, run on the threads
// the test is given and resumed to its end; and one whose transforms and
// kernels are large enough for worker threads, to which the system may
// hand the second interrupt, stopped earlier and only restarted (its
// reference states cost seconds each).
struct stopped_test {
  uint32_t p;
  const char* threads;   // OMP_NUM_THREADS, or null for the one given
  const char* progress;  // the line after which the first interrupt comes
  bool to_the_end;
};
constexpr stopped_test kShort = {40009, nullptr, "Iteration 3000 / ", true};  // composite, 2K FFT
constexpr stopped_test kThreaded = {500009, "2", "Iteration 2000 / ", false};  // 32K FFT

// Blocks until a file named `name` is renamed into the watched folder.
bool wait_for_rename_to(int watch_fd, const std::string& name, int timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{watch_fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t got = read(watch_fd, buf, sizeof buf);
    for (ssize_t at = 0; at < got;) {
      const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && name == e->name) return true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// The start of the results line, computed once: the whole test on GMP.
const std::string& reference_result() {
  static const std::string line = ref_composite_line_start(kShort.p);
  return line;
}

enum second_interrupt {
  RIGHT_AFTER_THE_FIRST,  // often before the handler has run
  AS_THE_WRITE_BEGINS,    // the moment the current file becomes the backup
};

void interrupt_twice_then_resume(const stopped_test& test, second_interrupt when) {
  const uint32_t p = test.p;
  temp_dir dir;
  const std::string current = dir.file("c" + std::to_string(p));
  const std::string backup = dir.file("t" + std::to_string(p));
  run_options opt = options_in(dir, {"-c", "1000", "-x", "1000", std::to_string(p)});
  if (test.threads) opt.env.push_back({"OMP_NUM_THREADS", test.threads});
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);

  running_program rp = start_program(opt);
  // Both files written, and the program between two checkpoints.
  ASSERT_TRUE(wait_for_output(rp, test.progress, 120)) << rp.out;
  ASSERT_TRUE(file_exists(backup));
  char drain[4096];
  while (read(watch, drain, sizeof drain) > 0) {
  }
  kill(rp.pid, SIGINT);
  // The stop's write renames the current file to the backup first. (A stop
  // that came during a regular write is honoured on that one: no rename.)
  if (when == AS_THE_WRITE_BEGINS) wait_for_rename_to(watch, "t" + std::to_string(p), 3);
  kill(rp.pid, SIGINT);
  run_result r = finish_program(rp, 300);
  close(watch);
  EXPECT_TRUE(r.exit_code == 0 || ended_by_interrupt(r))
      << "exit " << r.exit_code << ", signal " << r.term_signal << "\n" << r.out << r.err;
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
  EXPECT_EQ(ref_checkpoint_fault(p, read_file(current)), "") << "current file";
  EXPECT_EQ(ref_checkpoint_fault(p, read_file(backup)), "") << "backup";

  running_program again = start_program(opt);
  const std::string continuing = "Continuing M" + std::to_string(p) + " @ iteration ";
  if (!test.to_the_end) {
    ASSERT_TRUE(wait_for_output(again, continuing, 120)) << again.out;
    kill(again.pid, SIGINT);
  }
  run_result resumed = finish_program(again, 300);
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find(continuing), std::string::npos) << resumed.out;
  EXPECT_EQ(resumed.err.find("corrupt"), std::string::npos) << resumed.err;
  if (test.to_the_end)
    EXPECT_EQ(read_text_file(dir.file("results.txt")).find(reference_result()), 0u)
        << read_text_file(dir.file("results.txt"));
}

TEST(DoubleInterrupt, SecondRightAfterTheFirst) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    interrupt_twice_then_resume(kShort, RIGHT_AFTER_THE_FIRST);
  }
}

TEST(DoubleInterrupt, SecondWhileTheCheckpointIsWritten) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    interrupt_twice_then_resume(kShort, AS_THE_WRITE_BEGINS);
  }
}

// Worker threads run beside the write: the second interrupt is held in
// every one of them. One round: a process that holds it in one thread only
// loses its current file in nearly every round.
TEST(DoubleInterrupt, SecondWhileTheCheckpointIsWrittenWithWorkerThreads) {
  interrupt_twice_then_resume(kThreaded, AS_THE_WRITE_BEGINS);
}

}  // namespace

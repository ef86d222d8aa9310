// Two interrupts in quick succession: the first asks for a stop, the second
// may end the process at once. Whenever it lands, both checkpoint files
// must be whole and hold the reference state of their iteration, and a
// restart must end on the reference residue.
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

constexpr uint32_t kP = 40009;  // composite, 2K FFT, about a second in all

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
  static const std::string line = ref_composite_line_start(kP);
  return line;
}

enum second_interrupt {
  RIGHT_AFTER_THE_FIRST,  // often before the handler has run
  AS_THE_WRITE_BEGINS,    // the moment the current file becomes the backup
};

void interrupt_twice_then_resume(second_interrupt when) {
  temp_dir dir;
  const std::string current = dir.file("c" + std::to_string(kP));
  const std::string backup = dir.file("t" + std::to_string(kP));
  run_options opt = options_in(dir, {"-c", "1000", "-x", "1000", std::to_string(kP)});
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);

  running_program rp = start_program(opt);
  // Both files written, and the program between two checkpoints.
  ASSERT_TRUE(wait_for_output(rp, "Iteration 3000 / ", 120)) << rp.out;
  ASSERT_TRUE(file_exists(backup));
  char drain[4096];
  while (read(watch, drain, sizeof drain) > 0) {
  }
  kill(rp.pid, SIGINT);
  // The stop's write renames the current file to the backup first. (A stop
  // that came during a regular write is honoured on that one: no rename.)
  if (when == AS_THE_WRITE_BEGINS) wait_for_rename_to(watch, "t" + std::to_string(kP), 3);
  kill(rp.pid, SIGINT);
  run_result r = finish_program(rp, 300);
  close(watch);
  EXPECT_TRUE(r.exit_code == 0 || ended_by_interrupt(r))
      << "exit " << r.exit_code << ", signal " << r.term_signal << "\n" << r.out << r.err;
  EXPECT_FALSE(file_exists(dir.file("results.txt")));
  EXPECT_EQ(ref_checkpoint_fault(kP, read_file(current)), "") << "current file";
  EXPECT_EQ(ref_checkpoint_fault(kP, read_file(backup)), "") << "backup";

  run_result again = run_program(opt);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Continuing M" + std::to_string(kP) + " @ iteration "),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.err.find("corrupt"), std::string::npos) << again.err;
  EXPECT_EQ(read_text_file(dir.file("results.txt")).find(reference_result()), 0u)
      << read_text_file(dir.file("results.txt"));
}

TEST(DoubleInterrupt, SecondRightAfterTheFirst) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    interrupt_twice_then_resume(RIGHT_AFTER_THE_FIRST);
  }
}

TEST(DoubleInterrupt, SecondWhileTheCheckpointIsWritten) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    interrupt_twice_then_resume(AS_THE_WRITE_BEGINS);
  }
}

}  // namespace

// The test harness cleans up after itself: no folder stays in the system
// temp folder, whichever way a test or its program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "support/run_program.h"

namespace {

// A death test's child runs the test anew and ends through exit(), past the
// destructors of the folders it made; a forked child also holds its
// parent's folders, which must stay.
TEST(TempDir, FoldersGoWithTheProcessThatMadeThemOnExit) {
  temp_dir parents;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // Never destroyed, as a test body's folder when the child exits in it.
    alignas(temp_dir) static unsigned char storage[sizeof(temp_dir)];
    temp_dir* own = new (storage) temp_dir;
    std::string path = own->path() + "\n";
    if (write(fds[1], path.data(), path.size()) != ssize_t(path.size())) _exit(3);
    close(fds[1]);
    std::exit(0);
  }
  close(fds[1]);
  std::string path;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') path += c;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(path.empty());
  EXPECT_FALSE(file_exists(path)) << path;
  EXPECT_TRUE(file_exists(parents.path()));
}

// A test that fails before it finishes its program: the program is ended
// with it and writes nothing into the folder that goes next.
TEST(RunningProgram, ProgramStillRunningIsEndedWithTheTest) {
  std::string folder;
  pid_t pid = -1;
  {
    temp_dir dir;
    folder = dir.path();
    {
      running_program rp = start_program(options_in(dir, {"-c", "1000", "-x", "1000", "1000003"}));
      pid = rp.pid;
      ASSERT_TRUE(wait_for_output(rp, "Iteration 1000 /", 120)) << rp.out << rp.err;
    }
    // Gone and reaped: no zombie is left either.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_FALSE(file_exists(folder)) << folder;
  if (kill(pid, 0) == 0) {  // left by a harness that does not end it
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Wine keeps its shared user data at a fixed address: a Windows program
// starts with address randomization off, so that the heap never takes it;
// any other program keeps the layout this one has.
TEST(RunningProgram, WindowsProgramStartsWithoutAddressRandomization) {
  const bool own_fixed = (personality(0xffffffff) & ADDR_NO_RANDOMIZE) != 0;
  temp_dir dir;
  struct layout_case {
    const char* name;
    bool fixed;
  };
  for (const layout_case c : {layout_case{"layout.exe", true}, layout_case{"layout", own_fixed}}) {
    const std::string script = dir.file(c.name);
    write_file(script, "#!/bin/sh\ncat /proc/self/personality\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    run_options opt;
    opt.program = script;
    opt.emulator.clear();
    opt.dir = dir.path();
    opt.stdin_devnull = true;
    opt.timeout_s = 60;
    const run_result r = run_program(opt);
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    const unsigned long persona = std::stoul(r.out, nullptr, 16);
    EXPECT_EQ((persona & ADDR_NO_RANDOMIZE) != 0, c.fixed) << c.name << ": " << r.out;
  }
}

}  // namespace

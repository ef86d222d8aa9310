// Lock files around shared files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>
#include <functional>

#include "app/lockfile.h"
#include "support/lock_owners.h"
#include "support/run_program.h"
#include "testrun/testrun.h"

namespace {

// Runs an action on a thread of its own after a delay, unless cancelled first.
class delayed_action {
 public:
  // The delay is slept in steps of 10 ms, so a cancel is noticed within about one step even when
  // the delay is 10 or 20 seconds.
  delayed_action(int delay_ms, std::function<void()> action)
      : thread_([this, delay_ms, action] {
          auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
          while (!cancelled_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // The loop ends on either condition, so the flag decides here. A cancel that comes after
          // this test no longer stops the action but waits for it to finish.
          if (!cancelled_) action();
        }) {}
  // Joining here keeps locals that the action captured by reference alive while it runs, provided
  // they are declared before this object. It also covers a test that returns early from a failed
  // ASSERT, where a bare joinable std::thread would end the program.
  ~delayed_action() { cancel(); }
  void cancel() {
    cancelled_ = true;
    // After the first cancel the thread is no longer joinable, so the destructor may cancel again
    // without harm.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialised in this order, and the new thread
  // reads the flag at once.
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

// Gives each test its own directory and checks on both sides that the process-wide lock table is
// empty.
class AppLockFile : public testing::Test {
 protected:
  temp_dir dir;
  std::string out, err;

  // Tests look at lock_table[0] and count up to the table's limit, so an entry left over from an
  // earlier test would shift their results. A failed ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(lock_count, 0u); }
  void TearDown() override { EXPECT_EQ(lock_count, 0u) << "a test left a lock behind"; }

  // Text still buffered in stdout would otherwise be flushed into the capture and show up in out.
  // GoogleTest allows one capture per stream at a time, so each call needs its collect before the
  // next one.
  void capture() {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  void collect() {
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
  // A name of exactly len characters inside the test directory.
  std::string name_of_length(size_t len) const {
    // len counts the whole path, directory included. With a 20-character directory the prefix has
    // 21, so 246 leaves 225 letters. A len below the prefix size would wrap around in the unsigned
    // subtraction.
    std::string prefix = dir.path() + "/";
    return prefix + std::string(len - prefix.size(), 'n');
  }
};

TEST_F(AppLockFile, LockExistsWhileOpenAndGoesWithClose) {
  std::string name = dir.file("results.txt");
  capture();
  FILE* f = fopen_locked(name.c_str(), "a");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists(name + ".lck"));
  // Has to be read before the close, which removes the lock file again.
  EXPECT_EQ(read_file(name + ".lck"), lock_owner_line(getpid()));
  std::fputs("line\n", f);
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(read_text(name), "line\n");
  EXPECT_EQ(out, "");  // no wait, so no "Locked" line
  EXPECT_EQ(err, "");
}

TEST_F(AppLockFile, NameLengthLimit) {
  // 246 characters plus the 4 of ".lck" make the 250 checked below. One more character is refused,
  // and neither the file nor its lock file may appear.
  std::string longest = name_of_length(246);
  capture();
  FILE* f = fopen_locked(longest.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::string(lock_table[0].lock_name).size(), 250u);
  EXPECT_TRUE(file_exists(longest + ".lck"));
  EXPECT_EQ(fclose_locked(f), 0);

  std::string too_long = name_of_length(247);
  EXPECT_EQ(fopen_locked(too_long.c_str(), "w"), nullptr);
  collect();
  EXPECT_EQ(err, "Cannot open " + too_long + ": Name too long.\n");
  EXPECT_FALSE(file_exists(too_long));
  EXPECT_FALSE(file_exists(too_long + ".lck"));
}

TEST_F(AppLockFile, FourthLockIsRefusedAndTheOthersStayIntact) {
  std::string names[4];
  // Only three handles for four names, since the fourth open is expected to fail while three locks
  // are held.
  FILE* files[3];
  for (int i = 0; i < 4; i++) names[i] = dir.file("file" + std::to_string(i));
  capture();
  for (int i = 0; i < 3; i++) ASSERT_NE(files[i] = fopen_locked(names[i].c_str(), "w"), nullptr);
  EXPECT_EQ(fopen_locked(names[3].c_str(), "w"), nullptr);
  // The refused open must leave the count alone and create no lock file.
  EXPECT_EQ(lock_count, 3u);
  EXPECT_FALSE(file_exists(names[3] + ".lck"));

  // Closing the first moves the others down; both are still found.
  EXPECT_EQ(fclose_locked(files[0]), 0);
  EXPECT_FALSE(file_exists(names[0] + ".lck"));
  // The name refused above succeeds now that one entry is free. It joins the two that moved down,
  // and the closes that follow must find all three by their FILE pointers.
  FILE* again = fopen_locked(names[3].c_str(), "w");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(fclose_locked(files[1]), 0);
  EXPECT_EQ(fclose_locked(files[2]), 0);
  EXPECT_EQ(fclose_locked(again), 0);
  collect();
  EXPECT_EQ(err, "Cannot open " + names[3] + ": Too many locked files.\n");
  for (const auto& n : names) EXPECT_FALSE(file_exists(n + ".lck")) << n;
}

TEST_F(AppLockFile, WaitsWhileAnotherHolderHasTheLock) {
  std::string name = dir.file("table.txt");
  // A fresh lock file that names no owner is waited for, not taken over, so only the helper's
  // removal lets the open go on.
  write_file(name + ".lck", "");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::remove((name + ".lck").c_str());
  });
  capture();
  // The helper's 300 ms may have started before this reading, so the measured wait can come out
  // slightly short. The lower bound is therefore 290.
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = fopen_locked(name.c_str(), "w");
  auto waited = std::chrono::steady_clock::now() - t0;
  // Joined before the ASSERT, because returning from the test with a joinable thread would end the
  // whole program.
  holder.join();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists(name + ".lck"));  // ours now
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_EQ(err, name + " is locked, waiting ...\n");
  EXPECT_EQ(out, "Locked " + name + "\n");
  // Retries come after 1, 2, 3 ... ms, so the release is noticed soon.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  // After n retries n(n+1)/2 ms have been slept: 24 retries make 300 ms and the 25th comes at 325,
  // far below this bound even on a slow machine.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

// A lock found at the first try: taken over when its owner is gone or it is
// older than any holder keeps one, waited for otherwise (a helper removes it
// after a while if it is still the same).
TEST_F(AppLockFile, LockOfAnOwnerThatIsGoneIsTakenOverOthersAreWaitedFor) {
  const std::string other_case = host_name_in_other_case();
  ASSERT_NE(other_case, "") << this_host_name();
  pid_t live = start_sleeping_process();
  struct lock_case {
    std::string what, content;
    int age_s;
    // Selects the expected outcome: true for a take-over without waiting, false for a wait that
    // lasts until the helper removes the file.
    bool stale;
  };
  // The ages bracket two limits. A lock without a usable owner line is waited for at 30 seconds
  // and taken over at 120. One that names a live process or another host is waited for at 540 or
  // 120 seconds and taken over at 660. A dead process of this host, or this process's own id
  // without an entry in its table, is stale at age 0.
  const std::vector<lock_case> cases = {
      {"dead process of this host", lock_owner_line(ended_process_id()), 0, true},
      {"this process's id, not held by it", lock_owner_line(getpid()), 0, true},
      {"empty and two minutes old", "", 120, true},
      {"empty and fresh", "", 0, false},
      {"empty and half a minute old", "", 30, false},
      {"live process of this host", lock_owner_line(live), 0, false},
      {"live process of this host, two minutes old", lock_owner_line(live), 120, false},
      {"live process of this host, nine minutes old", lock_owner_line(live), 540, false},
      // Older than any holder keeps one: its pid may live again in another process.
      {"live process of this host, eleven minutes old", lock_owner_line(live), 660, true},
      {"another host, eleven minutes old",
       lock_owner_line(ended_process_id(), this_host_name() + "-other"), 660, true},
      {"dead process of this host in other letters", lock_owner_line(ended_process_id(), other_case),
       0, true},
      {"live process of this host in other letters", lock_owner_line(live, other_case), 0, false},
      {"dead process id of another host",
       lock_owner_line(ended_process_id(), this_host_name() + "-other"), 0, false},
      {"another host, two minutes old",
       lock_owner_line(ended_process_id(), this_host_name() + "-other"), 120, false},
      {"this host, a pid beyond any system's largest", lock_owner_line(4194305), 0, true},
      // Nobody named: left behind once old, as an empty file.
      {"no owner line, old", "not a lock\n", 300, true},
      {"no owner line, fresh", "not a lock\n", 0, false},
      {"torn line, old", "12", 120, true},
      {"torn line, fresh", "12", 0, false},
      {"pid without a host name, old", "12\n", 120, true},
      {"pid and blank, old", "12 \n", 120, true},
      {"host name cut short, old", "12 " + this_host_name(), 120, true},
      {"negative pid of this host, old", "-5 " + this_host_name() + "\n", 120, true},
      {"negative pid of this host, fresh", "-5 " + this_host_name() + "\n", 0, false},
      {"pid 0 of this host, old", lock_owner_line(0), 120, true},
      {"pid past any process id, old", "99999999999 " + this_host_name() + "\n", 120, true},
      {"line with more after it, old", lock_owner_line(live) + "x\n", 120, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = dir.file("results.txt");
    std::string lock = name + ".lck";
    write_file(lock, c.content);
    ASSERT_TRUE(age_file(lock, c.age_s));
    // Written by the helper thread and read only after its join, so a plain bool is enough.
    bool released = false;
    std::thread holder([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // In a stale case the take-over and the close are normally done long before 400 ms, so
      // nothing matches and released stays false. In the other cases this removal is what ends the
      // wait.
      if (read_file(lock) == c.content) released = std::remove(lock.c_str()) == 0;
    });
    capture();
    FILE* f = fopen_locked(name.c_str(), "a");
    ASSERT_NE(f, nullptr);
    // Read between open and close, while the lock file has to name this process instead of the
    // earlier owner.
    std::string held = read_file(lock);
    EXPECT_EQ(fclose_locked(f), 0);
    collect();
    holder.join();
    EXPECT_EQ(held, lock_owner_line(getpid()));
    EXPECT_FALSE(file_exists(lock));
    if (c.stale) {
      EXPECT_EQ(err, "Removed stale lock file " + lock + ".\n");
      EXPECT_EQ(out, "");
      EXPECT_FALSE(released);
    } else {
      EXPECT_EQ(err, name + " is locked, waiting ...\n");
      EXPECT_EQ(out, "Locked " + name + "\n");
      // Shows that the wait ended through the helper's removal and not through a take-over.
      EXPECT_TRUE(released);
    }
  }
  end_process(live);
}

// The owner is looked at again while the wait goes on.
TEST_F(AppLockFile, OwnerThatEndsDuringTheWaitIsNoticed) {
  std::string name = dir.file("results.txt");
  std::string lock = name + ".lck";
  pid_t live = start_sleeping_process();
  write_file(lock, lock_owner_line(live));
  const std::string content = lock_owner_line(live);
  // The owner is alive at the first try, so the open starts to wait. It can only be found dead by
  // a later look.
  delayed_action killer(300, [&] { end_process(live); });
  // Should the wait never notice, end it so that the test fails, not hangs.
  delayed_action rescue(10000, [&] {
    if (read_file(lock) == content) std::remove(lock.c_str());
  });
  capture();
  FILE* f = fopen_locked(name.c_str(), "a");
  // The open may return while the action is still finishing; cancel joins the thread, so the
  // process has been dealt with before the test goes on.
  killer.cancel();
  rescue.cancel();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  // Both lines are needed: had the rescue ended the wait, the "Removed stale" line would be
  // missing and the test would fail.
  EXPECT_EQ(err, name + " is locked, waiting ...\n" + "Removed stale lock file " + lock + ".\n");
  EXPECT_EQ(out, "Locked " + name + "\n");
}

// Waiters that find the same stale lock together: one takes it over, the
// others wait for it, and no two hold the file at once.
TEST_F(AppLockFile, WaitersRacingForAStaleLockTakeItOneAtATime) {
#ifdef _WIN32
  GTEST_SKIP() << "forks its processes (POSIX); the end-to-end tests run Windows processes "
                  "under wine";
#else
  constexpr int WAITERS = 12;
  std::string name = dir.file("results.txt");
  std::string lock = name + ".lck";
  // A marker file that exists only while some process is between its open and its close.
  std::string inside = dir.file("inside");
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    write_file(lock, lock_owner_line(ended_process_id()));
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // Unwritten stdio text would be copied into every child by fork and could be written more than
    // once.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    std::vector<std::string> errs;
    for (int k = 0; k < WAITERS; k++) {
      std::string err_path = dir.file("err" + std::to_string(k));
      errs.push_back(err_path);
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The read below sees the end of the pipe only when every copy of the write end is closed,
        // including the one this child inherited.
        close(go[1]);
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Each waiter's messages go to a file of its own, so that the parent can count the
        // take-overs afterwards.
        dup2(fd, 2);
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 1);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(5);  // all start when the pipe closes
        FILE* f = fopen_locked(name.c_str(), "a");
        // The exit codes tell the parent which step failed: 3 the locked open, 4 the marker, 5 the
        // start signal, 6 the close.
        if (!f) _exit(3);
        // Nobody else may be inside while this process holds the lock.
        int mark = open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        // O_EXCL makes the open fail when the marker is already there, so two holders at once show
        // up as exit code 4.
        if (mark < 0) _exit(4);
        std::fprintf(f, "%d\n", static_cast<int>(getpid()));
        // Holding the lock a little longer makes an overlap between two holders more likely to be
        // seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(mark);
        // The marker has to go before the lock does, or the next holder could still find it and
        // report a false overlap.
        unlink(inside.c_str());
        _exit(fclose_locked(f) == 0 ? 0 : 6);
      }
      children.push_back(child);
    }
    close(go[0]);
    // Closing the parent's write end is the start signal for the children blocked in read.
    close(go[1]);
    // Should nobody take the stale lock over, end the waits: failure, not a hang.
    const std::string stale = read_file(lock);
    delayed_action rescue(20000, [&] {
      if (read_file(lock) == stale) std::remove(lock.c_str());
    });
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "waiter ended with " << WEXITSTATUS(status);
    }
    int removed = 0;
    for (const auto& e : errs) {
      std::string text = read_file(e);
      for (size_t at = text.find("Removed stale"); at != std::string::npos;
           at = text.find("Removed stale", at + 1))
        removed++;
    }
    // One take-over per round: a second "Removed stale" line would mean that a waiter had judged
    // the lock of a new holder by the old one's state.
    EXPECT_EQ(removed, 1);
    std::string lines = read_file(name);
    // The file is appended to and not reset between rounds, so the expected count grows from 12 to
    // 24 and on to 60. A lost or overwritten line would lower it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), WAITERS * (round + 1));
    EXPECT_FALSE(file_exists(lock));
  }
#endif
}

// A stop request ends the wait soon, without the lock and with the other
// process's lock file untouched.
TEST_F(AppLockFile, StopRequestEndsTheWait) {
  std::string name = dir.file("results.txt");
  std::string lock = name + ".lck";
  pid_t live = start_sleeping_process();
  write_file(lock, lock_owner_line(live));
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "stop requested before" : "stop during the wait");
    // In the second round the flag is already set when the open starts, so the wait has to end
    // almost at once.
    stop_requested = before;
    delayed_action stopper(1500, [] { stop_requested = 1; });
    // Should the stop go unseen, end the wait so that the test fails, not hangs.
    delayed_action rescue(10000, [&] { std::rename(lock.c_str(), (lock + ".kept").c_str()); });
    capture();
    auto t0 = std::chrono::steady_clock::now();
    FILE* f = fopen_locked(name.c_str(), "a");
    auto waited = std::chrono::steady_clock::now() - t0;
    // Joined before stop_requested is reset below; a stopper still running could set the flag
    // again afterwards.
    stopper.cancel();
    rescue.cancel();
    EXPECT_EQ(f, nullptr);
    if (f) fclose_locked(f);
    collect();
    if (file_exists(lock + ".kept")) std::rename((lock + ".kept").c_str(), lock.c_str());
    stop_requested = 0;
    EXPECT_EQ(lock_wait_stopped, 1);
    EXPECT_EQ(lock_count, 0u);
    EXPECT_EQ(read_file(lock), lock_owner_line(live));
    // Mode "a" would have created the file, so its absence shows that the file is not opened
    // before the lock is held.
    EXPECT_FALSE(file_exists(name));
    // The line is expected in both rounds, even when the stop was requested before the open.
    EXPECT_EQ(err, name + " is locked, waiting ...\n");
    EXPECT_EQ(out, "");
    if (before) EXPECT_LT(waited, std::chrono::milliseconds(1000));
    else EXPECT_GE(waited, std::chrono::milliseconds(1500));
  }
  end_process(live);
  // With the lock file gone the last open has nothing to wait for, and it must also set
  // lock_wait_stopped back to 0.
  std::remove(lock.c_str());
  capture();
  FILE* f = fopen_locked(name.c_str(), "a");
  EXPECT_EQ(lock_wait_stopped, 0);
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
}

TEST_F(AppLockFile, SecondProcessGetsTheFileOnlyAfterTheFirstClosedIt) {
#ifdef _WIN32
  GTEST_SKIP() << "forks its processes (POSIX); the end-to-end tests run Windows processes "
                  "under wine";
#else
  std::string name = dir.file("results.txt");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = fopen_locked(name.c_str(), "a");
    // The byte is sent only once the lock is held, so the parent, blocked in read until then, is
    // certain to meet a locked file.
    if (!f || write(ready[1], "x", 1) != 1) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs("first\n", f);  // still buffered until the close
    // _exit flushes no stdio buffers, so "first" can reach the file only through fclose_locked.
    _exit(fclose_locked(f) == 0 ? 0 : 4);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  capture();
  FILE* f = fopen_locked(name.c_str(), "a");
  ASSERT_NE(f, nullptr);
  // Read after the lock is obtained and before this process writes. Finding "first" here proves
  // that the other process's close wrote its data out before it gave up the lock.
  std::string seen = read_file(name);
  std::fputs("second\n", f);
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(seen, "first\n");
  EXPECT_EQ(read_file(name), "first\nsecond\n");
  EXPECT_EQ(err, name + " is locked, waiting ...\n");
  EXPECT_EQ(out, "Locked " + name + "\n");
  close(ready[0]);
  close(ready[1]);
#endif
}

TEST_F(AppLockFile, FailureExitClosesTheFileAndRemovesItsLock) {
#ifdef _WIN32
  GTEST_SKIP() << "forks its processes (POSIX); the end-to-end tests run Windows processes "
                  "under wine";
#else
  std::string name = dir.file("results.txt");
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = fopen_locked(name.c_str(), "a");
    if (!f) _exit(3);
    std::fputs("written before the failure\n", f);
    // std::exit runs the registered exit handlers, which _exit would skip. The child never closes
    // f itself, so the text and the removal of the lock file depend on what happens during this
    // exit.
    std::exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(read_file(name), "written before the failure\n");
#endif
}

TEST_F(AppLockFile, SameNameTwiceIsRefusedInsteadOfWaitingOnItself) {
  std::string name = dir.file("table.txt");
  capture();
  FILE* f = fopen_locked(name.c_str(), "w");
  // Mode "w" creates the file, so the opens for reading below cannot fail merely because it is
  // missing.
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fopen_locked(name.c_str(), "r"), nullptr);
  // Another string for the same file: comparing the names as text would not recognise it, and the
  // open would then wait on this process's own lock.
  std::string other_spelling = dir.path() + "/./table.txt";
  EXPECT_EQ(fopen_locked(other_spelling.c_str(), "r"), nullptr);
  EXPECT_EQ(lock_count, 1u);
  EXPECT_TRUE(file_exists(name + ".lck"));  // still held by the first open
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_EQ(err, "Cannot open " + name + ": Already locked by this process.\n" + "Cannot open " +
                     other_spelling + ": Already locked by this process.\n");
  EXPECT_EQ(out, "");
}

TEST_F(AppLockFile, LockThatCannotBeCreatedOpensTheFileWithoutOne) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a readable file in a folder where nothing can be created: /proc "
                  "on Linux, none that every Windows has";
#else
  // Nothing can be created beside this file, but it opens for reading.
  const char* name = "/proc/self/status";
  capture();
  FILE* f = fopen_locked(name, "r");
  ASSERT_NE(f, nullptr);
  // A negative descriptor marks an entry that has no lock file behind it. The entry still exists,
  // so fclose_locked can find the file.
  EXPECT_LT(lock_table[0].fd, 0);
  collect();
  EXPECT_EQ(err.rfind("Cannot open lockfile: ", 0), 0u) << err;
  // The first newline is also the last character, so exactly one line was printed. The system's
  // error text in it is left unchecked.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  capture();
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  // The close stays silent: the file counts as known to the table although it never had a lock
  // file.
  EXPECT_EQ(err, "");
#endif
}

TEST_F(AppLockFile, FileThatDoesNotOpenReleasesTheLockJustMade) {
  std::string name = dir.file("missing.txt");
  capture();
  // The lock is made before the file is opened, so a failed open has to undo both the lock file
  // and the table entry.
  EXPECT_EQ(fopen_locked(name.c_str(), "r"), nullptr);
  collect();
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(lock_count, 0u);
  EXPECT_EQ(err, "");
}

TEST_F(AppLockFile, ClosingWhatWasNotLocked) {
  capture();
  // A null pointer gives -1 without a message, unlike an open file that is not in the table.
  EXPECT_EQ(fclose_locked(nullptr), -1);
  collect();
  EXPECT_EQ(err, "");
  std::string name = dir.file("plain.txt");
  write_file(name, "x");
  FILE* plain = std::fopen(name.c_str(), "r");
  ASSERT_NE(plain, nullptr);
  capture();
  // The file is closed all the same and the result is that of a successful close; only the message
  // tells the difference. plain must not be used after this.
  EXPECT_EQ(fclose_locked(plain), 0);
  collect();
  EXPECT_EQ(err, "File was not locked!\n");
}

}  // namespace

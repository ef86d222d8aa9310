// Lock files around shared files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/lockfile.h"
#include "support/run_program.h"

namespace {

class AppLockFile : public testing::Test {
 protected:
  temp_dir dir;
  std::string out, err;

  void SetUp() override { ASSERT_EQ(lock_count, 0u); }
  void TearDown() override { EXPECT_EQ(lock_count, 0u) << "a test left a lock behind"; }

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
  EXPECT_EQ(read_file(name + ".lck"), "");
  std::fputs("line\n", f);
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(read_file(name), "line\n");
  EXPECT_EQ(out, "");  // no wait, so no "Locked" line
  EXPECT_EQ(err, "");
}

TEST_F(AppLockFile, NameLengthLimit) {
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
  FILE* files[3];
  for (int i = 0; i < 4; i++) names[i] = dir.file("file" + std::to_string(i));
  capture();
  for (int i = 0; i < 3; i++) ASSERT_NE(files[i] = fopen_locked(names[i].c_str(), "w"), nullptr);
  EXPECT_EQ(fopen_locked(names[3].c_str(), "w"), nullptr);
  EXPECT_EQ(lock_count, 3u);
  EXPECT_FALSE(file_exists(names[3] + ".lck"));

  // Closing the first moves the others down; both are still found.
  EXPECT_EQ(fclose_locked(files[0]), 0);
  EXPECT_FALSE(file_exists(names[0] + ".lck"));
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
  write_file(name + ".lck", "");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::remove((name + ".lck").c_str());
  });
  capture();
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = fopen_locked(name.c_str(), "w");
  auto waited = std::chrono::steady_clock::now() - t0;
  holder.join();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(file_exists(name + ".lck"));  // ours now
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_EQ(err, name + " is locked, waiting ...\n");
  EXPECT_EQ(out, "Locked " + name + "\n");
  // Retries come after 1, 2, 3 ... ms, so the release is noticed soon.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
}

TEST_F(AppLockFile, SecondProcessGetsTheFileOnlyAfterTheFirstClosedIt) {
  std::string name = dir.file("results.txt");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = fopen_locked(name.c_str(), "a");
    if (!f || write(ready[1], "x", 1) != 1) _exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fputs("first\n", f);  // still buffered until the close
    _exit(fclose_locked(f) == 0 ? 0 : 4);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  capture();
  FILE* f = fopen_locked(name.c_str(), "a");
  ASSERT_NE(f, nullptr);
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
}

TEST_F(AppLockFile, FailureExitClosesTheFileAndRemovesItsLock) {
  std::string name = dir.file("results.txt");
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* f = fopen_locked(name.c_str(), "a");
    if (!f) _exit(3);
    std::fputs("written before the failure\n", f);
    std::exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(read_file(name), "written before the failure\n");
}

TEST_F(AppLockFile, SameNameTwiceIsRefusedInsteadOfWaitingOnItself) {
  std::string name = dir.file("table.txt");
  capture();
  FILE* f = fopen_locked(name.c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fopen_locked(name.c_str(), "r"), nullptr);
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
  // Nothing can be created beside this file, but it opens for reading.
  const char* name = "/proc/self/status";
  capture();
  FILE* f = fopen_locked(name, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_LT(lock_table[0].fd, 0);
  collect();
  EXPECT_EQ(err.rfind("Cannot open lockfile: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  capture();
  EXPECT_EQ(fclose_locked(f), 0);
  collect();
  EXPECT_EQ(err, "");
}

TEST_F(AppLockFile, FileThatDoesNotOpenReleasesTheLockJustMade) {
  std::string name = dir.file("missing.txt");
  capture();
  EXPECT_EQ(fopen_locked(name.c_str(), "r"), nullptr);
  collect();
  EXPECT_FALSE(file_exists(name + ".lck"));
  EXPECT_EQ(lock_count, 0u);
  EXPECT_EQ(err, "");
}

TEST_F(AppLockFile, ClosingWhatWasNotLocked) {
  capture();
  EXPECT_EQ(fclose_locked(nullptr), -1);
  collect();
  EXPECT_EQ(err, "");
  std::string name = dir.file("plain.txt");
  write_file(name, "x");
  FILE* plain = std::fopen(name.c_str(), "r");
  ASSERT_NE(plain, nullptr);
  capture();
  EXPECT_EQ(fclose_locked(plain), 0);
  collect();
  EXPECT_EQ(err, "File was not locked!\n");
}

}  // namespace

// The OS helpers: key polling on whatever standard input is, signals,
// exclusive creation, directories, clock, sleep and local time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/os.h"

namespace {

// The two parts are joined into seconds as a double. Callers use only differences between two
// readings.
double now_s() {
  int64_t s = 0, us = 0;
  EXPECT_EQ(0, os_monotonic_time(&s, &us));
  return (double)s + (double)us * 1e-6;
}

// Puts another descriptor on standard input for one test and restores it.
class StdinSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The duplicate keeps the original input open while descriptor 0 is replaced.
    saved_ = dup(0);
    ASSERT_GE(saved_, 0);
  }
  void TearDown() override {
    // dup2 also closes whatever the test left on descriptor 0, and works if the test closed it.
    // The key state is reset after the swap so that nothing taken from the old input is seen on
    // the new one.
    dup2(saved_, 0);
    close(saved_);
    os_key_reset();
  }
  void put_on_stdin(int fd) {
    ASSERT_EQ(0, dup2(fd, 0));
    // Descriptor 0 is now the one copy needed, and dropping the other leaves no stray reader open.
    close(fd);
    os_key_reset();
  }
  // A pipe on standard input; returns its write end.
  int pipe_on_stdin() {
    int p[2];
    EXPECT_EQ(0, pipe(p));
    put_on_stdin(p[0]);
    // The caller owns the write end and decides when the reader meets end of file.
    return p[1];
  }

 private:
  int saved_ = -1;
};

using KeyPoll = StdinSwap;

TEST_F(KeyPoll, PipeWithDataGivesItsCharacters) {
  int w = pipe_on_stdin();
  EXPECT_EQ(0, os_key_waiting()) << "nothing typed yet";
  ASSERT_EQ(3, write(w, "T\nY", 3));
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ(1, os_key_waiting()) << "asking twice consumes nothing";
  EXPECT_EQ('T', os_key_read());
  EXPECT_EQ(1, os_key_waiting()) << "the rest of the line is still there";
  // The discard must drop both the newline and the Y still unread; otherwise the read after the
  // next write would not give 'y'.
  os_key_discard();
  ASSERT_EQ(2, write(w, "y\n", 2));
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('y', os_key_read());
  close(w);
}

TEST_F(KeyPoll, OpenEmptyPipeNeverWaits) {
  int w = pipe_on_stdin();
  double t0 = now_s();
  // The write end stays open, so a poll that did a blocking read would hang here, and one that
  // slept a millisecond would use up the second allowed.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, os_key_waiting());
  EXPECT_LT(now_s() - t0, 1.0);
  close(w);
}

TEST_F(KeyPoll, ClosedPipeIsNoKeyEveryTime) {
  int w = pipe_on_stdin();
  ASSERT_EQ(1, write(w, "x", 1));
  // After the last writer closes, the pipe gives the remaining byte and then end of file. A
  // descriptor at end of file polls as readable, which must not be taken for a key.
  close(w);
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('x', os_key_read());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, os_key_waiting());
  EXPECT_EQ(-1, os_key_read());
}

TEST_F(KeyPoll, DevNullIsNoKey) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  put_on_stdin(fd);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, os_key_waiting());
}

TEST_F(KeyPoll, ClosedDescriptorIsNoKey) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  put_on_stdin(fd);
  // Nothing is on descriptor 0 now, so the poll meets an error instead of an end of file. TearDown
  // puts the saved input back.
  close(0);
  EXPECT_EQ(0, os_key_waiting());
  EXPECT_EQ(0, os_key_waiting());
}

TEST_F(KeyPoll, FileOnStdinGivesItsBytesThenEnds) {
  char path[] = "/tmp/brx_keys_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(2, write(fd, "b\n", 2));
  // The write left the shared file offset at the end, and dup2 keeps that offset, so it is rewound
  // first.
  lseek(fd, 0, SEEK_SET);
  // The open descriptor keeps the nameless file alive, and no cleanup is needed afterwards.
  unlink(path);
  put_on_stdin(fd);
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('b', os_key_read());
  os_key_discard();
  EXPECT_EQ(0, os_key_waiting());
  EXPECT_EQ(0, os_key_waiting());
}

// This is the type a signal handler may portably write and the interrupted code read.
volatile sig_atomic_t g_caught = 0;
void note_signal(int sig) { g_caught = sig; }

TEST(OsSignals, HandlerRunsOnceThenTheDefaultIsBack) {
  g_caught = 0;
  ASSERT_EQ(0, os_signal_once(SIGUSR1, note_signal));
  struct sigaction now;
  // A null new action makes sigaction a pure query.
  ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &now));
  EXPECT_EQ(note_signal, now.sa_handler);
  // raise returns only after the handler has run, so the flag can be read at once.
  ASSERT_EQ(0, raise(SIGUSR1));
  EXPECT_EQ(SIGUSR1, g_caught);
  ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &now));
  EXPECT_EQ(SIG_DFL, now.sa_handler) << "a second signal would have its default effect";
  EXPECT_EQ(-1, os_signal_once(-5, note_signal));
}

TEST(OsSignals, SafeWriteGoesStraightToStandardOutput) {
  // Text still buffered in stdout would otherwise be flushed into the pipe after the swap and mix
  // with the message.
  std::fflush(stdout);
  int saved = dup(1);
  int p[2];
  ASSERT_EQ(0, pipe(p));
  dup2(p[1], 1);
  // With this copy closed, descriptor 1 is the only writer; restoring it ends the pipe, so the
  // read below cannot wait. The message is short enough for the pipe to hold with nobody reading
  // yet.
  close(p[1]);
  errno = 1234;
  os_signal_safe_write("\tSIGINT caught, writing checkpoint.");
  EXPECT_EQ(1234, errno) << "errno is kept for the interrupted code";
  dup2(saved, 1);
  close(saved);
  char buf[100] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  EXPECT_EQ(std::string("\tSIGINT caught, writing checkpoint."), std::string(buf, n > 0 ? n : 0));
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brx_os_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  // The removal is recursive because tests leave files, folders and a FIFO behind.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

using OsFiles = TempFolder;

TEST_F(OsFiles, ExclusiveCreationSucceedsOnlyOnce) {
  std::string name = dir_ + "/results.txt.lck";
  int fd = os_create_exclusive(name.c_str());
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, stat(name.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_TRUE(st.st_mode & S_IRUSR);
  EXPECT_TRUE(st.st_mode & S_IWUSR);
  // errno is cleared first so that the value checked comes from this call.
  errno = 0;
  EXPECT_EQ(-1, os_create_exclusive(name.c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(0, os_close(fd));
  // The descriptor is already closed, so the second close must report failure.
  EXPECT_EQ(-1, os_close(fd));
  ASSERT_EQ(0, std::remove(name.c_str()));
  fd = os_create_exclusive(name.c_str());
  EXPECT_GE(fd, 0) << "free again once the file is gone";
  os_close(fd);
  errno = 0;
  // The parent folder is missing and must not be created along the way.
  EXPECT_EQ(-1, os_create_exclusive((dir_ + "/missing/x.lck").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(OsFiles, AdvisoryLockIsHeldByOneOpenFileAtATime) {
  std::string name = dir_ + "/results.txt.lck";
  int first = os_create_exclusive(name.c_str());
  ASSERT_GE(first, 0);
  // A second open makes a separate open file, which is what the lock belongs to. A dup of the
  // first descriptor would share its lock and show no conflict.
  int second = open(name.c_str(), O_RDONLY);
  ASSERT_GE(second, 0);
  EXPECT_EQ(0, os_try_lock(first));
  EXPECT_EQ(-1, os_try_lock(second));
  EXPECT_EQ(0, os_close(first));
  EXPECT_EQ(0, os_try_lock(second)) << "closing the holder drops its lock";
  os_close(second);
}

TEST(OsProcesses, GoneOnlyWhenNoSuchProcessRuns) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves the child without running the test program's exit handlers or flushing its copied
  // buffers.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is waited for, an ended child still holds its process id and would not count as gone.
  waitpid(child, &status, 0);
  EXPECT_EQ(1, os_process_gone(child));
  EXPECT_EQ(0, os_process_gone(os_process_id()));
  EXPECT_EQ(getpid(), os_process_id());
  // Process 1 always runs, also where this user may not signal it.
  EXPECT_EQ(0, os_process_gone(1));
  // 0 and negative ids name process groups, never a gone owner.
  EXPECT_EQ(0, os_process_gone(0));
  EXPECT_EQ(0, os_process_gone(-1));

  char host[256];
  ASSERT_EQ(0, os_host_name(host, sizeof host));
  char expected[256] = "";
  gethostname(expected, sizeof expected);
  EXPECT_STREQ(host, expected);
  char tiny[2];
  // The return value is ignored, since only the termination of a name that may be cut short is
  // checked.
  os_host_name(tiny, sizeof tiny);
  EXPECT_LT(std::strlen(tiny), sizeof tiny) << "always terminated";
}

TEST_F(OsFiles, MakeDirCreatesOneLevel) {
  std::string sub = dir_ + "/savefiles";
  EXPECT_EQ(0, os_make_dir(sub.c_str()));
  struct stat st;
  ASSERT_EQ(0, stat(sub.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_EQ(-1, os_make_dir(sub.c_str()));
  EXPECT_EQ(EEXIST, errno);
  errno = 0;
  // Both levels are missing, and the call must not create the parent.
  EXPECT_EQ(-1, os_make_dir((dir_ + "/a/b").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

// Only a regular file opens; anything else is as good as missing and the
// open returns at once (a FIFO without a writer would otherwise wait).
TEST_F(OsFiles, RegularOpenRefusesEverythingButARegularFile) {
  std::string file = dir_ + "/c10007", fifo = dir_ + "/t10007", folder = dir_ + "/worktodo.txt";
  FILE* w = std::fopen(file.c_str(), "w");
  ASSERT_NE(nullptr, w);
  std::fputs("Test=10007\n", w);
  std::fclose(w);
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0777));

  FILE* f = os_fopen_regular(file.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char line[32] = "";
  EXPECT_NE(nullptr, std::fgets(line, sizeof line, f));
  EXPECT_STREQ("Test=10007\n", line);
  std::fclose(f);

  const struct {
    std::string name;
    int error;
  } refused[] = {{fifo, EINVAL}, {folder, EISDIR}, {"/dev/null", EINVAL},
                 {dir_ + "/missing", ENOENT}};
  for (const auto& r : refused) {
    // The reason for a refusal is passed in errno, so it is cleared before each row.
    errno = 0;
    EXPECT_EQ(nullptr, os_fopen_regular(r.name.c_str(), "r")) << r.name;
    EXPECT_EQ(r.error, errno) << r.name;
  }
  errno = 0;
  EXPECT_EQ(nullptr, os_fopen_regular(file.c_str(), "w")) << "for reading only";
  EXPECT_EQ(EINVAL, errno);
}

TEST(OsTime, MonotonicClockAndSleep) {
  // The microseconds start out of range, so a call that left them alone would fail the check
  // below.
  int64_t s = 0, us = -1;
  ASSERT_EQ(0, os_monotonic_time(&s, &us));
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  double t0 = now_s();
  os_sleep_ms(30);
  double t1 = now_s();
  // The lower limit sits a millisecond under the requested 30 to allow for rounding; the upper one
  // is loose for a busy machine.
  EXPECT_GE(t1 - t0, 0.029);
  EXPECT_LT(t1 - t0, 5.0);
  os_sleep_ms(0);
}

TEST(OsTime, LocalTimeFormatting) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer getenv returned.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // The C library takes up the changed TZ here, so the expected strings do not depend on the
  // machine's zone.
  tzset();
  char buf[32];
  // Thirty-one days after 1 January 1970 is 1 February. The count of 9 is eight characters and the
  // space, without the terminator.
  EXPECT_EQ(9u, os_format_local_time(buf, sizeof buf, "%D ", 86400 * 31));
  EXPECT_STREQ("02/01/70 ", buf);
  // 3661 seconds are one hour, one minute and one second.
  EXPECT_EQ(9u, os_format_local_time(buf, sizeof buf, "%T ", 3661));
  EXPECT_STREQ("01:01:01 ", buf);
  char tiny[4] = "xyz";
  // The date needs ten characters and a terminator, so four bytes cannot hold it; the result must
  // be 0 and an empty string, not the old contents.
  EXPECT_EQ(0u, os_format_local_time(tiny, sizeof tiny, "%Y-%m-%d", 0));
  EXPECT_STREQ("", tiny);
  // An unset TZ is not the same as an empty one, so it is removed again and not set to "".
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

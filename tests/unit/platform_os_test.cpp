// The OS helpers: key polling on whatever standard input is, signals,
// exclusive creation, directories, clock, sleep and local time. Every test
// here runs on both builds; the few that look at one system's own objects
// (a FIFO, fork) say so.
#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/os.h"
#include "support/portable.h"
#include "support/files.h"

namespace {

// Descriptor calls under one name on both systems.
#ifdef _WIN32
int fd_dup(int fd) { return _dup(fd); }
int fd_dup2(int from, int to) { return _dup2(from, to); }
int fd_close(int fd) { return _close(fd); }
int fd_pipe(int p[2]) { return _pipe(p, 4096, _O_BINARY); }
int fd_write(int fd, const void* b, unsigned n) { return _write(fd, b, n); }
int fd_read(int fd, void* b, unsigned n) { return _read(fd, b, n); }
int fd_open_read(const char* name) { return _open(name, _O_RDONLY | _O_BINARY); }
void set_env(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }
void set_tz() { _tzset(); }
const char* const NULL_DEVICE = "NUL";
// What a console interrupt's default effect leaves as the exit code.
const int INTERRUPT_EXIT = static_cast<int>(0xC000013Au);
#else
int fd_dup(int fd) { return dup(fd); }
int fd_dup2(int from, int to) { return dup2(from, to); }
int fd_close(int fd) { return close(fd); }
int fd_pipe(int p[2]) { return pipe(p); }
int fd_write(int fd, const void* b, unsigned n) { return (int)write(fd, b, n); }
int fd_read(int fd, void* b, unsigned n) { return (int)read(fd, b, n); }
int fd_open_read(const char* name) { return open(name, O_RDONLY); }
void set_env(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}
void set_tz() { tzset(); }
const char* const NULL_DEVICE = "/dev/null";
#endif

// A fresh folder of its own for each test.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    static int made = 0;
    dir_ = (std::filesystem::temp_directory_path() /
            ("brx_os_" + std::to_string(os_process_id()) + "_" + std::to_string(++made)))
               .string();
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path(const char* name) const { return dir_ + OS_PATH_SEP + name; }
  void write_text(const std::string& name, const char* text) const {
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string dir_;
};

// The two parts are joined into seconds as a double. Callers use only differences between two
// readings.
double now_s() {
  int64_t s = 0, us = 0;
  EXPECT_EQ(0, os_monotonic_time(&s, &us));
  return (double)s + (double)us * 1e-6;
}

// Puts another descriptor on standard input for one test and restores it.
class StdinSwap : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    saved_ = fd_dup(0);
    ASSERT_GE(saved_, 0);
  }
  void TearDown() override {
    fd_dup2(saved_, 0);
    fd_close(saved_);
    os_key_reset();
    TempFolder::TearDown();
  }
  void put_on_stdin(int fd) {
    ASSERT_EQ(0, fd_dup2(fd, 0));
    fd_close(fd);
    os_key_reset();
  }
  // A pipe on standard input; returns its write end.
  int pipe_on_stdin() {
    int p[2];
    EXPECT_EQ(0, fd_pipe(p));
    put_on_stdin(p[0]);
    return p[1];
  }

 private:
  int saved_ = -1;
};

using KeyPoll = StdinSwap;

TEST_F(KeyPoll, PipeWithDataGivesItsCharacters) {
  int w = pipe_on_stdin();
  EXPECT_EQ(0, os_key_waiting()) << "nothing typed yet";
  ASSERT_EQ(3, fd_write(w, "T\nY", 3));
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ(1, os_key_waiting()) << "asking twice consumes nothing";
  EXPECT_EQ('T', os_key_read());
  EXPECT_EQ(1, os_key_waiting()) << "the rest of the line is still there";
  os_key_discard();
  ASSERT_EQ(2, fd_write(w, "y\n", 2));
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('y', os_key_read());
  fd_close(w);
}

TEST_F(KeyPoll, OpenEmptyPipeNeverWaits) {
  int w = pipe_on_stdin();
  double t0 = now_s();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(0, os_key_waiting());
  EXPECT_LT(now_s() - t0, 1.0);
  fd_close(w);
}

TEST_F(KeyPoll, ClosedPipeIsNoKeyEveryTime) {
  int w = pipe_on_stdin();
  ASSERT_EQ(1, fd_write(w, "x", 1));
  fd_close(w);
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('x', os_key_read());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, os_key_waiting());
  EXPECT_EQ(-1, os_key_read());
}

TEST_F(KeyPoll, DevNullIsNoKey) {
  int fd = fd_open_read(NULL_DEVICE);
  ASSERT_GE(fd, 0);
  put_on_stdin(fd);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, os_key_waiting());
}

TEST_F(KeyPoll, ClosedDescriptorIsNoKey) {
  int fd = fd_open_read(NULL_DEVICE);
  ASSERT_GE(fd, 0);
  put_on_stdin(fd);
  fd_close(0);
  EXPECT_EQ(0, os_key_waiting());
  EXPECT_EQ(0, os_key_waiting());
}

TEST_F(KeyPoll, FileOnStdinGivesItsBytesThenEnds) {
  std::string name = path("keys");
  FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::fputs("b\n", f);
  std::fclose(f);
  int fd = fd_open_read(name.c_str());
  ASSERT_GE(fd, 0);
  put_on_stdin(fd);
  EXPECT_EQ(1, os_key_waiting());
  EXPECT_EQ('b', os_key_read());
  os_key_discard();
  EXPECT_EQ(0, os_key_waiting());
  EXPECT_EQ(0, os_key_waiting());
}

// Set by the handler, on whatever thread the system runs it.
std::atomic<int> g_caught{0};
void note_signal(int sig) { g_caught = sig; }

// Every stop way of the system has a name of its own; no other number has one.
TEST(OsSignals, EveryStopWayHasItsOwnName) {
  std::vector<std::string> names;
  for (int way = -1; way < 200; ++way)
    if (const char* name = os_stop_name(way)) names.push_back(name);
#ifdef _WIN32
  const std::vector<std::string> ways = {"SIGINT",     "SIGTERM",     "SIGBREAK",
                                         "CTRL_CLOSE", "CTRL_LOGOFF", "CTRL_SHUTDOWN"};
#else
  const std::vector<std::string> ways = {"SIGHUP", "SIGINT", "SIGTERM"};
#endif
  std::vector<std::string> sorted_ways = ways;
  std::sort(names.begin(), names.end());
  std::sort(sorted_ways.begin(), sorted_ways.end());
  EXPECT_EQ(names, sorted_ways);
  EXPECT_STREQ("SIGINT", os_stop_name(SIGINT));
  EXPECT_STREQ("SIGTERM", os_stop_name(SIGTERM));
  EXPECT_EQ(nullptr, os_stop_name(SIGSEGV));
}

#ifndef _WIN32
TEST(OsSignals, HandlerRunsOnce) {
  g_caught = 0;
  ASSERT_EQ(0, os_signal_once(SIGUSR1, note_signal));
  ASSERT_EQ(0, raise(SIGUSR1));
  EXPECT_EQ(SIGUSR1, g_caught);
  EXPECT_EQ(-1, os_signal_once(-5, note_signal));
}
#endif

// How a process ended by a stop signal's default effect looks from outside.
#ifdef _WIN32
#define ENDED_BY(sig) ::testing::ExitedWithCode(INTERRUPT_EXIT)
#else
#define ENDED_BY(sig) ::testing::KilledBySignal(sig)
#endif

// Marks reached in a death test's child, left as files (Windows' death
// tests do not pass the child's error stream on). The child there runs the
// test again from its start, so a mark's name must not depend on the process.
std::string mark_name(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("brx_os_mark_") + name)).string();
}
void mark(const std::string& name, const std::string& text = "") {
  FILE* f = std::fopen(name.c_str(), "w");
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}
std::string read_mark(const std::string& name) {
  std::string text;
  if (FILE* f = std::fopen(name.c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text += (char)c;
    std::fclose(f);
  }
  return text;
}
class OsSignalsDeathTest : public ::testing::Test {
 protected:
  std::string fresh_mark(const char* name) {
    std::string m = mark_name(name);
    std::remove(m.c_str());
    made_.push_back(m);
    return m;
  }
  void TearDown() override {
    for (const std::string& m : made_) std::remove(m.c_str());
  }
  std::vector<std::string> made_;
};

// One delivery per way: the handler runs for the first request of each way,
// the second of the same way has the default effect and ends the process.
TEST_F(OsSignalsDeathTest, SecondRequestOfAWayEndsTheProcess) {
  std::vector<int> ways = {SIGINT, SIGTERM};
#ifdef SIGHUP
  ways.push_back(SIGHUP);
#endif
  for (int sig : ways) {
    const std::string handled = fresh_mark(("handled_" + std::to_string(sig)).c_str());
    EXPECT_EXIT(
        {
          os_catch_stop_requests(note_signal);
          for (int way : ways) {
            g_caught = 0;
            raise(way);
            if (g_caught != way) std::exit(7);
          }
          mark(handled);
          raise(sig);
          std::exit(0);
        },
        ENDED_BY(sig), "")
        << sig;
    EXPECT_TRUE(std::filesystem::exists(handled)) << sig;
  }
}

#ifndef _WIN32
// A run started under nohup goes on when its terminal closes.
TEST_F(OsSignalsDeathTest, HangupIgnoredFromTheStartStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        g_caught = 0;
        os_catch_stop_requests(note_signal);
        raise(SIGHUP);
        if (g_caught != 0) std::exit(7);
        raise(SIGINT);  // the others are caught
        std::exit(g_caught == SIGINT ? 0 : 8);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// A second interrupt while a checkpoint is written must not end the
// process before the write is whole; it takes effect at the release.
TEST_F(OsSignalsDeathTest, SecondInterruptWhileHeldEndsTheProcessOnlyAtRelease) {
  const std::string whole = fresh_mark("whole"), after = fresh_mark("after_release");
  EXPECT_EXIT(
      {
        os_signal_once(SIGINT, note_signal);
        raise(SIGINT);  // the first: handled, the default is back
        os_hold_stop_signals();
        raise(SIGINT);
        mark(whole);
        os_release_stop_signals();
        mark(after);
        std::exit(0);
      },
      ENDED_BY(SIGINT), "");
  EXPECT_TRUE(std::filesystem::exists(whole)) << "the write went on while held";
  EXPECT_FALSE(std::filesystem::exists(after)) << "the signal took effect at the release";
}

// Threads that spin as the host layer's team and OpenMP's keep them
// between regions; one of them raises a signal when asked.
class busy_workers {
 public:
  explicit busy_workers(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        running_.fetch_add(1);
        while (!stop_.load()) {
          if (int sig = to_raise_.exchange(0)) {
            raise(sig);
            raised_.store(1);
          }
        }
      });
    while (running_.load() < count) {
    }
  }
  // Returns once the signal's handler has returned on the worker.
  void raise_on_a_worker(int sig) {
    to_raise_.store(sig);
    while (!raised_.load()) {
    }
  }
  ~busy_workers() {
    stop_.store(1);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<int> running_{0}, stop_{0}, to_raise_{0}, raised_{0};
  std::vector<std::thread> threads_;
};

// Held while worker threads run, wherever the system delivers it: on a
// worker, or to the process (Linux gives it to a thread that does not
// block it). A first request's handler runs at the release, in the
// releasing thread; a second's default effect ends the process only then.
TEST_F(OsSignalsDeathTest, HeldInEveryThreadWhileWorkersRun) {
  struct row {
    const char* name;
    bool first_used;   // the one delivery already taken
    bool to_process;   // sent to the process instead of raised on a worker
  };
  std::vector<row> rows = {{"second_on_worker", true, false}, {"first_on_worker", false, false}};
#ifndef _WIN32
  rows.push_back({"second_to_process", true, true});
  rows.push_back({"first_to_process", false, true});
#endif
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string whole = fresh_mark((std::string(r.name) + "_whole").c_str());
    const std::string after = fresh_mark((std::string(r.name) + "_after").c_str());
    auto child = [&] {
      g_caught = 0;
      os_signal_once(SIGINT, note_signal);
      if (r.first_used) {
        raise(SIGINT);
        g_caught = 0;
      }
      {
        busy_workers workers(3);
        os_hold_stop_signals();
#ifndef _WIN32
        if (r.to_process)
          kill(getpid(), SIGINT);
        else
#endif
          workers.raise_on_a_worker(SIGINT);
        if (g_caught != 0) std::exit(7);  // the handler ran inside the hold
        mark(whole);
        os_release_stop_signals();
        if (g_caught != SIGINT) std::exit(8);
        mark(after);
      }
      std::exit(0);
    };
    if (r.first_used)
      EXPECT_EXIT(child(), ENDED_BY(SIGINT), "");
    else
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(whole)) << "the process survived the hold";
    EXPECT_EQ(std::filesystem::exists(after), !r.first_used)
        << "a second request ends the process at the release";
  }
}

#ifdef _WIN32
// A console event, generated on a console of the child's own (on Windows
// the child would share the test's), reaches the handler on a thread the
// system creates under the name given; the second ends the process. The
// error code when the system refuses to generate it, else "".
std::string console_event_is_a_stop_request(DWORD event, const char* expected_name,
                                            const std::string& handled,
                                            const std::string& refused) {
  const int REFUSED = 3;
  EXPECT_EXIT(
      {
        FreeConsole();
        if (!AllocConsole()) std::exit(6);
        os_catch_stop_requests(note_signal);
        g_caught = 0;
        if (!GenerateConsoleCtrlEvent(event, 0)) {
          mark(refused, std::to_string(GetLastError()));
          std::exit(REFUSED);
        }
        // The event comes on a thread of its own, a while later.
        for (int wait = 0; wait < 1000 && g_caught == 0; ++wait) Sleep(10);
        const char* name = os_stop_name(g_caught);
        if (!name || std::strcmp(name, expected_name) != 0) std::exit(7);
        mark(handled);
        GenerateConsoleCtrlEvent(event, 0);
        for (int wait = 0; wait < 1000; ++wait) Sleep(10);
        std::exit(8);  // the second one did not end the process
      },
      [&](int code) { return code == INTERRUPT_EXIT || code == REFUSED; }, "");
  if (std::filesystem::exists(refused)) return read_mark(refused);
  EXPECT_TRUE(std::filesystem::exists(handled));
  return "";
}

// Ctrl-C comes through the runtime's SIGINT.
TEST_F(OsSignalsDeathTest, ConsoleCtrlCIsAStopRequest) {
  std::string refused = console_event_is_a_stop_request(
      CTRL_C_EVENT, "SIGINT", fresh_mark("console_ctrl_c"), fresh_mark("refused_ctrl_c"));
  EXPECT_EQ(refused, "") << "GenerateConsoleCtrlEvent failed";
}

// Ctrl-Break comes through the console handler; wine 8 refuses to generate it.
TEST_F(OsSignalsDeathTest, ConsoleCtrlBreakIsAStopRequest) {
  std::string refused =
      console_event_is_a_stop_request(CTRL_BREAK_EVENT, "SIGBREAK", fresh_mark("console_break"),
                                      fresh_mark("refused_break"));
  if (!refused.empty())
    GTEST_SKIP() << "the system refused to generate Ctrl-Break (error " << refused << ")";
}
#endif

TEST(OsSignals, SafeWriteGoesStraightToStandardOutput) {
  std::fflush(stdout);
  int saved = fd_dup(1);
  int p[2];
  ASSERT_EQ(0, fd_pipe(p));
  fd_dup2(p[1], 1);
  fd_close(p[1]);
  errno = 1234;
  os_signal_safe_write("\tSIGINT caught, writing checkpoint.");
  EXPECT_EQ(1234, errno) << "errno is kept for the interrupted code";
  fd_dup2(saved, 1);
  fd_close(saved);
  char buf[100] = {};
  int n = fd_read(p[0], buf, sizeof buf - 1);
  fd_close(p[0]);
  EXPECT_EQ(std::string("\tSIGINT caught, writing checkpoint."), std::string(buf, n > 0 ? n : 0));
}

using OsFiles = TempFolder;

TEST_F(OsFiles, ExclusiveCreationSucceedsOnlyOnce) {
  std::string name = path("results.txt.lck");
  int fd = os_create_exclusive(name.c_str());
  ASSERT_GE(fd, 0);
  os_file_status st;
  ASSERT_EQ(0, os_name_status(name.c_str(), &st));
  EXPECT_EQ(0, st.size);
  EXPECT_TRUE(st.regular);
#ifndef _WIN32
  struct stat mode;
  ASSERT_EQ(0, stat(name.c_str(), &mode));
  EXPECT_TRUE(mode.st_mode & S_IRUSR);
  EXPECT_TRUE(mode.st_mode & S_IWUSR);
#endif
  errno = 0;
  EXPECT_EQ(-1, os_create_exclusive(name.c_str()));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(0, os_close(fd));
  EXPECT_EQ(-1, os_close(fd));
  ASSERT_EQ(0, std::remove(name.c_str()));
  fd = os_create_exclusive(name.c_str());
  EXPECT_GE(fd, 0) << "free again once the file is gone";
  os_close(fd);
  errno = 0;
  EXPECT_EQ(-1, os_create_exclusive(path("missing/x.lck").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

// Names Windows keeps for devices are no files there: a lock of that name
// is refused at once (EINVAL), never taken for one that exists, which would
// make a waiter wait for ever. Elsewhere they are plain names.
TEST_F(OsFiles, DeviceNamesMakeNoLockFiles) {
  for (const char* device : {"COM1.lck", "CON.lck", "nul.txt.lck", "LPT9.lck", "aux"}) {
    std::string name = path(device);
    double t0 = now_s();
    errno = 0;
    int fd = os_create_exclusive(name.c_str());
#ifdef _WIN32
    EXPECT_EQ(-1, fd) << device;
    EXPECT_EQ(EINVAL, errno) << device;
    EXPECT_EQ(-1, os_open_existing(name.c_str())) << device;
#else
    EXPECT_GE(fd, 0) << device;
    os_close(fd);
#endif
    EXPECT_LT(now_s() - t0, 2.0) << device;
  }
  int fd = os_create_exclusive(path("COM10.lck").c_str());
  EXPECT_GE(fd, 0) << "COM10 is a file name";
  os_close(fd);
}

// Every spelling by which Windows opens a device; none is one elsewhere.
TEST_F(OsFiles, DeviceSpellingsAreTold) {
  struct spelling {
    const char* name;
    bool device_on_windows;
  };
  const spelling cases[] = {
      {"NUL", true},          {"nul:", true},          {"nul.txt:", true},
      {"COM1:", true},        {"AUX:", true},          {"CONIN$", true},
      {"conout$", true},      {"\\\\.\\NUL", true},   {"//./COM3", true},
      {"NUL.", true},         {"nul .txt", true},      {"nul.txt.bak", true},
      {"C:nul", true},        {"sub\\con.log", true}, {"sub/Lpt9", true},
      {"COM10", false},       {"nully", false},        {"results.txt", false},
      {"results.txt:", false}, {"sub\\nul\\x.txt", false}, {"C:", false},
  };
  for (const spelling& c : cases) {
#ifdef _WIN32
    EXPECT_EQ(os_names_device(c.name), c.device_on_windows) << c.name;
    if (c.device_on_windows) EXPECT_EQ(os_name_kind_of(c.name), OS_NAME_DEVICE) << c.name;
#else
    EXPECT_FALSE(os_names_device(c.name)) << c.name;
#endif
  }
}

// What a file to be appended to would meet under a name.
TEST_F(OsFiles, NameKindsTellFilesFoldersAndMissingFolders) {
  write_file(path("there.txt"), "x");
  ASSERT_TRUE(std::filesystem::create_directory(path("folder")));
  EXPECT_EQ(os_name_kind_of(path("there.txt").c_str()), OS_NAME_FILE);
  EXPECT_EQ(os_name_kind_of(path("new.txt").c_str()), OS_NAME_NEW);
  EXPECT_EQ(os_name_kind_of(path("folder").c_str()), OS_NAME_FOLDER);
  EXPECT_EQ(os_name_kind_of(path("folder/new.txt").c_str()), OS_NAME_NEW);
  EXPECT_EQ(os_name_kind_of(path("missing/new.txt").c_str()), OS_NAME_NO_FOLDER);
  EXPECT_EQ(os_name_kind_of(path("there.txt/new.txt").c_str()), OS_NAME_NO_FOLDER);
  EXPECT_EQ(os_name_kind_of("plain-name-in-the-working-folder.txt"), OS_NAME_NEW);
#ifndef _WIN32
  EXPECT_EQ(os_name_kind_of("/dev/null"), OS_NAME_DEVICE);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
  EXPECT_EQ(os_name_kind_of(path("fifo").c_str()), OS_NAME_DEVICE);
#endif
}

// A stream is a result's home only when it writes to a regular file.
TEST_F(OsFiles, StreamsOnDevicesAreNoRegularFiles) {
  FILE* file = std::fopen(path("a.txt").c_str(), "a");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(os_stream_is_regular_file(file));
  std::fclose(file);
#ifdef _WIN32
  FILE* device = std::fopen("NUL", "a");
#else
  FILE* device = std::fopen("/dev/null", "a");
#endif
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(os_stream_is_regular_file(device));
  std::fclose(device);
}

TEST_F(OsFiles, AdvisoryLockIsHeldByOneOpenFileAtATime) {
  std::string name = path("results.txt.lck");
  int first = os_create_exclusive(name.c_str());
  ASSERT_GE(first, 0);
  ASSERT_EQ(9, os_write(first, "123 host\n", 9));
  int second = os_open_existing(name.c_str());
  ASSERT_GE(second, 0);
  EXPECT_EQ(0, os_try_lock(first));
  EXPECT_EQ(-1, os_try_lock(second));
  char text[16] = {};
  EXPECT_EQ(9, os_read(second, text, sizeof text - 1)) << "the lock never keeps a reader out";
  EXPECT_STREQ("123 host\n", text);
  EXPECT_EQ(0, os_close(first));
  EXPECT_EQ(0, os_try_lock(second)) << "closing the holder drops its lock";
  os_close(second);
}

TEST_F(OsFiles, StatusTellsFilesApart) {
  std::string a = path("a.lck"), b = path("b.lck");
  int fa = os_create_exclusive(a.c_str()), fb = os_create_exclusive(b.c_str());
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  ASSERT_EQ(4, os_write(fa, "1 h\n", 4));
  os_file_status by_fd, by_name, other, folder;
  ASSERT_EQ(0, os_fd_status(fa, &by_fd));
  ASSERT_EQ(0, os_name_status(a.c_str(), &by_name));
  ASSERT_EQ(0, os_fd_status(fb, &other));
  EXPECT_TRUE(os_same_file(by_fd, by_name));
  EXPECT_FALSE(os_same_file(by_fd, other));
  EXPECT_EQ(4, by_fd.size);
  EXPECT_EQ(4, by_name.size);
  EXPECT_TRUE(by_fd.regular);
  EXPECT_LT(std::llabs((long long)(std::time(nullptr) - by_fd.modified)), 120LL) << "modified just now";
  ASSERT_EQ(0, os_name_status(dir_.c_str(), &folder));
  EXPECT_FALSE(folder.regular);
  errno = 0;
  EXPECT_EQ(-1, os_name_status(path("missing").c_str(), &folder));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, os_open_existing(path("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  os_close(fa);
  os_close(fb);
}

// A stale lock file is removed by a waiter that has it open, while other
// waiters may have it open too; until the last of them closes it, a new
// lock of that name waits (EEXIST), never fails another way. A waiter that
// still holds the removed file open and takes its advisory lock next must
// never find the name still naming that file, or it would remove it again.
TEST_F(OsFiles, OpenFileIsRemovedWhileOthersHoldItOpen) {
  std::string name = path("results.txt.lck");
  int maker = os_create_exclusive(name.c_str());
  ASSERT_GE(maker, 0);
  os_write(maker, "99999 gone\n", 11);
  os_close(maker);
  int remover = os_open_existing(name.c_str()), onlooker = os_open_existing(name.c_str());
  ASSERT_GE(remover, 0);
  ASSERT_GE(onlooker, 0);
  ASSERT_EQ(0, os_try_lock(remover));
  EXPECT_EQ(0, os_remove_open(remover, name.c_str()));
  errno = 0;
  int early = os_create_exclusive(name.c_str());
  if (early >= 0) {
    os_close(early);  // the name went at once
    std::remove(name.c_str());
  } else {
    EXPECT_EQ(EEXIST, errno) << "a file being deleted counts as there";
  }
  os_close(remover);
  ASSERT_EQ(0, os_try_lock(onlooker));
  os_file_status held, named;
  ASSERT_EQ(0, os_fd_status(onlooker, &held));
  if (os_name_status(name.c_str(), &named) == 0)
    EXPECT_FALSE(os_same_file(held, named)) << "the name still names the removed file";
  os_close(onlooker);
  int fresh = os_create_exclusive(name.c_str());
  EXPECT_GE(fresh, 0) << "free once the last one has closed it";
  os_close(fresh);
  std::remove(name.c_str());
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "the removed file is gone under any name";
}

// One process removes a stale lock and soon after its own, while waiters
// still hold each of them open: every removal frees the name, not only the
// first one of the process.
TEST_F(OsFiles, EachOfSeveralRemovalsFreesTheName) {
  std::string name = path("results.txt.lck");
  std::vector<int> onlookers;
  for (int round = 0; round < 3; ++round) {
    int maker = os_create_exclusive(name.c_str());
    ASSERT_GE(maker, 0) << "round " << round;
    os_write(maker, "99999 gone\n", 11);
    os_close(maker);
    int remover = os_open_existing(name.c_str()), onlooker = os_open_existing(name.c_str());
    ASSERT_GE(remover, 0);
    ASSERT_GE(onlooker, 0);
    onlookers.push_back(onlooker);
    ASSERT_EQ(0, os_remove_open(remover, name.c_str()));
    os_close(remover);
    os_file_status held, named;
    ASSERT_EQ(0, os_fd_status(onlooker, &held));
    if (os_name_status(name.c_str(), &named) == 0)
      EXPECT_FALSE(os_same_file(held, named)) << "round " << round << ": the name still names the removed file";
  }
  for (int fd : onlookers) os_close(fd);
  EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "the removed files are gone under any name";
}

#ifndef _WIN32
TEST(OsProcesses, GoneOnlyWhenNoSuchProcessRuns) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(1, os_process_gone(child));
  EXPECT_EQ(getpid(), os_process_id());
  // Process 1 always runs, also where this user may not signal it.
  EXPECT_EQ(0, os_process_gone(1));
}
#else
// Runs this test program again, listing nothing, and waits for its end.
TEST(OsProcesses, GoneOnlyWhenNoSuchProcessRuns) {
  char exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
  std::string line = std::string("\"") + exe + "\" --gtest_filter=-*";
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                             &pi));
  EXPECT_EQ(0, os_process_gone((int)pi.dwProcessId)) << "still running, or not yet reaped";
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  EXPECT_EQ(1, os_process_gone((int)pi.dwProcessId)) << "ended, though a handle is still open";
  CloseHandle(pi.hProcess);
  EXPECT_EQ(1, os_process_gone((int)pi.dwProcessId));
  EXPECT_EQ((int)GetCurrentProcessId(), os_process_id());
}
#endif

TEST(OsProcesses, OwnProcessHostNameAndGroups) {
  EXPECT_EQ(0, os_process_gone(os_process_id()));
  // 0 and negative ids name process groups, never a gone owner.
  EXPECT_EQ(0, os_process_gone(0));
  EXPECT_EQ(0, os_process_gone(-1));
  char host[256];
  ASSERT_EQ(0, os_host_name(host, sizeof host));
  EXPECT_GT(std::strlen(host), 0u);
#ifndef _WIN32
  char expected[256] = "";
  gethostname(expected, sizeof expected);
  EXPECT_STREQ(host, expected);
#endif
  char tiny[2];
  os_host_name(tiny, sizeof tiny);
  EXPECT_LT(std::strlen(tiny), sizeof tiny) << "always terminated";
}

TEST(OsProcesses, MemoryAndCacheFolder) {
  int64_t total = os_memory_bytes(false), available = os_memory_bytes(true);
  EXPECT_GT(total, int64_t(64) << 20);
  EXPECT_GT(available, 0);
  EXPECT_LE(available, total);

  const char* names[] = {"XDG_CACHE_HOME", "HOME", "LOCALAPPDATA"};
  std::string saved[3];
  bool had[3];
  for (int i = 0; i < 3; ++i) {
    const char* v = std::getenv(names[i]);
    had[i] = v != nullptr;
    saved[i] = v ? v : "";
  }
  char folder[64];
#ifdef _WIN32
  set_env("LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\");
  ASSERT_EQ(0, os_cache_folder(folder, sizeof folder));
  EXPECT_STREQ("C:\\Users\\u\\AppData\\Local", folder);
  set_env("LOCALAPPDATA", nullptr);
  EXPECT_EQ(-1, os_cache_folder(folder, sizeof folder));
#else
  set_env("XDG_CACHE_HOME", "/x/cache");
  ASSERT_EQ(0, os_cache_folder(folder, sizeof folder));
  EXPECT_STREQ("/x/cache", folder);
  set_env("XDG_CACHE_HOME", nullptr);
  set_env("HOME", "/home/u");
  ASSERT_EQ(0, os_cache_folder(folder, sizeof folder));
  EXPECT_STREQ("/home/u/.cache", folder);
  set_env("HOME", nullptr);
  EXPECT_EQ(-1, os_cache_folder(folder, sizeof folder));
#endif
  char tiny[4];
  set_env(names[0], "/a/long/folder");
  set_env(names[2], "C:\\a\\long\\folder");
  EXPECT_EQ(-1, os_cache_folder(tiny, sizeof tiny)) << "a folder that does not fit";
  for (int i = 0; i < 3; ++i) set_env(names[i], had[i] ? saved[i].c_str() : nullptr);
}

TEST_F(OsFiles, MakeDirCreatesOneLevel) {
  std::string sub = path("savefiles");
  EXPECT_EQ(0, os_make_dir(sub.c_str()));
  os_file_status st;
  ASSERT_EQ(0, os_name_status(sub.c_str(), &st));
  EXPECT_FALSE(st.regular);
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  errno = 0;
  EXPECT_EQ(-1, os_make_dir(sub.c_str()));
  EXPECT_EQ(EEXIST, errno);
  errno = 0;
  EXPECT_EQ(-1, os_make_dir(path("a/b").c_str()));
  EXPECT_EQ(ENOENT, errno);
}

// Only a regular file opens; anything else is as good as missing and the
// open returns at once (a FIFO without a writer would otherwise wait).
TEST_F(OsFiles, RegularOpenRefusesEverythingButARegularFile) {
  std::string file = path("c10007"), folder = path("worktodo.txt");
  write_text(file, "Test=10007\n");
  ASSERT_TRUE(std::filesystem::create_directory(folder));

  FILE* f = os_fopen_regular(file.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char line[32] = "";
  EXPECT_NE(nullptr, std::fgets(line, sizeof line, f));
  EXPECT_STREQ("Test=10007\n", line);
  std::fclose(f);

  const struct {
    std::string name;
    int error;
  } refused[] = {{folder, EISDIR}, {NULL_DEVICE, EINVAL}, {path("missing"), ENOENT}};
  for (const auto& r : refused) {
    errno = 0;
    EXPECT_EQ(nullptr, os_fopen_regular(r.name.c_str(), "r")) << r.name;
    EXPECT_EQ(r.error, errno) << r.name;
  }
  // Names of devices and names too long for the system: refused, at once.
  const std::string odd[] = {"CON", "COM1", "AUX", "NUL.txt", path(std::string(300, 'x').c_str()),
                             path(std::string(5000, 'y').c_str())};
  for (const auto& name : odd) {
    double t0 = now_s();
    FILE* g = os_fopen_regular(name.c_str(), "r");
    if (g) std::fclose(g);
#ifdef _WIN32
    EXPECT_EQ(nullptr, g) << name;
#endif
    EXPECT_LT(now_s() - t0, 2.0) << name;
  }
#ifndef _WIN32
  std::string fifo = path("t10007");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  errno = 0;
  EXPECT_EQ(nullptr, os_fopen_regular(fifo.c_str(), "r"));
  EXPECT_EQ(EINVAL, errno);
#endif
  errno = 0;
  EXPECT_EQ(nullptr, os_fopen_regular(file.c_str(), "w")) << "for reading only";
  EXPECT_EQ(EINVAL, errno);
}

// Text files: the system's line ends on disk, lines read back the same;
// binary files: the bytes as written.
TEST_F(OsFiles, TextAndBinaryModes) {
  std::string text = path("results.txt"), binary = path("c10007");
  write_text(text, "a\nb\n");
  EXPECT_EQ(OS_PATH_SEP == '\\' ? 6u : 4u, std::filesystem::file_size(text));
  FILE* f = os_fopen_regular(text.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char line[8];
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, f));
  EXPECT_STREQ("a\n", line);
  std::fclose(f);
  FILE* w = std::fopen(binary.c_str(), "wb");
  ASSERT_NE(nullptr, w);
  const unsigned char bytes[] = {'\n', '\r', '\n', 0x1A, 0, '\n'};
  std::fwrite(bytes, 1, sizeof bytes, w);
  std::fclose(w);
  f = os_fopen_regular(binary.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  unsigned char back[16];
  EXPECT_EQ(sizeof bytes, std::fread(back, 1, sizeof back, f));
  EXPECT_EQ(0, std::memcmp(bytes, back, sizeof bytes));
  std::fclose(f);
}

// A result line that failed part way is cut off again; what stdio still
// held is dropped, not written at the close.
TEST_F(OsFiles, StreamSizeSyncAndCutBack) {
  std::string name = path("results.txt");
  write_text(name, "M( 11213 )P\n");
  FILE* f = std::fopen(name.c_str(), "a");
  ASSERT_NE(nullptr, f);
  const int64_t before = os_stream_file_size(f);
  EXPECT_EQ((int64_t)std::filesystem::file_size(name), before);
  std::fputs("M( 11", f);
  EXPECT_EQ(0, os_stream_sync(f));
  EXPECT_GT(os_stream_file_size(f), before) << "synced bytes are on disk";
  std::fputs("213 )C, torn", f);  // still in the buffer
  EXPECT_EQ(0, os_stream_cut_back(f, before));
  std::fclose(f);
  EXPECT_EQ((uintmax_t)before, std::filesystem::file_size(name));
  FILE* g = os_fopen_regular(name.c_str(), "r");
  ASSERT_NE(nullptr, g);
  char line[64] = "";
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, g));
  EXPECT_STREQ("M( 11213 )P\n", line);
  EXPECT_EQ(nullptr, std::fgets(line, sizeof line, g));
  std::fclose(g);
}

std::string whole_file(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return "<missing>";
  std::string text;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The new file takes the old one's place, also where there was none; a
// refused replacement leaves both files as they were.
TEST_F(OsFiles, ReplaceTakesTheOldFilesPlace) {
  std::string from = path("__worktodo__.tmp"), to = path("worktodo.txt");
  write_text(from, "new");
  write_text(to, "old");
  ASSERT_EQ(0, os_replace_file(from.c_str(), to.c_str())) << errno;
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ("new", whole_file(to));
  write_text(from, "first");
  ASSERT_EQ(0, os_replace_file(from.c_str(), path("fresh.txt").c_str())) << errno;
  EXPECT_EQ("first", whole_file(path("fresh.txt")));

  std::string folder = path("savefiles"), read_only = path("locked.txt");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  write_text(read_only, "kept");
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
  const struct {
    std::string to;
    int error;  // 0: whichever the system gives
  } refused[] = {{read_only, EACCES}, {folder, 0}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.to);
    write_text(from, "new");
    errno = 0;
    EXPECT_EQ(-1, os_replace_file(from.c_str(), r.to.c_str()));
    if (r.error) EXPECT_EQ(r.error, errno);
    EXPECT_EQ("new", whole_file(from));
  }
  EXPECT_EQ("kept", whole_file(read_only));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);

  std::remove(from.c_str());
  errno = 0;
  EXPECT_EQ(-1, os_replace_file(from.c_str(), to.c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("new", whole_file(to));
}

// A reader looking at the name while it is replaced over and over always
// finds a file there: the old one is never deleted first.
TEST_F(OsFiles, ReplacedNameIsNeverMissing) {
  std::string from = path("__worktodo__.tmp"), to = path("worktodo.txt");
  write_text(to, "0");
  std::atomic<bool> done{false}, looked{false};
  std::atomic<int> missing{0};
  std::thread reader([&] {
    while (!done) {
      os_file_status st;
      if (os_name_status(to.c_str(), &st) != 0) ++missing;
      looked = true;
    }
  });
  while (!looked) std::this_thread::yield();
  int refusals = 0;
  for (int i = 1; i <= 500; ++i) {
    write_text(from, std::to_string(i).c_str());
    // Windows refuses the replacement while the reader has the file open.
    while (os_replace_file(from.c_str(), to.c_str()) != 0 && refusals < 1000000) ++refusals;
  }
  done = true;
  reader.join();
  EXPECT_LT(refusals, 1000000);
  EXPECT_EQ(0, missing.load());
  EXPECT_EQ("500", whole_file(to));
}

// What a rewrite can tell before it tries: the replacements that would be
// refused, a read-only file and (Windows) one held open by a program that
// shares no deletion.
TEST_F(OsFiles, ReplaceableTellsWhatWouldBeRefused) {
  std::string from = path("__worktodo__.tmp"), to = path("worktodo.txt");
  write_text(to, "old");
  EXPECT_EQ(0, os_replaceable(to.c_str()));
  std::filesystem::permissions(to, std::filesystem::perms::owner_write |
                                       std::filesystem::perms::group_write |
                                       std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  errno = 0;
  EXPECT_EQ(-1, os_replaceable(to.c_str()));
  EXPECT_EQ(EACCES, errno);
  std::filesystem::permissions(to, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(0, os_replaceable(to.c_str()));
  errno = 0;
  EXPECT_EQ(-1, os_replaceable(path("missing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  {
    held_open_file hold(to);
    if (hold.held()) {
      errno = 0;
      EXPECT_EQ(-1, os_replaceable(to.c_str()));
      EXPECT_EQ(EBUSY, errno);
      write_text(from, "new");
      EXPECT_EQ(-1, os_replace_file(from.c_str(), to.c_str())) << "refused as told";
    }
  }
  EXPECT_EQ("old", whole_file(to));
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
  std::string saved = old_tz ? old_tz : "";
  set_env("TZ", "UTC0");
  set_tz();
  char buf[32];
  EXPECT_EQ(9u, os_format_local_time(buf, sizeof buf, "%D ", 86400 * 31));
  EXPECT_STREQ("02/01/70 ", buf);
  EXPECT_EQ(9u, os_format_local_time(buf, sizeof buf, "%T ", 3661));
  EXPECT_STREQ("01:01:01 ", buf);
  EXPECT_EQ(9u, os_format_local_time(buf, sizeof buf, "%%%H:%M%y%%", 3661));
  EXPECT_STREQ("%01:0170%", buf);
  char tiny[4] = "xyz";
  EXPECT_EQ(0u, os_format_local_time(tiny, sizeof tiny, "%Y-%m-%d", 0));
  EXPECT_STREQ("", tiny);
  struct tm t;
  ASSERT_EQ(0, os_local_time(86400 * 31 + 3661, &t));
  EXPECT_EQ(1, t.tm_mday);
  EXPECT_EQ(1, t.tm_mon);
  EXPECT_EQ(70, t.tm_year);
  EXPECT_EQ(1, t.tm_hour);
  EXPECT_EQ(1, t.tm_sec);
  set_env("TZ", old_tz ? saved.c_str() : nullptr);
  set_tz();
}

TEST(OsText, FolderPartOfAPath) {
  const bool windows = OS_PATH_SEP == '\\';
  const struct {
    const char* path;
    size_t length;
  } cases[] = {
      {"worktodo.txt", 0},
      {"sub/worktodo.txt", 4},
      {"/dev/shm/w/worktodo.txt", 11},
      {"a/b/", 4},
      {"", 0},
      {"sub\\worktodo.txt", windows ? 4u : 0u},
      {"C:worktodo.txt", windows ? 2u : 0u},
      {"C:\\x/y\\worktodo.txt", windows ? 7u : 5u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.length, os_folder_length(c.path)) << c.path;
}

TEST(OsText, CaseInsensitiveCompare) {
  EXPECT_EQ(0, os_strncasecmp("TEST=11213", "test=", 5));
  EXPECT_EQ(0, os_strncasecmp("DoubleCheck=", "DOUBLECHECK=", 12));
  EXPECT_EQ(0, os_strncasecmp("n/a,xyz", "N/A", 3));
  EXPECT_LT(os_strncasecmp("abc", "abd", 3), 0);
  EXPECT_GT(os_strncasecmp("Test", "Tes", 4), 0);
  EXPECT_EQ(0, os_strncasecmp("abc", "abd", 2));
}

}  // namespace

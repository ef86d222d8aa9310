// Key commands typed into a running test on a real terminal, and a test run
// with keys enabled but nothing on standard input.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ll_reference.h"
#include "support/run_program.h"

namespace {

constexpr int WAIT_S = 180;

// The program on the slave side of a pseudo-terminal: canonical input, so a
// key arrives with its line end, no echo, and output without CR insertion.
// Wine's console draws the screen on the terminal with cursor moves, so
// there the output goes to a pipe instead, and the keys still come from
// the console on the terminal.
struct pty_run {
  pid_t pid = -1;
  int master = -1;
  int output = -1;  // the pipe of the output, when not the terminal
  std::string out;
  bool closed = false;
};

pty_run start_on_pty(const std::string& dir, const std::vector<std::string>& args) {
  termios tio;
  std::memset(&tio, 0, sizeof tio);
  tio.c_iflag = ICRNL;
  tio.c_oflag = 0;
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  tio.c_lflag = ICANON | ISIG;
  tio.c_cc[VINTR] = 3;
  tio.c_cc[VEOF] = 4;
  tio.c_cc[VMIN] = 1;
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  pty_run run;
  int output[2] = {-1, -1};
  if (testing_windows_build() && pipe(output) != 0) return run;
  run.pid = forkpty(&run.master, nullptr, &tio, nullptr);
  if (run.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (output[1] >= 0) {
      dup2(output[1], 1);
      dup2(output[1], 2);
      close(output[0]);
      close(output[1]);
    }
    if (testing_windows_build()) fix_address_layout_for_wine();
    std::vector<char*> argv;
    if (!emulator_under_test().empty())
      argv.push_back(const_cast<char*>(emulator_under_test().c_str()));
    argv.push_back(const_cast<char*>(program_under_test().c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (output[1] >= 0) {
    close(output[1]);
    run.output = output[0];
  }
  return run;
}

// Reads what the terminal shows for up to wait_ms; false once it is closed.
bool pump(pty_run& run, int wait_ms) {
  if (run.closed) return false;
  pollfd pfd[2] = {{run.master, POLLIN, 0}, {run.output, POLLIN, 0}};
  if (poll(pfd, run.output >= 0 ? 2 : 1, wait_ms) <= 0) return true;
  char buf[65536];
  // What the console draws on the terminal is read and dropped.
  if (run.output >= 0 && (pfd[0].revents & POLLIN)) (void)!read(run.master, buf, sizeof buf);
  const int from = run.output >= 0 ? run.output : run.master;
  if (!(pfd[run.output >= 0 ? 1 : 0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  ssize_t r = read(from, buf, sizeof buf);
  if (r <= 0) {  // EIO once the program has gone, or the end of the pipe
    run.closed = true;
    return false;
  }
  run.out.append(buf, (size_t)r);
  // A Windows program ends its lines with CR-LF.
  if (run.output >= 0)
    for (size_t at; (at = run.out.find("\r\n")) != std::string::npos;) run.out.erase(at, 1);
  return true;
}

// Waits until `pattern` matches the output after `from`; `groups` gets the
// whole match and its groups.
bool wait_for(pty_run& run, const std::string& pattern, size_t from,
              std::vector<std::string>* groups = nullptr, int timeout_s = WAIT_S) {
  std::regex re(pattern);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    bool open = true;
    if (std::chrono::steady_clock::now() > end) open = false;
    std::string tail = run.out.substr(std::min(from, run.out.size()));
    std::smatch m;
    if (std::regex_search(tail, m, re)) {
      if (groups) groups->assign(m.begin(), m.end());
      return true;
    }
    if (!open || !pump(run, 50)) {
      // One last look at what came with the final read.
      tail = run.out.substr(std::min(from, run.out.size()));
      if (!std::regex_search(tail, m, re)) return false;
      if (groups) groups->assign(m.begin(), m.end());
      return true;
    }
  }
}

void type(pty_run& run, const std::string& text) {
  ASSERT_EQ(write(run.master, text.data(), text.size()), (ssize_t)text.size());
}

// Sends a signal and collects the rest; returns the exit code, or -1000 - the
// signal that ended the program.
int finish(pty_run& run, int sig) {
  if (sig) kill(run.pid, sig);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_S);
  while (pump(run, 50)) {
    if (std::chrono::steady_clock::now() > end) {
      kill(run.pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(run.pid, &status, 0);
  close(run.master);
  if (run.output >= 0) close(run.output);
  run.output = -1;
  run.pid = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1000 - WTERMSIG(status);
}

// Types a key until its answer shows: a key typed while the program is
// still setting up waits on the terminal, one typed right behind a key the
// program discards with its line may be dropped.
bool press_until(pty_run& run, const std::string& key, const std::string& answer, size_t from,
                 std::vector<std::string>* found = nullptr) {
  for (int attempt = 0; attempt < 5; attempt++) {
    type(run, key + "\n");
    if (wait_for(run, answer, from, found, WAIT_S / 5)) return true;
  }
  return false;
}

class TerminalKeys : public ::testing::Test {
 protected:
  // Large enough to keep running while keys are typed, small enough to set
  // up quickly; reports every 500 iterations.
  static constexpr int P = 216091;

  void SetUp() override {
    write_file(dir_.file("Brannoxel.ini"),
               "CheckpointIterations=100000\n"
               "ReportIterations=500\n"
               "OutputHInterval=0\n"
               "OutputString=0\n"
               "OutputHeader=0\n"
               "WorkFile=worktodo.txt\n"
               "ResultsFile=results.txt\n");
  }
  void TearDown() override {
    if (run_.pid > 0) finish(run_, SIGKILL);
  }

  // Starts the test and returns its FFT length in K.
  int start() {
    run_ = start_on_pty(dir_.path(), {"-k", std::to_string(P)});
    std::vector<std::string> m;
    if (!wait_for(run_, "Starting M" + std::to_string(P) + " fft length = (\\d+)K\n", 0, &m)) {
      ADD_FAILURE() << "no start line:\n" << run_.out;
      return -1;
    }
    return std::stoi(m[1]);
  }

  // A stop at any point leaves a checkpoint whose residue the reference
  // confirms; a run that has already finished has its result line instead.
  void expect_stop_state_correct() {
    int code = finish(run_, SIGINT);
    EXPECT_EQ(code, 0) << run_.out;
    std::smatch m;
    std::regex result("M\\( " + std::to_string(P) + " \\)C, 0x([0-9a-f]{16}),");
    if (std::regex_search(run_.out, m, result)) {
      EXPECT_EQ(std::stoull(m[1], nullptr, 16), ref_ll_res64(P, P - 2));
      return;
    }
    std::string image = read_file(dir_.file("c" + std::to_string(P)));
    size_t w = (P + 31) / 32;
    ASSERT_EQ(image.size(), 4 * (w + 10));
    std::vector<uint32_t> words(w + 10);
    std::memcpy(words.data(), image.data(), image.size());
    uint32_t next = words[w + 2], offset = words[w + 3];
    ASSERT_GT(next, 1u);
    std::vector<uint32_t> expect = ref_rotate_words(P, ref_ll_words(P, next - 1), offset);
    std::vector<uint32_t> residue(words.begin(), words.begin() + w);
    EXPECT_TRUE(residue == expect) << "checkpoint at iteration " << next - 1 << " differs";
  }

  temp_dir dir_;
  pty_run run_;
};

TEST_F(TerminalKeys, ListsSettingsAndIgnoresUnknownKeys) {
  int k = start();
  ASSERT_GT(k, 0);
  size_t from = run_.out.size();
  ASSERT_TRUE(press_until(run_, "z", "results file +results.txt\n", from)) << run_.out;
  std::string listing = run_.out.substr(from);
  std::string expect_re =
      "  -- fft count                      \\d+\n"
      "  -- current fft                    " + std::to_string(k) + "K\n"
      "  -- smallest fft for this exponent \\d+K\n"
      "  -- largest fft for this exponent  \\d+K\n"
      "  -- square threads                 \\d+\n"
      "  -- splice threads                 \\d+\n"
      "  -- checkpoint interval            100000\n"
      "  -- report interval                500\n"
      "  -- error check interval           100\n"
      "  -- error reset percent            85\n"
      "  -- error limit                    40\n"
      "  -- polite flag                    0\n"
      "  -- polite value                   1\n"
      "  -- sleep flag                     0\n"
      "  -- sleep value                    100\n"
      "  -- 64 bit carry flag              0\n"
      "  -- save all checkpoints flag      0\n"
      "  -- device number                  0\n"
      "  -- savefile folder                savefiles\n"
      "  -- ini file                       Brannoxel.ini\n"
      "  -- input file                     worktodo.txt\n"
      "  -- results file                   results.txt\n";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex(expect_re))) << listing;
  std::string first = m[0];

  // Keys without a command, the upper-case forms of commands among them.
  size_t quiet = run_.out.size();
  for (const char* key : {"M", "Z", "X", "7", " "}) {
    type(run_, std::string(key) + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The run goes on: another progress line comes.
  ASSERT_TRUE(wait_for(run_, "Iteration \\d+ / " + std::to_string(P), run_.out.size())) << run_.out;
  size_t second_from = run_.out.size();
  EXPECT_EQ(run_.out.substr(quiet, second_from - quiet).find(" -- "), std::string::npos)
      << run_.out.substr(quiet);
  ASSERT_TRUE(press_until(run_, "z", "results file +results.txt\n", second_from)) << run_.out;
  std::string again = run_.out.substr(second_from);
  ASSERT_TRUE(std::regex_search(again, m, std::regex(expect_re))) << again;
  EXPECT_EQ(std::string(m[0]), first);
  expect_stop_state_correct();
}

TEST_F(TerminalKeys, FftKeysRestartOnTheNextAndPreviousLength) {
  int k = start();
  ASSERT_GT(k, 0);
  const std::string continuing =
      "\nContinuing M" + std::to_string(P) + " @ iteration (\\d+) with fft length (\\d+)K, +[0-9.]+% done\n\n";
  size_t from = run_.out.size();
  std::vector<std::string> m;
  ASSERT_TRUE(press_until(run_, "F", " -- Increasing fft length\\.\n", from)) << run_.out;
  ASSERT_TRUE(wait_for(run_, continuing, from, &m)) << run_.out.substr(from);
  int larger = std::stoi(m[2]);
  EXPECT_GT(larger, k);
  EXPECT_GT(std::stoi(m[1]), 1);

  from = run_.out.size();
  ASSERT_TRUE(press_until(run_, "f", " -- Decreasing fft length\\.\n", from)) << run_.out;
  ASSERT_TRUE(wait_for(run_, continuing, from, &m)) << run_.out.substr(from);
  EXPECT_EQ(std::stoi(m[2]), k);
  expect_stop_state_correct();
}

TEST_F(TerminalKeys, TimerResetMovesTheBaseline) {
  ASSERT_GT(start(), 0);
  // Let some iterations pass so that a moved baseline is told apart from the
  // fresh start's.
  ASSERT_TRUE(wait_for(run_, "Iteration 2000 / ", 0)) << run_.out;
  size_t from = run_.out.size();
  ASSERT_TRUE(press_until(run_, "n", " -- resetting timer\\.\n", from)) << run_.out;
  // The next progress line measures from the new baseline.
  ASSERT_TRUE(wait_for(run_, "Iteration \\d+ / ", run_.out.size())) << run_.out;
  int code = finish(run_, SIGINT);
  EXPECT_EQ(code, 0) << run_.out;
  std::string image = read_file(dir_.file("c" + std::to_string(P)));
  size_t w = (P + 31) / 32;
  ASSERT_EQ(image.size(), 4 * (w + 10));
  std::vector<uint32_t> words(w + 10);
  std::memcpy(words.data(), image.data(), image.size());
  uint32_t next = words[w + 2], base = words[w + 6];
  EXPECT_GT(base, 2000u) << "baseline iteration";
  EXPECT_LE(base, next);
  EXPECT_GE(words[w + 4], words[w + 5]) << "baseline time beyond the total";
}

TEST_F(TerminalKeys, OutputFormatIsReloadedFromTheIniFile) {
  ASSERT_GT(start(), 0);
  ASSERT_TRUE(wait_for(run_, "Iteration \\d+ / " + std::to_string(P), 0)) << run_.out;
  write_file(dir_.file("Brannoxel.ini"),
             "ReportIterations=500\n"
             "OutputString=KEYS %p at %i err %x3!\n"
             "OutputHeader=KEYHEAD %p\n"
             "OutputHInterval=3\n");
  size_t from = run_.out.size();
  ASSERT_TRUE(press_until(run_, "m", " -- refreshing output format options\\.\n", from)) << run_.out;
  std::vector<std::string> m;
  const std::string line = "KEYS +" + std::to_string(P) + " at +(\\d+) err 0\\.\\d{3}!\n";
  ASSERT_TRUE(wait_for(run_, "KEYHEAD %p\n" + line + line + "KEYHEAD %p\n" + line, from, &m))
      << run_.out.substr(from);

  // Without OutputHInterval the built-in line comes back.
  write_file(dir_.file("Brannoxel.ini"), "OutputString=KEYS\n");
  from = run_.out.size();
  ASSERT_TRUE(press_until(run_, "m", " -- refreshing output format options\\.\n", from)) << run_.out;
  ASSERT_TRUE(wait_for(run_, "Iteration \\d+ / " + std::to_string(P) + ", 0x[0-9a-f]{16},", run_.out.size()))
      << run_.out.substr(from);
  expect_stop_state_correct();
}

// Keys enabled with nothing to read: the test runs to its right result.
TEST(KeysWithoutInput, RunsToTheCorrectResult) {
  const int p = 10007;
  const uint64_t expect = ref_ll_res64(p, p - 2);
  char want[64];
  std::snprintf(want, sizeof want, "M( %d )C, 0x%016" PRIx64 ",", p, expect);
  struct input_case {
    const char* name;
    bool devnull;
    bool closed;
  };
  for (const input_case& c : {input_case{"/dev/null", true, false}, input_case{"closed", false, true},
                              input_case{"ended pipe", false, false}}) {
    temp_dir dir;
    run_options opt;
    opt.dir = dir.path();
    opt.timeout_s = 600;
    // Checkpoints during the run: files opened then must not be taken for input.
    const std::string args = "-k -c 2000 -x 1000 " + std::to_string(p);
    if (c.closed) {
      opt.program = "/bin/sh";
      opt.emulator = "";
      if (emulator_under_test().empty())
        opt.args = {"-c", "exec \"$0\" " + args + " <&-", program_under_test()};
      else
        opt.args = {"-c", "exec \"$0\" \"$1\" " + args + " <&-", emulator_under_test(),
                    program_under_test()};
    } else {
      opt.args = {"-k", "-c", "2000", "-x", "1000", std::to_string(p)};
      opt.stdin_devnull = c.devnull;
    }
    run_result r = run_program(opt);
    EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(want), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find(" -- "), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(read_text_file(dir.file("results.txt")).find(want), std::string::npos) << c.name;
  }
}

}  // namespace

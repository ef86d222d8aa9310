/*
 * Starts a program in a child process with its three standard streams on pipes, gathers what it
 * prints and reports how it ended. start_program hands out a running_program that owns the process
 * and the descriptors; the wait functions and finish_program read through pump, which adds to its
 * out and err and marks a closed stream with -1. finish_program must come last, since it closes
 * the input and reaps the process. Separate helpers convert line ends for the Windows build.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

std::string from_environment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : otherwise;
}

bool is_windows_program(const std::string& path) {
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

// Appends what a program wrote; a Windows program's CR-LF becomes LF, also
// when the pair is split between two reads.
void append_output(std::string& to, const char* bytes, size_t n, bool crlf) {
  for (size_t i = 0; i < n; ++i) {
    // Looks at the last byte already kept rather than at this buffer, so "a\r" followed by "\nb"
    // in the next read gives "a\nb". A lone CR stays.
    if (crlf && bytes[i] == '\n' && !to.empty() && to.back() == '\r') to.pop_back();
    to.push_back(bytes[i]);
  }
}

}  // namespace

const std::string& program_under_test() {
  // Read once, at the first call; changing the variable later in the same process has no effect.
  static const std::string program = from_environment("BRANNOXEL_TEST_PROGRAM", BRANNOXEL_BIN);
  return program;
}

const std::string& emulator_under_test() {
  static const std::string emulator = from_environment("BRANNOXEL_TEST_EMULATOR", "");
  return emulator;
}

bool testing_windows_build() { return is_windows_program(program_under_test()); }

int stop_signal() { return testing_windows_build() ? SIGINT : SIGTERM; }

const char* stop_signal_name() { return testing_windows_build() ? "SIGINT" : "SIGTERM"; }

bool ended_by_interrupt(const run_result& r) {
  return r.term_signal == SIGINT || (testing_windows_build() && r.exit_code == 0x3A);
}

void fix_address_layout_for_wine() {
  // The argument 0xffffffff only asks for the current personality; the flag is then added to it,
  // so the other bits stay as they are. The setting survives exec, which is why the child calls
  // this before execvp.
  const int now = personality(0xffffffff);
  if (now != -1) personality((unsigned long)now | ADDR_NO_RANDOMIZE);
}

running_program start_program(const run_options& opt) {
  // Also a Windows program started by a shell named among the arguments.
  const bool windows = is_windows_program(opt.program) ||
                       std::any_of(opt.args.begin(), opt.args.end(), is_windows_program);
  int out[2], err[2], in[2];
  if (pipe(out) || pipe(err) || pipe(in)) throw std::runtime_error("pipe failed");
  running_program rp;
  rp.pid = fork();
  if (rp.pid < 0) throw std::runtime_error("fork failed");
  if (rp.pid == 0) {
    // Done before execvp, so a relative program path with a slash in it is looked up from opt.dir.
    // Exit status 127 is what a shell gives for a command it cannot find.
    if (chdir(opt.dir.c_str()) != 0) _exit(127);
    if (opt.stdin_devnull) {
      int fd = open("/dev/null", O_RDONLY);
      dup2(fd, 0);
    } else {
      dup2(in[0], 0);
    }
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The copies on 0, 1 and 2 remain. If the child kept in[1], it would itself hold its input
    // open and never read an end of file.
    for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]}) close(fd);
    for (auto& kv : opt.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    if (windows) fix_address_layout_for_wine();
    std::vector<char*> argv;
    if (!opt.emulator.empty()) argv.push_back(const_cast<char*>(opt.emulator.c_str()));
    argv.push_back(const_cast<char*>(opt.program.c_str()));
    for (auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  rp.crlf = windows;
  // While the parent held these write ends, reading the output would never reach its end and pump
  // would never return false.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  rp.out_fd = out[0];
  rp.err_fd = err[0];
  rp.in_fd = in[1];
  // With neither /dev/null nor a text given, in_fd stays open for the caller to write to, until
  // finish_program closes it.
  if (opt.stdin_devnull) {
    close(rp.in_fd);
    rp.in_fd = -1;
  } else if (!opt.stdin_text.empty()) {
    ssize_t left = (ssize_t)opt.stdin_text.size();
    const char* p = opt.stdin_text.data();
    while (left > 0) {
      ssize_t w = write(rp.in_fd, p, left);
      if (w <= 0) break;
      p += w;
      left -= w;
    }
    close(rp.in_fd);
    rp.in_fd = -1;
  }
  return rp;
}

namespace {

// One round of reading whatever is ready; false once both pipes are closed.
bool pump(running_program& rp, int wait_ms) {
  pollfd fds[2];
  int count = 0;
  if (rp.out_fd >= 0) fds[count++] = {rp.out_fd, POLLIN, 0};
  if (rp.err_fd >= 0) fds[count++] = {rp.err_fd, POLLIN, 0};
  if (count == 0) return false;
  // A timeout also returns true: it means the pipes are still open, and the callers compare their
  // own clock with their deadline.
  if (poll(fds, count, wait_ms) <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // A hang-up counts as ready, so that the read below returns 0 and the stream gets closed.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t r = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == rp.out_fd;
    if (r <= 0) {
      close(fds[i].fd);
      (is_out ? rp.out_fd : rp.err_fd) = -1;
    } else {
      append_output(is_out ? rp.out : rp.err, buf, (size_t)r, rp.crlf);
    }
  }
  return true;
}

}  // namespace

namespace {

bool wait_for_text(running_program& rp, std::string running_program::*text,
                   const std::string& needle, int timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while ((rp.*text).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // With both pipes closed no more text can come, so the wait ends before its timeout.
    if (!pump(rp, 50)) return (rp.*text).find(needle) != std::string::npos;
  }
  return true;
}

}  // namespace

bool wait_for_output(running_program& rp, const std::string& needle, int timeout_s) {
  return wait_for_text(rp, &running_program::out, needle, timeout_s);
}

bool wait_for_error_output(running_program& rp, const std::string& needle, int timeout_s) {
  return wait_for_text(rp, &running_program::err, needle, timeout_s);
}

run_result finish_program(running_program& rp, int timeout_s) {
  // Gives an end of file to a program that still waits for input, so that it can end by itself.
  if (rp.in_fd >= 0) {
    close(rp.in_fd);
    rp.in_fd = -1;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // The output is read before waitpid, because a program blocked on a full pipe would never exit.
  while (pump(rp, 50)) {
    if (std::chrono::steady_clock::now() > end) {
      kill(rp.pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(rp.pid, &status, 0);
  // Tells the destructor that the process is reaped; otherwise it would signal a process id the
  // system may have given to another process.
  rp.pid = -1;
  while (pump(rp, 0)) {
  }
  run_result r;
  r.out = rp.out;
  r.err = rp.err;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

run_result run_program(const run_options& opt) {
  running_program rp = start_program(opt);
  return finish_program(rp, opt.timeout_s);
}

std::string text_from_program(const std::string& bytes) {
  if (!testing_windows_build()) return bytes;
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      // One such line gives back all bytes unchanged: "a\r\nb\r\n" becomes "a\nb\n", but
      // "a\r\nb\n" stays as it is.
      if (text.empty() || text.back() != '\r') return bytes;  // a line not ended by CR-LF
      text.pop_back();
    }
    text.push_back(bytes[i]);
  }
  return text;
}

std::string text_for_program(const std::string& text) {
  if (!testing_windows_build()) return text;
  std::string bytes;
  for (char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return bytes;
}

std::string read_text_file(const std::string& path) { return text_from_program(read_file(path)); }

void write_text_file(const std::string& path, const std::string& text) {
  write_file(path, text_for_program(text));
}

run_options options_in(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options opt;
  opt.args = args;
  opt.dir = dir.path();
  opt.stdin_devnull = true;
  opt.timeout_s = 300;
  return opt;
}

// Swaps with the default member values, so the source is left with pid -1 and closed descriptors,
// and its destructor kills nothing.
running_program::running_program(running_program&& other) noexcept { *this = std::move(other); }

// The program held before goes to other, whose destructor ends it if it still runs.
running_program& running_program::operator=(running_program&& other) noexcept {
  std::swap(pid, other.pid);
  std::swap(out_fd, other.out_fd);
  std::swap(err_fd, other.err_fd);
  std::swap(in_fd, other.in_fd);
  std::swap(out, other.out);
  std::swap(err, other.err);
  std::swap(crlf, other.crlf);
  return *this;
}

running_program::~running_program() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  for (int fd : {out_fd, err_fd, in_fd})
    if (fd >= 0) close(fd);
}

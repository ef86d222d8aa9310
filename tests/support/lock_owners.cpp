/*
 * Supplies process ids, host names and file ages from which tests build lock files. For the
 * Windows build each id comes from a helper program that prints its Windows id and computer name;
 * otherwise plain forked children serve. A sleeping helper has two ids, the Unix one used to kill
 * it and the Windows one written in locks, and a process-wide table links them. Whatever
 * start_sleeping_process returns must go to end_process, which clears that entry.
 */
#include "support/lock_owners.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <utility>
#include <sstream>
#include <stdexcept>

#include "support/run_program.h"

namespace {

// The Windows helper's "<id> <computer name>", from a run of it that the
// caller ends; empty when it is not built.
struct windows_process {
  running_program run;
  pid_t id = -1;
  std::string host;
};

windows_process start_windows_process(bool wait) {
#ifdef BRANNOXEL_WINDOWS_PROCESS
  run_options opt;
  opt.program = BRANNOXEL_WINDOWS_PROCESS;
  if (wait) opt.args = {"wait"};
  else opt.stdin_devnull = true;
  opt.timeout_s = 120;
  windows_process w;
  w.run = start_program(opt);
  // The newline shows that the whole line has arrived; parsing earlier could cut the id or the
  // name short.
  if (!wait_for_output(w.run, "\n", opt.timeout_s))
    throw std::runtime_error("the Windows process helper showed no id: " + w.run.err);
  std::istringstream line(w.run.out);
  line >> w.id >> w.host;
  return w;
#else
  (void)wait;
  throw std::runtime_error("no Windows process helper: the cross compiler was not found");
#endif
}

// The sleeping Windows helpers by their Unix process: their Windows id and
// the standard input that keeps them.
std::map<pid_t, std::pair<pid_t, int>>& windows_helpers() {
  static std::map<pid_t, std::pair<pid_t, int>> helpers;
  return helpers;
}

}  // namespace

std::string this_host_name() {
  if (testing_windows_build()) {
    // The helper is run once and its answer kept for later calls. If it throws, the static stays
    // unset and the next call tries again.
    static const std::string host = [] {
      windows_process w = start_windows_process(false);
      finish_program(w.run, 60);
      return w.host;
    }();
    return host;
  }
  char host[256] = "";
  gethostname(host, sizeof host);
  // gethostname need not terminate a name it had to truncate.
  host[sizeof host - 1] = '\0';
  return host;
}

std::string lock_owner_line(pid_t pid, const std::string& host) {
  return std::to_string(pid) + " " + host + "\n";
}

pid_t ended_process_id() {
  if (testing_windows_build()) {
    windows_process w = start_windows_process(false);
    finish_program(w.run, 60);
    return w.id;
  }
  pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which must not run
  // or be flushed twice.
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, the child stays a zombie whose id still counts as existing.
  waitpid(child, &status, 0);
  return child;
}

pid_t start_sleeping_process() {
  if (testing_windows_build()) {
    windows_process w = start_windows_process(true);
    // It lives on past this run's end, until end_process.
    const pid_t pid = w.run.pid;
    windows_helpers()[pid] = {w.id, w.run.in_fd};
    // The process and its input descriptor now belong to the table, so the run must no longer
    // refer to them.
    w.run.pid = -1;
    w.run.in_fd = -1;
    return pid;
  }
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  return child;
}

pid_t owner_id(pid_t sleeping_process) {
  auto it = windows_helpers().find(sleeping_process);
  return it == windows_helpers().end() ? sleeping_process : it->second.first;
}

void end_process(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  auto it = windows_helpers().find(child);
  if (it != windows_helpers().end()) {
    close(it->second.second);
    // The system may reuse this Unix id; a stale entry would make owner_id answer with the old
    // Windows id.
    windows_helpers().erase(it);
  }
}

bool age_file(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  // Both access and modification time are set, counted back from now and not from the file's
  // earlier time.
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

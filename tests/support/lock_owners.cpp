/*
 * Supplies what tests need to stage a lock file: its owner line, a process that runs or has ended,
 * and an old time stamp. A child from start_sleeping_process has to be given to end_process, which
 * kills and reaps it.
 */
#include "support/lock_owners.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

std::string this_host_name() {
  char host[256] = "";
  gethostname(host, sizeof host);
  // gethostname may leave a cut name without its terminator.
  host[sizeof host - 1] = '\0';
  return host;
}

std::string lock_owner_line(pid_t pid, const std::string& host) {
  return std::to_string(pid) + " " + host + "\n";
}

pid_t ended_process_id() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Reaping frees the id; an unreaped child would still exist as a zombie.
  waitpid(child, &status, 0);
  return child;
}

pid_t start_sleeping_process() {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  return child;
}

void end_process(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

bool age_file(const std::string& path, int seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

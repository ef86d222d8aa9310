#include "platform/os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- time ----

int os_monotonic_time(int64_t* seconds, int64_t* microseconds) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
  *seconds = (int64_t)ts.tv_sec;
  *microseconds = (int64_t)(ts.tv_nsec / 1000);
  return 0;
}

void os_sleep_ms(unsigned ms) {
  timespec want{(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L}, left;
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void os_wait_word(const void* word, uint32_t value) {
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void os_wake_word_all(const void* word) {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

int os_local_time(time_t t, struct tm* out) { return localtime_r(&t, out) ? 0 : -1; }

size_t os_format_local_time(char* buf, size_t size, const char* format, time_t t) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  tm local;
  if (os_local_time(t, &local) != 0) return 0;
  size_t n = strftime(buf, size, format, &local);
  if (n == 0) buf[0] = '\0';
  return n;
}

// ---- console keys ----

static bool g_input_ended = false;

// Characters stdio has already taken from the descriptor but not handed out.
static bool stdio_holds_input() {
#if defined(__GLIBC__)
  return stdin->_IO_read_ptr < stdin->_IO_read_end;
#else
  return false;
#endif
}

int os_key_waiting() {
  if (g_input_ended) return 0;
  if (stdio_holds_input()) return 1;
  pollfd p{0, POLLIN, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) {
    if (errno == EINTR) return 0;
    g_input_ended = true;
    return 0;
  }
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) {
    g_input_ended = true;
    return 0;
  }
  // Readable or hung up: a read returns at once, with a character or with
  // the end of input. Keep the character for the caller.
  int c = std::getc(stdin);
  if (c == EOF) {
    std::clearerr(stdin);
    g_input_ended = true;
    return 0;
  }
  std::ungetc(c, stdin);
  return 1;
}

int os_key_read() {
  if (g_input_ended) return -1;
  int c = std::getc(stdin);
  if (c == EOF) {
    std::clearerr(stdin);
    g_input_ended = true;
    return -1;
  }
  return c;
}

void os_key_discard() { __fpurge(stdin); }

void os_key_reset() {
  g_input_ended = false;
  __fpurge(stdin);
  std::clearerr(stdin);
}

// ---- signals ----
// One trampoline stays installed for every signal handled here, so that a
// held stop signal is held in every thread: the mask would hold it in the
// calling thread only, and the kernel hands a process's signal to any
// thread that does not block it, OpenMP's and FFTW's workers among them.
// The handler for one delivery is kept in a slot, a held signal is marked
// pending, and the default effect is the signal's own, raised again.

typedef void (*signal_handler)(int);
constexpr int SIGNAL_SLOTS = 65;
static std::atomic<signal_handler> g_handlers[SIGNAL_SLOTS];
static std::atomic<int> g_pending[SIGNAL_SLOTS];
static std::atomic<int> g_held{0};
static const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
static_assert(std::atomic<signal_handler>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "used inside signal handlers");

static bool is_stop_signal(int sig) {
  for (int s : stop_signals)
    if (s == sig) return true;
  return false;
}

// The process ends with the signal's own status, as without a handler.
static void take_default_effect(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  // Inside its own handler the signal is blocked: it stays pending on this
  // thread until the unblock.
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

static void deliver(int sig) {
  signal_handler h = g_handlers[sig].exchange(nullptr);
  if (h)
    h(sig);
  else
    take_default_effect(sig);
}

static void trampoline(int sig) {
  const int saved_errno = errno;
  if (sig > 0 && sig < SIGNAL_SLOTS) {
    bool now = true;
    if (is_stop_signal(sig) && g_held.load()) {
      g_pending[sig].store(1);
      // Released meanwhile: whoever takes the pending mark delivers it.
      now = !g_held.load() && g_pending[sig].exchange(0) != 0;
    }
    if (now) deliver(sig);
  }
  errno = saved_errno;
}

int os_signal_once(int sig, void (*handler)(int)) {
  if (sig <= 0 || sig >= SIGNAL_SLOTS) return -1;
  g_handlers[sig].store(handler);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = trampoline;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) == 0) return 0;
  g_handlers[sig].store(nullptr);
  return -1;
}

int os_catch_stop_requests(void (*handler)(int)) {
  int failed = 0;
  for (int sig : stop_signals) {
    // A process started to ignore hangups (nohup) runs on after its terminal closes.
    struct sigaction was;
    if (sig == SIGHUP && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN)
      continue;
    failed |= os_signal_once(sig, handler);
  }
  return failed ? -1 : 0;
}

const char* os_stop_name(int way) {
  switch (way) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return nullptr;
  }
}

void os_signal_safe_write(const char* text) {
  const int saved_errno = errno;  // the interrupted code may be about to read it
  size_t left = 0;
  while (text[left]) ++left;
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, text, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text += n;
    left -= (size_t)n;
  }
  errno = saved_errno;
}

void os_hold_stop_signals() { g_held.store(1); }

void os_release_stop_signals() {
  g_held.store(0);
  for (int sig : stop_signals)
    if (g_pending[sig].exchange(0) != 0) deliver(sig);
}

// ---- files ----

bool os_names_device(const char*) { return false; }

os_name_kind os_name_kind_of(const char* name) {
  struct stat st;
  if (stat(name, &st) == 0) {
    if (S_ISREG(st.st_mode)) return OS_NAME_FILE;
    return S_ISDIR(st.st_mode) ? OS_NAME_FOLDER : OS_NAME_DEVICE;
  }
  if (errno == ENOTDIR) return OS_NAME_NO_FOLDER;
  if (errno != ENOENT) return OS_NAME_NEW;
  // Missing: is it the file or its folder?
  const char* slash = std::strrchr(name, '/');
  if (!slash) return OS_NAME_NEW;
  std::string folder(name, slash == name ? 1 : size_t(slash - name));
  if (stat(folder.c_str(), &st) != 0) return errno == EACCES ? OS_NAME_NEW : OS_NAME_NO_FOLDER;
  return S_ISDIR(st.st_mode) ? OS_NAME_NEW : OS_NAME_NO_FOLDER;
}

bool os_stream_is_regular_file(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

FILE* os_fopen_regular(const char* name, const char* mode) {
  if (mode[0] != 'r' || std::strchr(mode, '+')) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int why = 0;
  if (fstat(fd, &st) != 0)
    why = errno;
  else if (!S_ISREG(st.st_mode))
    why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (why != 0) {
    close(fd);
    errno = why;
    return nullptr;
  }
  // Regular files never block; the flag only mattered for the open.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, mode);
  if (!f) {
    int why = errno;
    close(fd);
    errno = why;
  }
  return f;
}

int os_create_exclusive(const char* name) {
  return open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
}

int os_open_existing(const char* name) {
  return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int64_t os_read(int fd, void* buf, size_t n) {
  ssize_t got;
  while ((got = read(fd, buf, n)) < 0 && errno == EINTR) {
  }
  return (int64_t)got;
}

int64_t os_write(int fd, const void* buf, size_t n) {
  ssize_t put;
  while ((put = write(fd, buf, n)) < 0 && errno == EINTR) {
  }
  return (int64_t)put;
}

static void fill_status(const struct stat& s, os_file_status* st) {
  st->regular = S_ISREG(s.st_mode);
  st->size = (int64_t)s.st_size;
  st->modified = s.st_mtime;
  st->volume = (uint64_t)s.st_dev;
  st->index = (uint64_t)s.st_ino;
}

int os_fd_status(int fd, os_file_status* st) {
  struct stat s;
  if (fstat(fd, &s) != 0) return -1;
  fill_status(s, st);
  return 0;
}

int os_name_status(const char* name, os_file_status* st) {
  struct stat s;
  if (stat(name, &s) != 0) return -1;
  fill_status(s, st);
  return 0;
}

int os_remove_open(int, const char* name) { return unlink(name); }

int64_t os_stream_file_size(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return (int64_t)st.st_size;
}

int os_stream_sync(FILE* f) {
  if (std::fflush(f) != 0 || std::ferror(f)) return -1;
  if (fsync(fileno(f)) != 0 && errno != EINVAL) return -1;
  return 0;
}

int os_stream_cut_back(FILE* f, int64_t size) {
  // Bytes a failed write left in the buffer would be tried again at close.
  __fpurge(f);
  int fd = fileno(f);
  while (ftruncate(fd, (off_t)size) != 0)
    if (errno != EINTR) return -1;
  return 0;
}

static bool read_only(const struct stat& st) {
  return S_ISREG(st.st_mode) && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
}

int os_replace_file(const char* from, const char* to) {
  // rename(2) would replace a read-only file, which Windows refuses.
  struct stat st;
  if (lstat(to, &st) == 0 && read_only(st)) {
    errno = EACCES;
    return -1;
  }
  return rename(from, to);
}

int os_replaceable(const char* name) {
  struct stat st;
  if (lstat(name, &st) != 0) return -1;
  if (read_only(st)) {
    errno = EACCES;
    return -1;
  }
  return 0;  // no open keeps a file from being replaced here
}

int os_close(int fd) { return close(fd); }

int os_make_dir(const char* path) { return mkdir(path, 0777); }

int os_try_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : -1; }

// ---- processes ----

int os_process_id() { return (int)getpid(); }

int64_t os_memory_bytes(bool available) {
  if (available) {
    if (FILE* f = std::fopen("/proc/meminfo", "r")) {
      char line[256];
      long long kb = -1;
      while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1) break;
      }
      std::fclose(f);
      if (kb >= 0) return (int64_t)kb * 1024;
    }
  }
  long long pages = sysconf(available ? _SC_AVPHYS_PAGES : _SC_PHYS_PAGES);
  long long page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? (int64_t)(pages * page) : 0;
}

int os_cache_folder(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  int len = -1;
  if (xdg && *xdg)
    len = std::snprintf(buf, size, "%s", xdg);
  else if (home && *home)
    len = std::snprintf(buf, size, "%s/.cache", home);
  if (len <= 0 || (size_t)len >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int os_host_name(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  if (gethostname(buf, size) != 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[size - 1] = '\0';  // a cut name need not be terminated
  return 0;
}

int os_process_gone(int pid) {
  if (pid <= 0) return 0;  // 0 and negative ids name process groups
  return kill((pid_t)pid, 0) != 0 && errno == ESRCH ? 1 : 0;
}

// ---- text ----

int os_strncasecmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

// Lock files: a shared file is opened only after "<name>.lck" has been
// created exclusively, and the lock goes once the file is closed. The lock
// file names its maker, "<process id> <host name>", so that a lock left by
// a process that is gone can be taken over.
#include "app/lockfile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os/os.h"
#include "testrun/testrun.h"

lock_entry lock_table[LOCK_TABLE_SIZE];
uint32_t lock_count = 0;
int lock_wait_stopped = 0;

// A lock file that names no owner (empty: an older build wrote none; or a
// line torn or in another form) counts as left behind once it is this old;
// a live holder keeps a lock for moments only.
constexpr time_t OWNERLESS_LOCK_STALE_S = 60;
// Any lock file this old is left behind, whoever it names: a holder that
// was killed leaves its pid to the next process of that id (Windows gives
// ids out again soon), and another build's ids or host name may not be
// this one's to judge.
constexpr time_t ABANDONED_LOCK_S = 600;
// How often a waiter looks again whether the lock's owner is still there.
constexpr unsigned OWNER_CHECK_MS = 1000;
// A stop request is seen this soon during a wait.
constexpr unsigned STOP_POLL_MS = 100;
constexpr size_t HOST_NAME_SIZE = 256;

// The lock name "%.250s.lck" must fit in 250 characters.
constexpr size_t LOCKABLE_NAME_MAX = LOCK_NAME_MAX - 4;

// Removed through its own descriptor before it is closed: a waiter that has
// the file open to look at its owner would otherwise keep its name alive
// on Windows after the delete, find the owner gone and report a lock that
// was released as a stale one.
static void release_lock(const lock_entry* e) {
  if (e->fd < 0) return;
  if (os_remove_open(e->fd, e->lock_name) != 0) std::perror("Failed to delete lockfile");
  if (os_close(e->fd) != 0) std::perror("Failed to close lockfile");
}

// The process whose locks the exit hook releases; a forked child that only
// inherited the table must not take its parent's locks away.
static int lock_owner = 0;

// A process that ends on a failure exit while it holds a lock would keep
// every later opener waiting; close each file and drop its lock on the way out.
static void release_locks_at_exit() {
  if (os_process_id() != lock_owner) return;
  while (lock_count > 0) {
    lock_entry* e = &lock_table[--lock_count];
    if (e->stream) std::fclose(e->stream);
    release_lock(e);
  }
}

// Whether the existing lock file lock_name is one this process holds.
static bool held_by_us(const char* lock_name) {
  os_file_status existing;
  if (os_name_status(lock_name, &existing) != 0) return false;
  for (uint32_t i = 0; i < lock_count; i++) {
    os_file_status held;
    if (lock_table[i].fd >= 0 && os_fd_status(lock_table[i].fd, &held) == 0 &&
        os_same_file(held, existing))
      return true;
  }
  return false;
}

static void write_owner(int fd) {
  char host[HOST_NAME_SIZE];
  os_host_name(host, sizeof host);
  char line[HOST_NAME_SIZE + 32];
  int len = std::snprintf(line, sizeof line, "%d %s\n", os_process_id(), host);
  if (len <= 0) return;
  // A short write leaves a line no waiter reads as a gone owner: it waits.
  os_write(fd, line, static_cast<size_t>(len));
}

// Reads the owner line "<pid> <host>\n" as write_owner makes it; false for
// any other text, and for a pid no process can have.
static bool parse_owner(const char* text, int* pid, char* host, size_t host_size) {
  long long id = 0;
  const char* c = text;
  for (; *c >= '0' && *c <= '9'; ++c) {
    id = id * 10 + (*c - '0');
    if (id > INT_MAX) return false;
  }
  if (c == text || id == 0 || *c++ != ' ') return false;
  size_t len = 0;
  for (; *c > ' ' && *c != 0x7f; ++c) {
    if (len + 1 >= host_size) return false;
    host[len++] = *c;
  }
  host[len] = '\0';
  if (len == 0) return false;
  if (*c == '\r') ++c;
  if (c[0] != '\n' || c[1] != '\0') return false;
  *pid = int(id);
  return true;
}

// Whether the maker of the open lock file fd is gone: a process of this host
// that no longer runs (or this process's own id on a lock it does not hold,
// left by an earlier process of that id), nobody named in an old file, or
// anybody in a file older than a holder ever keeps one.
static bool owner_gone(int fd, const os_file_status& st, const char* lock_name) {
  const time_t age = std::time(nullptr) - st.modified;
  if (age > ABANDONED_LOCK_S) return true;
  const bool old = age > OWNERLESS_LOCK_STALE_S;
  char text[HOST_NAME_SIZE + 32];
  int64_t got = st.size == 0 ? 0 : os_read(fd, text, sizeof text - 1);
  if (got < 0) return false;
  text[got] = '\0';
  int pid = 0;
  char host[HOST_NAME_SIZE];
  if (!parse_owner(text, &pid, host, sizeof host)) return old;
  char ours[HOST_NAME_SIZE];
  // Host names know no case (a Windows computer name is in capitals).
  if (os_host_name(ours, sizeof ours) != 0 || os_strncasecmp(host, ours, sizeof ours) != 0)
    return false;
  if (pid == os_process_id()) return !held_by_us(lock_name);
  return os_process_gone(pid) == 1;
}

enum lock_look { LOCK_STAYS, LOCK_GONE };

// Removes the lock file when its owner is gone. Waiters that found the same
// stale file meet at the advisory lock on it: one removes it, and only while
// the name still is that file, so a lock made in the meantime stays.
static lock_look remove_if_stale(const char* lock_name) {
  int fd = os_open_existing(lock_name);
  if (fd < 0) return errno == ENOENT ? LOCK_GONE : LOCK_STAYS;
  lock_look look = LOCK_STAYS;
  os_file_status held, named;
  if (os_fd_status(fd, &held) == 0 && held.regular && owner_gone(fd, held, lock_name) &&
      os_try_lock(fd) == 0) {
    if (os_name_status(lock_name, &named) != 0) {
      look = LOCK_GONE;
    } else if (os_same_file(named, held) && os_remove_open(fd, lock_name) == 0) {
      std::fprintf(stderr, "Removed stale lock file %.250s.\n", lock_name);
      look = LOCK_GONE;
    }
  }
  os_close(fd);
  return look;
}

// Sleeps ms milliseconds; false as soon as a stop has been requested.
static bool sleep_unless_stopped(unsigned ms) {
  while (ms > 0) {
    if (stop_requested) return false;
    unsigned slice = ms < STOP_POLL_MS ? ms : STOP_POLL_MS;
    os_sleep_ms(slice);
    ms -= slice;
  }
  return !stop_requested;
}

FILE* fopen_locked(const char* name, const char* mode) {
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = std::atexit(release_locks_at_exit) == 0;
  lock_owner = os_process_id();

  // Written to a device name (NUL on Windows), a result would be lost
  // while it seemed saved.
  if (os_names_device(name)) {
    std::fprintf(stderr, "Cannot open %.250s: It names a device, not a file.\n", name);
    return nullptr;
  }
  size_t len = std::strlen(name);
  if (len > LOCKABLE_NAME_MAX) {
    std::fprintf(stderr, "Cannot open %.250s: Name too long.\n", name);
    return nullptr;
  }
  if (lock_count >= LOCK_TABLE_SIZE) {
    std::fprintf(stderr, "Cannot open %.250s: Too many locked files.\n", name);
    return nullptr;
  }
  lock_entry* e = &lock_table[lock_count];
  std::memcpy(e->lock_name, name, len);  // "%.250s.lck", the name known to fit
  std::memcpy(e->lock_name + len, ".lck", 5);

  lock_wait_stopped = 0;
  int fd;
  int wait_ms = 0;
  unsigned since_owner_check = OWNER_CHECK_MS;  // look at the owner at once
  while ((fd = os_create_exclusive(e->lock_name)) < 0) {
    if (errno != EEXIST) {
      std::perror("Cannot open lockfile");
      break;
    }
    // Waiting on our own lock would never end.
    if (wait_ms == 0 && held_by_us(e->lock_name)) {
      std::fprintf(stderr, "Cannot open %.250s: Already locked by this process.\n", name);
      return nullptr;
    }
    if (since_owner_check >= OWNER_CHECK_MS) {
      since_owner_check = 0;
      if (remove_if_stale(e->lock_name) == LOCK_GONE) continue;
    }
    if (wait_ms == 0) std::fprintf(stderr, "%.250s is locked, waiting ...\n", name);
    if (wait_ms < 1000) wait_ms++;
    // A stop ends the wait: the caller keeps its state for the next run.
    if (!sleep_unless_stopped(static_cast<unsigned>(wait_ms))) {
      lock_wait_stopped = 1;
      return nullptr;
    }
    since_owner_check += static_cast<unsigned>(wait_ms);
  }
  if (fd >= 0) write_owner(fd);
  e->fd = fd;
  if (fd >= 0 && wait_ms > 0) {
    std::printf("Locked %.250s\n", name);
    std::fflush(stdout);
  }

  FILE* f = std::fopen(name, mode);
  if (!f) {
    release_lock(e);
    return nullptr;
  }
  e->stream = f;
  lock_count++;
  return f;
}

int fclose_locked(FILE* stream) {
  if (!stream) return -1;
  for (uint32_t i = 0; i < lock_count; i++) {
    if (lock_table[i].stream != stream) continue;
    // The file is complete before the next process may take the lock.
    int result = std::fclose(stream);
    release_lock(&lock_table[i]);
    for (uint32_t k = i + 1; k < lock_count; k++) lock_table[k - 1] = lock_table[k];
    lock_count--;
    return result;
  }
  std::fputs("File was not locked!\n", stderr);
  return std::fclose(stream);
}

// Lock files: a shared file is opened only after "<name>.lck" has been
// created exclusively, and the lock goes once the file is closed.
#include "app/lockfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/os.h"

lock_entry lock_table[LOCK_TABLE_SIZE];
uint32_t lock_count = 0;

// The lock name "%.250s.lck" must fit in 250 characters.
constexpr size_t LOCKABLE_NAME_MAX = LOCK_NAME_MAX - 4;

static void release_lock(const lock_entry* e) {
  if (e->fd < 0) return;
  if (os_close(e->fd) != 0) std::perror("Failed to close lockfile");
  if (std::remove(e->lock_name) != 0) std::perror("Failed to delete lockfile");
}

// The process whose locks the exit hook releases; a forked child that only
// inherited the table must not take its parent's locks away.
static pid_t lock_owner = 0;

// A process that ends on a failure exit while it holds a lock would keep
// every later opener waiting; close each file and drop its lock on the way out.
static void release_locks_at_exit() {
  if (getpid() != lock_owner) return;
  while (lock_count > 0) {
    lock_entry* e = &lock_table[--lock_count];
    if (e->stream) std::fclose(e->stream);
    release_lock(e);
  }
}

// Whether the existing lock file lock_name is one this process holds.
static bool held_by_us(const char* lock_name) {
  struct stat existing;
  if (stat(lock_name, &existing) != 0) return false;
  for (uint32_t i = 0; i < lock_count; i++) {
    struct stat held;
    if (lock_table[i].fd >= 0 && fstat(lock_table[i].fd, &held) == 0 &&
        held.st_dev == existing.st_dev && held.st_ino == existing.st_ino)
      return true;
  }
  return false;
}

FILE* fopen_locked(const char* name, const char* mode) {
  static bool exit_hook = false;
  if (!exit_hook) exit_hook = std::atexit(release_locks_at_exit) == 0;
  lock_owner = getpid();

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

  int fd;
  int wait_ms = 0;
  while ((fd = os_create_exclusive(e->lock_name)) < 0) {
    if (errno != EEXIST) {
      std::perror("Cannot open lockfile");
      break;
    }
    if (wait_ms == 0) {
      // Waiting on our own lock would never end.
      if (held_by_us(e->lock_name)) {
        std::fprintf(stderr, "Cannot open %.250s: Already locked by this process.\n", name);
        return nullptr;
      }
      std::fprintf(stderr, "%.250s is locked, waiting ...\n", name);
    }
    if (wait_ms < 1000) wait_ms++;
    os_sleep_ms(static_cast<unsigned>(wait_ms));
  }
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

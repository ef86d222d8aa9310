/*
 * Sets up file system conditions that tests need: a small disk, a folder that refuses writes, a
 * folder on another device and a file mounted over another. Setup problems do not throw here but
 * leave their reason in why_not, which a test can show when it skips. Destructors undo only what
 * was achieved, going by mounted, as_root or a path that is not empty.
 */
#include "support/mounts.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

small_tmpfs::small_tmpfs(const char* size) {
  if (geteuid() != 0) {
    why_not = "mounting a tmpfs needs root";
    return;
  }
  const std::string options = std::string("size=") + size;
  if (mount("tmpfs", where.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_not = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    return;
  }
  mounted = true;
}

small_tmpfs::~small_tmpfs() {
  // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
  if (mounted) umount2(where.path().c_str(), MNT_DETACH);
}

bool small_tmpfs::make_read_only() {
  if (!mounted) return false;
  if (mount("tmpfs", where.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0)
    return true;
  why_not = std::string("cannot remount the tmpfs read-only: ") + std::strerror(errno);
  return false;
}

// Root is not stopped by permission bits, so it needs a read-only mount; other users get a plain
// folder with its write bits cleared. For them the failed mount of disk does not matter and its
// reason is not copied.
refusing_folder::refusing_folder() : disk("1m"), as_root(geteuid() == 0) {
  if (as_root && !disk.mounted) why_not = disk.why_not;
}

refusing_folder::~refusing_folder() {
  // Writable again, so that the folder can be removed.
  if (!as_root) chmod(plain.path().c_str(), 0755);
}

bool refusing_folder::seal() {
  if (!why_not.empty()) return false;
  if (as_root) {
    if (!disk.make_read_only()) {
      why_not = disk.why_not;
      return false;
    }
    return true;
  }
  // Without write permission no entry can be created, renamed or removed, yet the folder can still
  // be listed and its files opened.
  if (chmod(plain.path().c_str(), 0555) != 0) {
    why_not = std::string("cannot take the folder's write permission: ") + std::strerror(errno);
    return false;
  }
  return true;
}

folder_elsewhere::folder_elsewhere(const std::string& than) {
  struct stat here, shm;
  if (stat(than.c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode)) {
    why_not = "no /dev/shm on this machine";
    return;
  }
  // Different device numbers are the point: a rename between the two folders cannot work as a
  // plain move within one file system.
  if (here.st_dev == shm.st_dev) {
    why_not = "/dev/shm is on the same file system as " + than;
    return;
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char name[] = "/dev/shm/brx-test-XXXXXX";
  if (!mkdtemp(name)) {
    why_not = std::string("cannot make a folder in /dev/shm: ") + std::strerror(errno);
    return;
  }
  path_ = name;
}

folder_elsewhere::~folder_elsewhere() {
  std::error_code ignored;
  // An empty path_ means that no folder was made, so nothing is removed.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

file_bind_mount::file_bind_mount(const std::string& source, const std::string& target)
    : target_(target) {
  if (geteuid() != 0) {
    why_not = "a bind mount needs root";
    return;
  }
  // The target must already exist; until the unmount its path shows the source file and its own
  // content is hidden.
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_not = std::string("cannot bind-mount a file here: ") + std::strerror(errno);
    return;
  }
  mounted = true;
}

file_bind_mount::~file_bind_mount() {
  if (mounted) umount2(target_.c_str(), MNT_DETACH);
}

// Folders on file systems of their own, for the tests of files that meet a
// full disk, a folder that takes no new file, another file system or a
// file that cannot be replaced. Linux only (the end-to-end tests).
#pragma once

#include <string>

#include "support/files.h"

// A tmpfs of `size` (as mount takes it, "64k") on a fresh directory,
// unmounted again however the test ends. Root only: why_not says why not.
struct small_tmpfs {
  temp_dir where;
  bool mounted = false;
  std::string why_not;
  explicit small_tmpfs(const char* size = "64k");
  ~small_tmpfs();
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  // Remounts it read-only: its files stay readable, no file is made,
  // changed, renamed or removed. True when done.
  bool make_read_only();
};

// A folder whose files are read but in which no new file can be made:
// without its write permission for a user that permissions bind, a tmpfs
// mounted read-only for one they do not (root). Fill it with write_file
// before seal(); ready once seal() says true (why_not otherwise).
struct refusing_folder {
  small_tmpfs disk;
  temp_dir plain;
  bool as_root;
  std::string why_not;
  refusing_folder();
  ~refusing_folder();
  const std::string& path() const { return as_root ? disk.where.path() : plain.path(); }
  std::string file(const std::string& name) const { return path() + "/" + name; }
  bool seal();
};

// A fresh folder on another file system than `than` (under /dev/shm),
// removed again with its files; empty path() and why_not when there is
// none.
struct folder_elsewhere {
  std::string why_not;
  explicit folder_elsewhere(const std::string& than);
  ~folder_elsewhere();
  folder_elsewhere(const folder_elsewhere&) = delete;
  folder_elsewhere& operator=(const folder_elsewhere&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file `source` mounted over the file `target` (root only): `target`
// reads as source does, but no rename replaces it and no unlink removes it.
struct file_bind_mount {
  bool mounted = false;
  std::string why_not;
  file_bind_mount(const std::string& source, const std::string& target);
  ~file_bind_mount();
  file_bind_mount(const file_bind_mount&) = delete;
  file_bind_mount& operator=(const file_bind_mount&) = delete;

 private:
  std::string target_;
};

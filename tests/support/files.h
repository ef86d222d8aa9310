// Temporary folders and whole files for tests: portable, so the Windows
// build of the unit tests has them too.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system temp folder, removed with its contents:
// when it goes out of scope, or when the process that made it ends through
// exit() (a death test's child, which runs the test anew, ends that way).
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
// A text file as this build's runtime reads it: CR-LF lines as LF on Windows.
std::string read_text(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
// ASCII text as UTF-16 with its byte-order mark, as Notepad saves
// "Unicode" text.
std::string utf16_text(const std::string& ascii, bool little_endian);
// The names in folder that start with prefix, sorted.
std::vector<std::string> files_named_from(const std::string& prefix, const std::string& folder);

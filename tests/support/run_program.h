// Runs the built program in a directory and collects what it leaves.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A fresh directory under the system temp folder, removed with its contents.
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

struct run_options {
  std::vector<std::string> args;  // after the program name
  std::string dir = ".";
  std::string stdin_text;  // fed on standard input, then closed
  bool stdin_devnull = false;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  int timeout_s = 900;
  std::string program = BRANNOXEL_BIN;
};

struct run_result {
  int exit_code = -1000;  // 0..255 as the shell sees it (-1 shows as 255)
  int term_signal = 0;    // non-zero when ended by a signal
  std::string out, err;
};

// The usual run of a test: in dir, no input, five minutes at most.
run_options options_in(const temp_dir& dir, const std::vector<std::string>& args);
run_result run_program(const run_options& opt);

// A program left running, for tests that signal it or type into it.
struct running_program {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1, in_fd = -1;
  std::string out, err;
};
running_program start_program(const run_options& opt);
// Reads output until `needle` shows on standard output or the timeout passes.
bool wait_for_output(running_program& rp, const std::string& needle, int timeout_s);
// The same for the error stream.
bool wait_for_error_output(running_program& rp, const std::string& needle, int timeout_s);
// Collects the rest of the output and the exit status.
run_result finish_program(running_program& rp, int timeout_s = 900);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

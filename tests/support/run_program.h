// Runs the built program in a directory and collects what it leaves.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

// The program the end-to-end tests run: this build's own, unless
// BRANNOXEL_TEST_PROGRAM names another (the Windows build), started through
// BRANNOXEL_TEST_EMULATOR when that is set (wine). Unset, nothing changes.
const std::string& program_under_test();
const std::string& emulator_under_test();
// The program under test is a Windows one: its console output and text
// files end lines with CR-LF, it sees no SIGTERM, and names the host and
// its processes as Windows does.
bool testing_windows_build();
// The stop signal the tests send: SIGTERM, or for the Windows build, to
// which Windows sends no SIGTERM from outside, the console interrupt that
// SIGINT to wine becomes. Its name as the program reports it.
int stop_signal();
const char* stop_signal_name();
// For a forked child about to start a Windows program through wine: turns
// address randomization off for it. Wine keeps its shared user data at a
// fixed address, which the randomly placed heap takes about once in some
// thousand starts; wine then ends at once with status 1, telling it only
// on its error channel.
void fix_address_layout_for_wine();
// Why a test cannot run on the Windows build under wine: skips it there.
#define SKIP_UNDER_WINE(why) \
  if (testing_windows_build()) GTEST_SKIP() << "not under wine: " << why

// This build's own program, run directly: the other side of the tests of
// files that pass between the builds.
constexpr const char* native_program() { return BRANNOXEL_BIN; }

struct run_options {
  std::vector<std::string> args;  // after the program name
  std::string dir = ".";
  std::string stdin_text;  // fed on standard input, then closed
  bool stdin_devnull = false;
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  int timeout_s = 900;
  std::string program = program_under_test();
  std::string emulator = emulator_under_test();  // runs the program when not empty
};

struct run_result {
  int exit_code = -1000;  // 0..255 as the shell sees it (-1 shows as 255)
  int term_signal = 0;    // non-zero when ended by a signal
  std::string out, err;
};

// The usual run of a test: in dir, no input, five minutes at most.
run_options options_in(const temp_dir& dir, const std::vector<std::string>& args);
run_result run_program(const run_options& opt);
// The program was ended by an interrupt it left to the system: SIGINT, or
// for the Windows build the exit status of a process ended by Ctrl-C
// (STATUS_CONTROL_C_EXIT, of which wine passes on the low byte).
bool ended_by_interrupt(const run_result& r);

// A program left running, for tests that signal it or type into it. One
// still running when this goes (a test that failed before finishing it) is
// killed and reaped, so that it writes nothing into a removed folder.
struct running_program {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1, in_fd = -1;
  std::string out, err;  // CR-LF line ends of a Windows program read as LF
  bool crlf = false;
  running_program() = default;
  running_program(running_program&& other) noexcept;
  running_program& operator=(running_program&& other) noexcept;
  ~running_program();
};
running_program start_program(const run_options& opt);
// Reads output until `needle` shows on standard output or the timeout passes.
bool wait_for_output(running_program& rp, const std::string& needle, int timeout_s);
// The same for the error stream.
bool wait_for_error_output(running_program& rp, const std::string& needle, int timeout_s);
// Collects the rest of the output and the exit status.
run_result finish_program(running_program& rp, int timeout_s = 900);

// A text file the program under test wrote, with LF line ends: a Windows
// program's CR-LF lines are read as LF, and its file is returned as it is,
// so that any comparison shows them, when any line ends otherwise.
std::string read_text_file(const std::string& path);
// Writes text with the line ends of the program under test.
void write_text_file(const std::string& path, const std::string& text);
// The same conversions on text in memory.
std::string text_from_program(const std::string& bytes);
std::string text_for_program(const std::string& text);

// How the Windows build's test programs end as CTest sees them under wine:
// through the small program that tells their whole exit code, with all
// they printed, however abruptly they ended. The children are this test
// program again, told by the environment how to end.
#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/os.h"
#include "support/portable.h"

namespace {

const char* const END_AS = "BRX_TEST_END_AS";

struct ended {
  DWORD code;
  std::string output;  // standard output and error, as they came
};

// Runs windows_exit_code.exe with the arguments, its output and that of
// what it runs read from one pipe, with `how` in the environment.
ended run_reporter(const std::string& args, const char* how) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE from_child = nullptr, to_parent = nullptr;
  EXPECT_TRUE(CreatePipe(&from_child, &to_parent, &inherit, 0));
  SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = to_parent;
  si.hStdError = to_parent;
  std::string line = std::string("\"") + BRANNOXEL_WINDOWS_EXIT_CODE + "\" " + args;
  set_env(END_AS, how);
  PROCESS_INFORMATION pi;
  const bool started =
      CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  unset_env(END_AS);
  CloseHandle(to_parent);
  ended e = {~0u, ""};
  EXPECT_TRUE(started) << line;
  if (started) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(from_child, buf, sizeof buf, &got, nullptr) && got > 0) e.output.append(buf, got);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &e.code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(from_child);
  return e;
}

// Whether `line` stands on a line of its own in the output (ended by a
// new line of either system).
bool on_its_own_line(const std::string& output, const std::string& line) {
  for (size_t at = output.find("\n" + line); at != std::string::npos;
       at = output.find("\n" + line, at + 1)) {
    const size_t end = at + 1 + line.size();
    if (end < output.size() && (output[end] == '\r' || output[end] == '\n')) return true;
  }
  return false;
}

void handled(int) {}

// In a child: prints a part of a line, then ends as the environment says.
void end_as_told(const char* how) {
  std::printf("a line cut short");
  if (std::strcmp(how, "crash") == 0) *static_cast<volatile int*>(nullptr) = 1;
  if (std::strcmp(how, "stop") == 0) {
    // The first is handled, the second has the default effect.
    os_signal_once(SIGINT, handled);
    std::raise(SIGINT);
    std::raise(SIGINT);
  }
  if (std::strcmp(how, "abort") == 0) std::abort();
  std::_Exit(std::atoi(how));
}

TEST(WindowsExitCode, AbruptEndsShowTheirOutputAndTheirWholeCode) {
  if (const char* how = std::getenv(END_AS)) end_as_told(how);

  char self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
  const std::string child = std::string("\"") + self +
                            "\" --gtest_filter=WindowsExitCode.AbruptEndsShowTheirOutputAndTheirWholeCode";
  struct end_case {
    const char* how;
    DWORD code;
    const char* told;  // the line told after the output, or null
  };
  const end_case cases[] = {
      {"0", 0, nullptr},
      {"1", 1, nullptr},
      {"7", 7, "unit_tests.exe exited with 0x00000007"},
      {"256", 0x100, "unit_tests.exe exited with 0x00000100"},
      {"abort", 3, "unit_tests.exe exited with 0x00000003"},
      {"stop", 0xC000013A, "unit_tests.exe exited with 0xC000013A"},
      {"crash", 0xC0000005, "unit_tests.exe exited with 0xC0000005"},
  };
  for (const end_case& c : cases) {
    ended e = run_reporter(child, c.how);
    EXPECT_EQ(e.code, c.code) << c.how << "\n" << e.output;
    EXPECT_NE(e.output.find("a line cut short"), std::string::npos) << c.how << "\n" << e.output;
    if (c.told)
      EXPECT_TRUE(on_its_own_line(e.output, c.told)) << c.how << "\n" << e.output;
    else
      EXPECT_EQ(e.output.find("exited with"), std::string::npos) << c.how << "\n" << e.output;
  }
}

TEST(WindowsExitCode, ProgramThatCannotStartIsTold) {
  ended e = run_reporter("no-such-program.exe", "0");
  EXPECT_EQ(e.code, 2u);
  EXPECT_NE(e.output.find("windows_exit_code: cannot start no-such-program.exe (error "),
            std::string::npos)
      << e.output;
}

}  // namespace

// Lock owners for the Windows build of the unit tests, which run inside a
// Windows process themselves: owners are Windows processes made here.
#include <windows.h>

#include <chrono>
#include <filesystem>

#include "support/lock_owners.h"

namespace {

// A copy of this test program, suspended before it runs anything: alive
// until ended, and it never does anything.
PROCESS_INFORMATION start_suspended() {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                      &si, &pi))
    return {};
  CloseHandle(pi.hThread);
  return pi;
}

}  // namespace

std::string this_host_name() {
  char host[MAX_COMPUTERNAME_LENGTH + 1] = "";
  DWORD n = sizeof host;
  if (!GetComputerNameA(host, &n)) host[0] = '\0';
  return host;
}

std::string lock_owner_line(pid_t pid, const std::string& host) {
  return std::to_string(pid) + " " + host + "\n";
}

pid_t ended_process_id() {
  PROCESS_INFORMATION pi = start_suspended();
  if (!pi.hProcess) return -1;
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  return (pid_t)pi.dwProcessId;
}

pid_t start_sleeping_process() {
  PROCESS_INFORMATION pi = start_suspended();
  if (!pi.hProcess) return -1;
  CloseHandle(pi.hProcess);
  return (pid_t)pi.dwProcessId;
}

pid_t owner_id(pid_t sleeping_process) { return sleeping_process; }

void end_process(pid_t child) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)child);
  if (!h) return;
  TerminateProcess(h, 0);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

bool age_file(const std::string& path, int seconds) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return false;
  std::filesystem::last_write_time(path, t - std::chrono::seconds(seconds), ec);
  return !ec;
}

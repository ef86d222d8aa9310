/* Runs a Windows program given with its arguments, waits for it and ends
   with its exit code, after telling that code in hexadecimal on standard
   error, on a line of its own, when it is neither 0 nor 1:
   "unit_tests.exe exited with 0xC0000005".
   The Windows build's test programs run through it under wine, which gives
   a Unix parent only the low byte of a Windows exit code, and 0 for a
   program that crashed (the debugger ends it), so a crash read as a pass.
   The program and every process it starts belong to a job that ends with
   this process: a test that CTest ends at its timeout leaves nothing
   running that holds its output open. Built with the cross compiler. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* The command line after this program's own name, as the system splits
   off a program's name: up to the closing quote, or to the first blank. */
static wchar_t* rest_of_command_line(void) {
  wchar_t* c = GetCommandLineW();
  if (*c == L'"') {
    ++c;
    while (*c && *c != L'"') ++c;
    if (*c) ++c;
  } else {
    while (*c && *c != L' ' && *c != L'\t') ++c;
  }
  while (*c == L' ' || *c == L'\t') ++c;
  return c;
}

/* The last part of a path, for the message. */
static const char* base_name(const char* path) {
  const char* base = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\' || *c == ':') base = c + 1;
  return base;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: windows_exit_code PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const char* name = base_name(argv[1]);
  wchar_t* line = rest_of_command_line();

  HANDLE job = CreateJobObjectW(NULL, NULL);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
    fprintf(stderr, "windows_exit_code: no job for %s (error %lu)\n", name, GetLastError());
    return 2;
  }

  /* Suspended until it is in the job, so that nothing it starts escapes. */
  STARTUPINFOW si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "windows_exit_code: cannot start %s (error %lu)\n", name, GetLastError());
    return 2;
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    fprintf(stderr, "windows_exit_code: cannot put %s in a job (error %lu)\n", name,
            GetLastError());
    TerminateProcess(pi.hProcess, 2);
    return 2;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  DWORD code = 0;
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(pi.hProcess, &code)) {
    fprintf(stderr, "windows_exit_code: lost %s (error %lu)\n", name, GetLastError());
    return 2;
  }
  if (code != 0 && code != 1) {
    fprintf(stderr, "\n%s exited with 0x%08lX\n", name, (unsigned long)code);
  }
  return (int)code;
}

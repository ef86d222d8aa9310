/* A Windows process for the tests of the Windows build: prints its process
   id and its computer name as the program sees them, then ends, or with
   "wait" stays until its standard input ends. Built with the cross
   compiler, run through the same emulator as the program. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return 1;
  printf("%lu %s\n", (unsigned long)GetCurrentProcessId(), name);
  fflush(stdout);
  if (argc > 1 && strcmp(argv[1], "wait") == 0) {
    while (getchar() != EOF) {
    }
  }
  return 0;
}

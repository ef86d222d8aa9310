// Lock files as other processes leave them: owners that run, owners that
// have ended, and old files. Owners are processes of the kind the program
// under test is: Windows processes, with Windows ids, for the Windows build.
#pragma once

#include <sys/types.h>

#include <string>

// The host name as the program under test writes it in its lock files.
std::string this_host_name();
// The line a lock file holds: "<process id> <host name>\n".
std::string lock_owner_line(pid_t pid, const std::string& host = this_host_name());
// The name with every ASCII letter's case turned ("vm" and "VM": Linux and
// wine name one machine so); "" when it has no letter to turn.
inline std::string host_name_in_other_case(const std::string& host = this_host_name()) {
  std::string turned = host;
  for (char& c : turned) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return turned == host ? std::string() : turned;
}
// The id of a process of this host that has ended and been reaped.
pid_t ended_process_id();
// A child process that sleeps until end_process is called on it.
pid_t start_sleeping_process();
// The id the program under test knows that process by.
pid_t owner_id(pid_t sleeping_process);
// Kills and reaps a child process.
void end_process(pid_t child);
// Moves a file's modification time seconds into the past; false on failure.
bool age_file(const std::string& path, int seconds);

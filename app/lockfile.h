// Shared files are opened only while their lock file "<name>.lck" is ours.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int LOCK_TABLE_SIZE = 3;
constexpr int LOCK_NAME_MAX = 250;  // characters of a lock file's name

struct lock_entry {
  int32_t fd;      // the lock file, negative when the file was opened without one
  FILE* stream;    // what fopen_locked handed out; fclose_locked finds it by this
  char lock_name[LOCK_NAME_MAX + 1];
};

extern lock_entry lock_table[LOCK_TABLE_SIZE];
extern uint32_t lock_count;

// Waits while another process holds the lock; a lock whose owner is gone
// (its process of this host no longer runs, or an empty lock file older than
// a minute), and any lock file older than ten minutes, is removed and taken.
// Returns nullptr when the name is too long, three files are locked, this
// process already holds the name, a stop was requested during the wait
// (lock_wait_stopped is then 1), or the file itself does not open.
FILE* fopen_locked(const char* name, const char* mode);
// 1 when the last fopen_locked gave up its wait for a stop request.
extern int lock_wait_stopped;
// Closes the file, then releases its lock; -1 for nullptr.
int fclose_locked(FILE* stream);

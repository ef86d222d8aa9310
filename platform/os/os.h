// The operating-system services the program uses, behind small functions
// (POSIX here): timer, sleep, console keys, stop signals, files, local time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// The separator between a folder and a file name in built paths.
constexpr char OS_PATH_SEP = '/';

// ---- time ----
// A monotonic high-resolution clock: whole seconds and the microseconds
// within that second (0..999999). 0 on success, -1 when no clock is there.
int os_monotonic_time(int64_t* seconds, int64_t* microseconds);
// Sleeps for ms milliseconds, also when a signal interrupts the sleep.
void os_sleep_ms(unsigned ms);
// strftime of local time t into buf (always terminated); the length
// written, 0 when it does not fit.
size_t os_format_local_time(char* buf, size_t size, const char* format, time_t t);

// ---- console keys ----
// 1 when a character can be read from standard input without waiting, else
// 0. Never blocks. Once standard input has reached its end, is closed or
// fails, the answer stays 0 for the rest of the process, with no more
// system calls.
int os_key_waiting();
// The next character of standard input as an unsigned char, or -1 at its
// end. Call only after os_key_waiting() said 1, or it may wait.
int os_key_read();
// Drops what standard input holds buffered (the rest of a typed line).
void os_key_discard();
// Forgets a seen end of input (for tests that replace standard input).
void os_key_reset();

// ---- signals ----
// Installs handler for sig for one delivery: when it runs, the signal's
// action is back to the default, so a second signal has its default effect.
// Interrupted system calls restart. 0 on success, -1 on failure.
int os_signal_once(int sig, void (*handler)(int));
// Writes text to standard output with write(2): safe inside a signal
// handler (no locks, no allocation). Unbuffered, so it may land between
// pieces of a line that stdio still holds.
void os_signal_safe_write(const char* text);
// Holds SIGINT and SIGTERM back until os_release_stop_signals(): one that
// arrives in between takes effect then. Around writes that must not be cut
// short by a second interrupt's default action.
void os_hold_stop_signals();
void os_release_stop_signals();

// ---- files ----
// fopen for reading ("r", "rb"), but only of a regular file: a directory,
// FIFO, device or socket gives null with errno set, as a missing file
// would, and the open never waits for a FIFO's writer or a device.
FILE* os_fopen_regular(const char* name, const char* mode);
// Creates name only if it does not exist yet, for reading and writing,
// permissions read and write for all (less the umask). The descriptor, or -1 with
// errno set (EEXIST when the file exists).
int os_create_exclusive(const char* name);
// The size in bytes of the file under an open stream (what is on disk, not
// what stdio still holds), or -1.
int64_t os_stream_file_size(FILE* f);
// Flushes the stream and has the system put the file on its disk; 0 when
// both worked (a file system that cannot sync counts as done).
int os_stream_sync(FILE* f);
// Drops what stdio still holds for the stream and cuts its file back to
// size bytes: an append that failed part way leaves nothing behind. 0 on
// success, -1 with errno set.
int os_stream_cut_back(FILE* f, int64_t size);
// Closes a descriptor from os_create_exclusive: 0, or -1 with errno set.
int os_close(int fd);
// Creates one directory level. 0 on success, -1 with errno set (also when
// it exists already: EEXIST).
int os_make_dir(const char* path);
// Takes an exclusive advisory lock on the open file fd without waiting: 0,
// or -1 while another open file description holds it. Closing fd drops it.
int os_try_lock(int fd);

// ---- processes ----
int os_process_id();
// The machine's name, always terminated: 0, or -1 when it cannot be read.
int os_host_name(char* buf, size_t size);
// 1 when no process with this id runs on this machine; 0 when one does
// (also one of another user) or when that cannot be told.
int os_process_gone(int pid);

// The operating-system services the program uses, behind small functions:
// timer, sleep, console keys, stop signals, files, processes, local time.
// One implementation per system (os_posix.cpp, os_win.cpp), chosen by the
// build. Where the systems differ the rest of the program follows the
// stricter rule, on every build:
// - a file that must change whole is written aside, in its own folder under
//   a name no other process uses, and then replaces the old one in one step
//   (os_replace_file), never deleted first: at every moment one of them is
//   under the name;
// - checkpoints are binary files ("rb", "wb"); results and table files are
//   text ("r", "w", "a"), CR-LF on disk on Windows, and readers take either
//   line end; the work and ini files are read as bytes ("rb"), so that a
//   Ctrl-Z byte ends nothing, and the work file is rewritten as bytes, each
//   kept line as it was;
// - no 64-bit value is kept in `long`, which has 32 bits on Windows: use
//   int64_t / long long and "%lld" / "%llx" (the Windows build uses the
//   C99 printf of its runtime, so these print as on Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Whether words lie in memory least significant byte first (stored files
// hold them in memory order).
#if defined(__BYTE_ORDER__)
constexpr bool OS_LITTLE_ENDIAN = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#elif defined(_WIN32)
constexpr bool OS_LITTLE_ENDIAN = true;  // every Windows target is
#else
#error "byte order unknown"
#endif

// The separator between a folder and a file name in built paths.
#ifdef _WIN32
constexpr char OS_PATH_SEP = '\\';
#else
constexpr char OS_PATH_SEP = '/';
#endif

// ---- time ----
// A monotonic high-resolution clock: whole seconds and the microseconds
// within that second (0..999999). 0 on success, -1 when no clock is there.
int os_monotonic_time(int64_t* seconds, int64_t* microseconds);
// Sleeps for ms milliseconds, also when a signal interrupts the sleep.
void os_sleep_ms(unsigned ms);
// strftime of local time t into buf (always terminated); the length
// written, 0 when it does not fit.
// %D and %T work on every build.
size_t os_format_local_time(char* buf, size_t size, const char* format, time_t t);
// Local time t broken down into *out: 0, or -1 when t cannot be converted.
int os_local_time(time_t t, struct tm* out);

// ---- waiting on a word ----
// Sleeps while the 32-bit word at `word` holds `value`; it may also return
// for no reason, so callers test the word again. Wakes when another thread
// of the process changes the word and calls os_wake_word_all. Both stay in
// the process where the system allows (no kernel object per wait).
void os_wait_word(const void* word, uint32_t value);
void os_wake_word_all(const void* word);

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

// ---- signals and stop requests ----
// Installs handler for sig for one delivery: once it has run, a second
// signal has its default effect. Interrupted system calls restart. 0 on
// success, -1 on failure.
// The handler may run on any thread of the process (on Windows a console
// event's runs on a thread the system creates): it only sets lock-free
// atomic flags that the program polls and calls os_signal_safe_write.
// The default effect of a stop request ends the process at once: with the
// signal's own status on POSIX, with exit code 0xC000013A (a console
// interrupt's) on Windows.
int os_signal_once(int sig, void (*handler)(int));
// Installs handler as os_signal_once does, one delivery for each, for every
// way the system asks a console program to end: SIGINT, SIGTERM and SIGHUP
// on POSIX; Ctrl-C (SIGINT), SIGTERM, Ctrl-Break, a closed console window,
// log-off and shutdown on Windows. Until then each keeps the system's
// default; a hangup that the process was started to ignore (nohup) stays
// ignored. The handler gets the way's number (the signal's where there is
// one), which os_stop_name names. After a close, log-off or shutdown
// Windows ends the process as soon as the thread of the handler returns,
// and a few seconds after a close in any case: that thread waits for the
// program to exit, which it must do soon after the stop. 0 on success, -1
// when one of them could not be installed.
int os_catch_stop_requests(void (*handler)(int));
// The short name of a stop way ("SIGINT", "SIGHUP", "SIGBREAK", ...), or
// null for a number that names none. Safe inside a handler.
const char* os_stop_name(int way);
// Writes text straight to standard output (write(2), WriteFile): safe
// inside a signal handler (no locks, no allocation). Unbuffered, so it may
// land between pieces of a line that stdio still holds.
void os_signal_safe_write(const char* text);
// Holds every stop request installed here back until
// os_release_stop_signals(), in every thread of the process: one that
// arrives in between takes effect then, in the releasing thread, its
// handler or its default effect. Around writes that must not be cut short
// by a second interrupt's default action. Not nested.
void os_hold_stop_signals();
void os_release_stop_signals();

// ---- files ----
// fopen for reading ("r", "rb"), but only of a regular file: a directory,
// FIFO, device or socket gives null with errno set, as a missing file
// would, and the open never waits for a FIFO's writer or a device.
FILE* os_fopen_regular(const char* name, const char* mode);
// Whether name is one the system opens as a device (on Windows NUL, CON,
// COM1, CONIN$, "nul.txt", "NUL:", "nul.", "\\.\NUL" ...; none on POSIX):
// no file is there, and what is written to it is lost.
bool os_names_device(const char* name);
// What stands under a name that a file is to be created or appended under.
enum os_name_kind {
  OS_NAME_FILE,       // a regular file
  OS_NAME_NEW,        // nothing yet, or nothing that can be told: a new file would go there
  OS_NAME_NO_FOLDER,  // its folder does not exist
  OS_NAME_FOLDER,     // a directory
  OS_NAME_DEVICE,     // a device, FIFO or socket: what is written there is lost or waits
};
os_name_kind os_name_kind_of(const char* name);
// Whether what the stream writes to is a regular file on a disk (not a
// device, a pipe or the console).
bool os_stream_is_regular_file(FILE* f);
// Creates name only if it does not exist yet, for reading and writing,
// permissions read and write for all (less the umask). The descriptor, or -1 with
// errno set (EEXIST when the file exists, also while it is being deleted).
// The file may be removed while open (os_remove_open).
int os_create_exclusive(const char* name);
// Opens an existing file for reading without waiting (for a FIFO's writer,
// a device); the file may be removed while open. The descriptor, or -1 with
// errno set (ENOENT when there is no such file).
int os_open_existing(const char* name);
// Reads / writes at most n bytes at the descriptor's position: the count
// done, or -1 with errno set. Interrupted calls are repeated.
int64_t os_read(int fd, void* buf, size_t n);
int64_t os_write(int fd, const void* buf, size_t n);
// What a file is: whether regular, its size, last change, and its identity
// (two files are the same file when both ids match).
struct os_file_status {
  bool regular;
  int64_t size;
  time_t modified;
  uint64_t volume;
  uint64_t index;
};
inline bool os_same_file(const os_file_status& a, const os_file_status& b) {
  return a.volume == b.volume && a.index == b.index;
}
// Status of an open descriptor / of a name: 0, or -1 with errno set.
int os_fd_status(int fd, os_file_status* st);
int os_name_status(const char* name, os_file_status* st);
// Removes the file open as fd under name (name names it, as the caller has
// checked). 0, or -1 with errno set.
int os_remove_open(int fd, const char* name);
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
// Puts the file `from` in the place of `to` in one step: a reader of `to`
// finds the old file or the new one, never neither. `to` need not exist.
// Both names lie in one folder, so nothing is copied. Refused on every
// build as Windows refuses it: a read-only `to` (no write permission at
// all, or the read-only attribute: EACCES), a folder as `to`, names on two
// volumes (EXDEV). Windows also refuses a `to` that some process holds
// open, so callers close theirs first. 0, or -1 with errno set and both
// files as they were.
int os_replace_file(const char* from, const char* to);
// Whether os_replace_file could put another file in the place of the file
// name, as far as can be told before trying: 0, or -1 with errno EACCES
// when it is read-only, EBUSY when another program holds it open so that
// it can be neither removed nor replaced (Windows: opened without sharing
// its deletion), or what the system says.
int os_replaceable(const char* name);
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
// The machine's memory in bytes: all of it, or what is available now
// without swapping. 0 when it cannot be told.
int64_t os_memory_bytes(bool available);
// The user's folder for caches, with no separator at its end, always
// terminated: 0, or -1 when there is none or it does not fit.
int os_cache_folder(char* buf, size_t size);
// The machine's name, always terminated: 0, or -1 when it cannot be read.
int os_host_name(char* buf, size_t size);
// 1 when no process with this id runs on this machine; 0 when one does
// (also one of another user) or when that cannot be told.
int os_process_gone(int pid);

// ---- text ----
// The length of path's folder part, its last separator included ('/', and
// on Windows also '\\' and a drive's ':'); 0 for a bare name.
inline size_t os_folder_length(const char* path) {
  size_t n = 0;
  for (size_t i = 0; path[i]; ++i)
    if (path[i] == '/' || path[i] == OS_PATH_SEP || (OS_PATH_SEP == '\\' && path[i] == ':'))
      n = i + 1;
  return n;
}
// Compares at most n characters of a and b, ignoring ASCII case, as
// strncmp does.
int os_strncasecmp(const char* a, const char* b, size_t n);

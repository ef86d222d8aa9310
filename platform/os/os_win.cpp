// The operating-system layer on Windows: the Win32 API and the C runtime,
// as a console program uses them.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // SetFileInformationByHandle, GetFileInformationByHandleEx
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <conio.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/os.h"

// The exit code of a process ended by a console interrupt.
constexpr DWORD CONSOLE_INTERRUPT_EXIT = 0xC000013AUL;

// errno for the last Win32 failure, the way the C runtime maps them.
static int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EINVAL;
  }
}

static void set_errno_from_last_error() { errno = errno_of(GetLastError()); }

static HANDLE handle_of(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// ---- time ----

int os_monotonic_time(int64_t* seconds, int64_t* microseconds) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    return QueryPerformanceFrequency(&f) ? f.QuadPart : 0;
  }();
  LARGE_INTEGER ticks;
  if (frequency <= 0 || !QueryPerformanceCounter(&ticks)) return -1;
  *seconds = (int64_t)(ticks.QuadPart / frequency);
  int64_t us = (int64_t)((double)(ticks.QuadPart % frequency) / ((double)frequency * 0.000001));
  *microseconds = us > 999999 ? 999999 : us;
  return 0;
}

void os_sleep_ms(unsigned ms) { Sleep(ms); }

// WaitOnAddress lives in a library of its own that MinGW's default link
// lacks; the system has it loaded anyway. Wine runs it on futexes, with no
// trip to its server, unlike events and semaphores.
namespace {
typedef BOOL(WINAPI* wait_on_address_fn)(volatile VOID*, PVOID, SIZE_T, DWORD);
typedef VOID(WINAPI* wake_by_address_fn)(PVOID);
struct address_waits {
  wait_on_address_fn wait = nullptr;
  wake_by_address_fn wake = nullptr;
  address_waits() {
    HMODULE base = GetModuleHandleW(L"kernelbase.dll");
    if (!base) return;
    wait = (wait_on_address_fn)(void*)GetProcAddress(base, "WaitOnAddress");
    wake = (wake_by_address_fn)(void*)GetProcAddress(base, "WakeByAddressAll");
    if (!wait || !wake) wait = nullptr;
  }
};
const address_waits& address_wait_calls() {
  static const address_waits calls;
  return calls;
}
}  // namespace

void os_wait_word(const void* word, uint32_t value) {
  const address_waits& calls = address_wait_calls();
  if (calls.wait)
    calls.wait((volatile VOID*)word, &value, sizeof value, INFINITE);
  else
    Sleep(1);  // systems before Windows 8: the caller polls
}

void os_wake_word_all(const void* word) {
  const address_waits& calls = address_wait_calls();
  if (calls.wait) calls.wake((PVOID)word);
}

int os_local_time(time_t t, struct tm* out) { return localtime_s(out, &t) == 0 ? 0 : -1; }

size_t os_format_local_time(char* buf, size_t size, const char* format, time_t t) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  tm local;
  if (os_local_time(t, &local) != 0) return 0;
  // The runtime's strftime may lack the C99 shorthands.
  std::string spelled;
  for (const char* c = format; *c; ++c) {
    if (c[0] == '%' && c[1] == 'D') {
      spelled += "%m/%d/%y";
      ++c;
    } else if (c[0] == '%' && c[1] == 'T') {
      spelled += "%H:%M:%S";
      ++c;
    } else if (c[0] == '%' && c[1] != '\0') {
      spelled += c[0];
      spelled += c[1];
      ++c;
    } else {
      spelled += c[0];
    }
  }
  size_t n = strftime(buf, size, spelled.c_str(), &local);
  if (n == 0) buf[0] = '\0';
  return n;
}

// ---- console keys ----

// Characters read from a pipe or file but not handed out yet. Standard
// input is read past stdio, so nothing else holds any.
static unsigned char g_keys[256];
static DWORD g_key_pos = 0, g_key_count = 0;
static bool g_input_ended = false;

enum input_kind { INPUT_NONE, INPUT_CONSOLE, INPUT_PIPE, INPUT_FILE };

static input_kind input_kind_of(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return INPUT_NONE;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      DWORD mode;
      // Another character device (NUL, a port) gives no keys.
      return GetConsoleMode(h, &mode) ? INPUT_CONSOLE : INPUT_NONE;
    }
    case FILE_TYPE_PIPE: return INPUT_PIPE;
    case FILE_TYPE_DISK: return INPUT_FILE;
    default: return INPUT_NONE;
  }
}

// Reads up to want bytes into the key buffer; false at the end of input.
static bool fill_keys(HANDLE h, DWORD want) {
  if (want > sizeof g_keys) want = sizeof g_keys;
  DWORD got = 0;
  if (!ReadFile(h, g_keys, want, &got, nullptr) || got == 0) {
    g_input_ended = true;
    return false;
  }
  g_key_pos = 0;
  g_key_count = got;
  return true;
}

// The wait, done at once, has wine's console read what the terminal holds
// (on Windows it changes nothing): _kbhit alone never sees a key typed there.
static bool console_key_waiting(HANDLE h) {
  WaitForSingleObject(h, 0);
  return _kbhit() != 0;
}

// A pipe that cannot be peeked into (wine's view of a Unix pipe) is read
// by a thread of its own, which waits in its reads so that the run never
// does. Its bytes move to the key buffer when asked for.
struct pipe_reader {
  std::mutex lock;
  std::string queued;
  bool ended = false;
  HANDLE handle = nullptr;
  unsigned generation = 0;  // a reader of an earlier input keeps nothing
};
static pipe_reader& g_reader = *new pipe_reader;  // outlives every thread

static void read_pipe(HANDLE h, unsigned generation) {
  char buf[256];
  for (;;) {
    DWORD got = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &got, nullptr);
    std::lock_guard<std::mutex> hold(g_reader.lock);
    if (g_reader.generation != generation) return;
    if (!ok || got == 0) {
      g_reader.ended = true;
      return;
    }
    g_reader.queued.append(buf, got);
  }
}

// 1 when the reader has bytes (now in the key buffer), else 0; starts the
// reader at the first call for this input.
static int take_from_reader(HANDLE h) {
  std::lock_guard<std::mutex> hold(g_reader.lock);
  if (g_reader.handle != h) {
    g_reader.handle = h;
    g_reader.queued.clear();
    g_reader.ended = false;
    std::thread(read_pipe, h, ++g_reader.generation).detach();
    return 0;
  }
  if (!g_reader.queued.empty()) {
    size_t n = g_reader.queued.size() < sizeof g_keys ? g_reader.queued.size() : sizeof g_keys;
    std::memcpy(g_keys, g_reader.queued.data(), n);
    g_reader.queued.erase(0, n);
    g_key_pos = 0;
    g_key_count = (DWORD)n;
    return 1;
  }
  if (g_reader.ended) g_input_ended = true;
  return 0;
}

static bool pipe_is_peekable(HANDLE h, DWORD* available) {
  if (PeekNamedPipe(h, nullptr, 0, nullptr, available, nullptr)) return true;
  DWORD error = GetLastError();
  // The writer has gone: the end of input.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) g_input_ended = true;
  return false;
}

int os_key_waiting() {
  if (g_input_ended) return 0;
  if (g_key_pos < g_key_count) return 1;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  switch (input_kind_of(h)) {
    case INPUT_CONSOLE: return console_key_waiting(h) ? 1 : 0;
    case INPUT_PIPE: {
      DWORD available = 0;
      if (g_reader.handle != h && pipe_is_peekable(h, &available))
        // A pipe read returns what is there without waiting for more.
        return available > 0 && fill_keys(h, available) ? 1 : 0;
      if (g_input_ended) return 0;
      return take_from_reader(h);
    }
    case INPUT_FILE: return fill_keys(h, sizeof g_keys) ? 1 : 0;
    default: g_input_ended = true; return 0;
  }
}

int os_key_read() {
  if (g_key_pos < g_key_count) return g_keys[g_key_pos++];
  if (g_input_ended) return -1;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  input_kind kind = input_kind_of(h);
  if (kind == INPUT_CONSOLE) return _getch() & 0xFF;
  if (kind == INPUT_PIPE && g_reader.handle == h) {
    while (!take_from_reader(h))
      if (g_input_ended)
        return -1;
      else
        Sleep(1);
    return g_keys[g_key_pos++];
  }
  // What is there, as a stdio read takes it: os_key_discard drops the rest
  // of a typed line with it.
  if (kind == INPUT_NONE || !fill_keys(h, sizeof g_keys)) {
    g_input_ended = true;
    return -1;
  }
  return g_keys[g_key_pos++];
}

void os_key_discard() {
  g_key_pos = g_key_count = 0;
  {
    std::lock_guard<std::mutex> hold(g_reader.lock);
    g_reader.queued.clear();
  }
  // Keys typed ahead on a console are its "rest of the line".
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (!g_input_ended && input_kind_of(h) == INPUT_CONSOLE)
    while (console_key_waiting(h)) _getch();
}

void os_key_reset() {
  g_input_ended = false;
  g_key_pos = g_key_count = 0;
  std::lock_guard<std::mutex> hold(g_reader.lock);
  g_reader.handle = nullptr;
  g_reader.queued.clear();
  ++g_reader.generation;
}

// ---- signals ----
// The runtime runs a console interrupt's handler on a thread the system
// creates, after putting the default action back (the default ends the
// process). So that a held-back interrupt can never end the process, the
// runtime always calls one trampoline for a signal installed here; the
// handler for one delivery and the "default" are kept in slots of our own.
// The console's other stop events come through a console control handler
// into the same slots: Ctrl-Break under SIGBREAK's number, a closed
// window, log-off and shutdown under numbers past the runtime's signals.

typedef void (*signal_handler)(int);
constexpr int SIGNAL_SLOTS = 32;
constexpr int CONSOLE_EVENT_WAY = SIGNAL_SLOTS;  // + the event's number
constexpr int WAYS = CONSOLE_EVENT_WAY + CTRL_SHUTDOWN_EVENT + 1;
static std::atomic<signal_handler> g_handlers[WAYS];
static std::atomic<int> g_pending[WAYS];
static std::atomic<int> g_held{0};
static const int stop_ways[] = {SIGINT,
                                SIGTERM,
                                SIGBREAK,
                                CONSOLE_EVENT_WAY + CTRL_CLOSE_EVENT,
                                CONSOLE_EVENT_WAY + CTRL_LOGOFF_EVENT,
                                CONSOLE_EVENT_WAY + CTRL_SHUTDOWN_EVENT};

static bool is_stop_way(int way) {
  for (int w : stop_ways)
    if (w == way) return true;
  return false;
}

static void deliver(int way) {
  signal_handler h = g_handlers[way].exchange(nullptr);
  if (h) {
    h(way);
    return;
  }
  // The default action: the process ends at once, as on a console
  // interrupt; no buffers are written and no exit handlers run.
  TerminateProcess(GetCurrentProcess(), CONSOLE_INTERRUPT_EXIT);
}

// A request that arrived, on whatever thread: held back, or delivered now.
static void arrive(int way) {
  if (is_stop_way(way) && g_held.load()) {
    g_pending[way].store(1);
    if (g_held.load()) return;
    // Released meanwhile: whoever takes the pending mark delivers it.
    if (g_pending[way].exchange(0) == 0) return;
  }
  deliver(way);
}

static void __cdecl trampoline(int sig) {
  signal(sig, trampoline);  // first: keep a second interrupt from the default
  if (sig < 0 || sig >= SIGNAL_SLOTS) return;
  arrive(sig);
}

static BOOL WINAPI console_event(DWORD event) {
  int way;
  switch (event) {
    case CTRL_BREAK_EVENT: way = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: way = CONSOLE_EVENT_WAY + (int)event; break;
    default: return FALSE;  // Ctrl-C: the runtime's SIGINT
  }
  arrive(way);
  if (event == CTRL_BREAK_EVENT) return TRUE;
  // Windows ends the process as soon as this returns: the program's own
  // exit, once its checkpoint is written, ends this thread with it.
  for (;;) Sleep(INFINITE);
}

int os_signal_once(int sig, void (*handler)(int)) {
  if (sig < 0 || sig >= SIGNAL_SLOTS) return -1;
  g_handlers[sig].store(handler);
  return signal(sig, trampoline) == SIG_ERR ? -1 : 0;
}

int os_catch_stop_requests(void (*handler)(int)) {
  // The runtime's own console handler comes first, so that ours, called
  // before it, passes Ctrl-C on to it.
  int failed = os_signal_once(SIGINT, handler) | os_signal_once(SIGTERM, handler);
  for (int way : stop_ways)
    if (way != SIGINT && way != SIGTERM) g_handlers[way].store(handler);
  static std::atomic<int> registered{0};
  if (registered.exchange(1) == 0 && !SetConsoleCtrlHandler(console_event, TRUE)) {
    registered.store(0);
    failed = -1;
  }
  return failed ? -1 : 0;
}

const char* os_stop_name(int way) {
  switch (way) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGBREAK: return "SIGBREAK";
    case CONSOLE_EVENT_WAY + CTRL_CLOSE_EVENT: return "CTRL_CLOSE";
    case CONSOLE_EVENT_WAY + CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF";
    case CONSOLE_EVENT_WAY + CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN";
    default: return nullptr;
  }
}

void os_signal_safe_write(const char* text) {
  const int saved_errno = errno;
  const DWORD saved_error = GetLastError();
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD left = 0;
  while (text[left]) ++left;
  while (left > 0 && out != nullptr && out != INVALID_HANDLE_VALUE) {
    DWORD n = 0;
    if (!WriteFile(out, text, left, &n, nullptr) || n == 0) break;
    text += n;
    left -= n;
  }
  SetLastError(saved_error);
  errno = saved_errno;
}

void os_hold_stop_signals() { g_held.store(1); }

void os_release_stop_signals() {
  g_held.store(0);
  for (int way : stop_ways)
    if (g_pending[way].exchange(0) != 0) deliver(way);
}

// ---- files ----

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A runtime descriptor that owns h, or -1 (h closed) with errno set.
static int descriptor_of(HANDLE h, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    int why = errno;
    CloseHandle(h);
    errno = why ? why : EMFILE;
  }
  return fd;
}

// Whether Windows opens the name as a device (CON, NUL, COM1, CONIN$,
// "nul.txt" ...), which no file can have. Windows reads a name's last part
// up to a colon ("NUL:", "nul.txt:" are the device), drops trailing dots
// and blanks ("NUL.", "nul ") and then ignores any extension; a path in
// the device namespace (\\.\NUL, \\.\pipe\x) is a device whatever it names.
static bool is_device_name(const char* name) {
  if ((name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/') &&
      name[2] == '.' && (name[3] == '\\' || name[3] == '/'))
    return true;
  const char* base = name;
  if (((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) && name[1] == ':')
    base = name + 2;  // a drive
  for (const char* c = base; *c; ++c)
    if (*c == '\\' || *c == '/') base = c + 1;
  size_t len = 0;
  while (base[len] && base[len] != ':') ++len;
  while (len > 0 && (base[len - 1] == '.' || base[len - 1] == ' ')) --len;
  size_t stem_len = 0;
  while (stem_len < len && base[stem_len] != '.') ++stem_len;
  while (stem_len > 0 && base[stem_len - 1] == ' ') --stem_len;
  char stem[8];
  if (stem_len == 0 || stem_len >= sizeof stem) return false;
  for (size_t i = 0; i < stem_len; ++i)
    stem[i] = (char)((base[i] >= 'a' && base[i] <= 'z') ? base[i] - 'a' + 'A' : base[i]);
  stem[stem_len] = '\0';
  static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : devices)
    if (std::strcmp(stem, d) == 0) return true;
  const unsigned char last = (unsigned char)stem[3];
  return stem_len == 4 && (std::strncmp(stem, "COM", 3) == 0 || std::strncmp(stem, "LPT", 3) == 0) &&
         ((last >= '1' && last <= '9') || last == 0xB9 || last == 0xB2 || last == 0xB3);
}

bool os_names_device(const char* name) { return is_device_name(name); }

os_name_kind os_name_kind_of(const char* name) {
  if (is_device_name(name)) return OS_NAME_DEVICE;
  DWORD attributes = GetFileAttributesA(name);
  if (attributes != INVALID_FILE_ATTRIBUTES)
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? OS_NAME_FOLDER : OS_NAME_FILE;
  switch (GetLastError()) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE:
      return OS_NAME_NO_FOLDER;
    default:
      return OS_NAME_NEW;
  }
}

bool os_stream_is_regular_file(FILE* f) {
  HANDLE h = handle_of(_fileno(f));
  BY_HANDLE_FILE_INFORMATION info;
  return h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(h, &info) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

FILE* os_fopen_regular(const char* name, const char* mode) {
  if (mode[0] != 'r' || std::strchr(mode, '+')) {
    errno = EINVAL;
    return nullptr;
  }
  if (is_device_name(name)) {
    errno = EINVAL;
    return nullptr;
  }
  // Backup semantics let a directory open, so that it is told apart.
  HANDLE h = CreateFileA(name, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return nullptr;
  }
  int why = 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK)
    why = EINVAL;  // console, NUL, a port, a pipe
  else if (!GetFileInformationByHandle(h, &info))
    why = errno_of(GetLastError());
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    why = EISDIR;
  if (why != 0) {
    CloseHandle(h);
    errno = why;
    return nullptr;
  }
  int fd = descriptor_of(h, _O_RDONLY | (std::strchr(mode, 'b') ? _O_BINARY : _O_TEXT));
  if (fd < 0) return nullptr;
  FILE* f = _fdopen(fd, mode);
  if (!f) {
    int why = errno;
    _close(fd);
    errno = why;
  }
  return f;
}

int os_create_exclusive(const char* name) {
  if (is_device_name(name)) {
    errno = EINVAL;  // not a file: opening it could reach a port or the console
    return -1;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, SHARE_ALL, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A file that is being deleted still holds its name and refuses access.
    if (error == ERROR_ACCESS_DENIED) {
      DWORD there = GetFileAttributesA(name);
      if (there != INVALID_FILE_ATTRIBUTES || GetLastError() == ERROR_ACCESS_DENIED)
        error = ERROR_FILE_EXISTS;
      else
        error = ERROR_ACCESS_DENIED;
    }
    errno = errno_of(error);
    return -1;
  }
  return descriptor_of(h, _O_RDWR | _O_BINARY);
}

int os_open_existing(const char* name) {
  if (is_device_name(name)) {
    errno = EINVAL;
    return -1;
  }
  HANDLE h = CreateFileA(name, GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file we may read but not delete: os_remove_open then fails.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    h = CreateFileA(name, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return -1;
  }
  return descriptor_of(h, _O_RDONLY | _O_BINARY);
}

int64_t os_read(int fd, void* buf, size_t n) {
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return (int64_t)_read(fd, buf, (unsigned)n);
}

int64_t os_write(int fd, const void* buf, size_t n) {
  if (n > 0x7FFFFFFF) n = 0x7FFFFFFF;
  return (int64_t)_write(fd, buf, (unsigned)n);
}

// Seconds since 1970 of a file time (100 ns since 1601).
static time_t unix_time_of(const FILETIME& ft) {
  uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  return (time_t)((int64_t)(t / 10000000ULL) - 11644473600LL);
}

static int status_of(HANDLE h, os_file_status* st) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    set_errno_from_last_error();
    return -1;
  }
  st->regular = GetFileType(h) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  st->size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
  st->modified = unix_time_of(info.ftLastWriteTime);
  st->volume = info.dwVolumeSerialNumber;
  st->index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return 0;
}

int os_fd_status(int fd, os_file_status* st) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return status_of(h, st);
}

int os_name_status(const char* name, os_file_status* st) {
  HANDLE h = CreateFileA(name, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    set_errno_from_last_error();
    return -1;
  }
  int r = status_of(h, st);
  CloseHandle(h);
  return r;
}

// Moves the open file h to a name of its own beside it, so that its own name
// is free at once. Each removal takes a new name: an earlier removed file
// of this process (or of an ended one with its id) may still be held open
// by a waiter, and under its name. Best effort: false leaves it where it is.
static bool move_aside(HANDLE h, const char* name) {
  static std::atomic<unsigned> removals{0};
  const char* base = name;
  for (const char* c = name; *c; ++c)
    if (*c == '\\' || *c == '/' || *c == ':') base = c + 1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char aside[MAX_PATH];
    int len = std::snprintf(aside, sizeof aside, "%s.%lu.%u.removed", base,
                            (unsigned long)GetCurrentProcessId(), removals++);
    if (len <= 0 || len >= (int)sizeof aside) return false;
    struct {
      FILE_RENAME_INFO info;
      WCHAR more[MAX_PATH];
    } to;
    std::memset(&to, 0, sizeof to);
    int wide = MultiByteToWideChar(CP_ACP, 0, aside, -1, to.info.FileName, MAX_PATH);
    if (wide <= 1) return false;
    to.info.ReplaceIfExists = FALSE;
    to.info.RootDirectory = nullptr;  // a bare name: renamed within its folder
    to.info.FileNameLength = (DWORD)((wide - 1) * sizeof(WCHAR));
    if (SetFileInformationByHandle(h, FileRenameInfo, &to, sizeof to)) return true;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED)
      return false;
  }
  return false;
}

int os_remove_open(int fd, const char* name) {
  // By the handle: exactly the file that was looked at goes, once closed.
  FILE_DISPOSITION_INFO gone;
  gone.DeleteFile = TRUE;
  HANDLE h = handle_of(fd);
  if (h != INVALID_HANDLE_VALUE && SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
    // Until the last handle closes, the file keeps its name. Windows refuses
    // to open it then; wine opens it, and a waiter holding it would take it
    // for the lock still there and remove it again. Marked first, so a crash
    // leaves nothing behind under either name.
    move_aside(h, name);
    return 0;
  }
  if (DeleteFileA(name)) return 0;
  set_errno_from_last_error();
  return -1;
}

int64_t os_stream_file_size(FILE* f) {
  LARGE_INTEGER size;
  HANDLE h = handle_of(_fileno(f));
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return -1;
  return (int64_t)size.QuadPart;
}

int os_stream_sync(FILE* f) {
  if (std::fflush(f) != 0 || std::ferror(f)) return -1;
  HANDLE h = handle_of(_fileno(f));
  // Only a disk file is synced: a pipe's flush would wait for its reader.
  if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK) return 0;
  return FlushFileBuffers(h) ? 0 : -1;
}

int os_stream_cut_back(FILE* f, int64_t size) {
  int fd = _fileno(f);
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
    set_errno_from_last_error();
    return -1;
  }
  // The runtime cannot drop what its buffer holds; what a failed write left
  // there would be tried again at close. The descriptor goes to NUL instead,
  // where the close puts it harmlessly (this closes the file itself).
  int nul = _open("NUL", _O_WRONLY | _O_BINARY);
  if (nul < 0) return 0;
  _dup2(nul, fd);
  _close(nul);
  return 0;
}

int os_replace_file(const char* from, const char* to) {
  if (is_device_name(from) || is_device_name(to)) {
    errno = EINVAL;
    return -1;
  }
  // Windows refuses a read-only target with "access denied"; wine would
  // replace it.
  DWORD there = GetFileAttributesA(to);
  if (there != INVALID_FILE_ATTRIBUTES && (there & FILE_ATTRIBUTE_READONLY)) {
    errno = EACCES;
    return -1;
  }
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  set_errno_from_last_error();
  return -1;
}

int os_replaceable(const char* name) {
  if (is_device_name(name)) {
    errno = EINVAL;
    return -1;
  }
  DWORD there = GetFileAttributesA(name);
  if (there == INVALID_FILE_ATTRIBUTES) {
    set_errno_from_last_error();
    return -1;
  }
  if (there & FILE_ATTRIBUTE_READONLY) {
    errno = EACCES;
    return -1;
  }
  // The replacement needs the right to delete it, which a handle that does
  // not share deletion keeps from everyone else.
  HANDLE h = CreateFileA(name, DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION)
      errno = EBUSY;
    else if (error == ERROR_ACCESS_DENIED)
      errno = EPERM;  // not read-only, yet not ours to delete
    else
      errno = errno_of(error);
    return -1;
  }
  CloseHandle(h);
  return 0;
}

int os_close(int fd) { return _close(fd); }

int os_make_dir(const char* path) { return _mkdir(path); }

int os_try_lock(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // Windows locks are mandatory for their bytes: the locked byte lies far
  // beyond any content, so readers of the file are never refused.
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.OffsetHigh = 0x7FFFFFFF;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ? 0
                                                                                           : -1;
}

// ---- processes ----

int os_process_id() { return (int)GetCurrentProcessId(); }

int64_t os_memory_bytes(bool available) {
  MEMORYSTATUSEX m;
  m.dwLength = sizeof m;
  if (!GlobalMemoryStatusEx(&m)) return 0;
  return (int64_t)(available ? m.ullAvailPhys : m.ullTotalPhys);
}

int os_cache_folder(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local || !*local) return -1;
  int len = std::snprintf(buf, size, "%s", local);
  if (len <= 0 || (size_t)len >= size) {
    buf[0] = '\0';
    return -1;
  }
  while (len > 0 && (buf[len - 1] == '\\' || buf[len - 1] == '/')) buf[--len] = '\0';
  return 0;
}

int os_host_name(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = sizeof name;
  if (!GetComputerNameA(name, &n)) {
    buf[0] = '\0';
    return -1;
  }
  std::snprintf(buf, size, "%s", name);  // cut to fit, as gethostname does
  return 0;
}

int os_process_gone(int pid) {
  if (pid <= 0) return 0;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, (DWORD)pid);
  if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  if (!h) {
    // No such id; a denied open means that a process has it.
    return GetLastError() == ERROR_INVALID_PARAMETER ? 1 : 0;
  }
  int gone = 0;
  DWORD code = 0;
  if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
    gone = 1;
  else if (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE)
    gone = 1;
  CloseHandle(h);
  return gone;
}

// ---- text ----

int os_strncasecmp(const char* a, const char* b, size_t n) { return _strnicmp(a, b, n); }

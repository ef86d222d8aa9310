// What the unit tests need and the systems spell differently, so the same
// tests build for Linux and, by MinGW, for Windows (run there under wine).
#pragma once

#include <cstdio>
#include <string>

// The exit status a death test sees after exit(-1): a POSIX parent sees
// its low byte, a Windows one the whole code.
#ifdef _WIN32
constexpr int EXIT_STATUS_MINUS_ONE = -1;
#else
constexpr int EXIT_STATUS_MINUS_ONE = 255;
#endif

// Pieces of death-test patterns: GoogleTest on Windows has only its simple
// regular expressions (no bracket expressions).
#ifdef _WIN32
#define RE_NUMBER "\\d+"
#define RE_UPPER_NAME "\\w+"
#else
#define RE_NUMBER "[0-9]+"
#define RE_UPPER_NAME "[A-Z_]+"
#endif

// A pipe of two descriptors (binary on Windows): 0, or -1.
int make_pipe(int fds[2]);
// Sets or removes an environment variable of this process.
void set_env(const char* name, const char* value);
void unset_env(const char* name);
// A stream that reads text (bytes as they are), for parsers of files.
FILE* text_stream(const std::string& text);
// A new folder: true when made.
bool make_folder(const std::string& path);
// The handler a signal has now.
using signal_handler = void (*)(int);
signal_handler signal_handler_now(int sig);

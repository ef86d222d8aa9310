// What the unit tests need and the systems spell differently, so the same
// tests build for Linux and, by MinGW, for Windows (run there under wine).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The exit status a death test sees after exit(-1): a POSIX parent sees
// its low byte, a Windows one the whole code.
#ifdef _WIN32
constexpr int EXIT_STATUS_MINUS_ONE = -1;
#else
constexpr int EXIT_STATUS_MINUS_ONE = 255;
#endif

// What a death test's message must contain, as a POSIX extended regular
// expression ('.' matching newlines too). GoogleTest on Windows has only
// its simple expressions, so there a matcher of the C++ library reads it.
#ifdef _WIN32
testing::Matcher<const std::string&> death_message(const std::string& ere);
#else
inline std::string death_message(const std::string& ere) { return ere; }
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

// Holds a file open the way a backup or virus scanner may on Windows: others
// may read and write it, but not delete, rename or replace it while held.
// POSIX has no such open; there the file is not held (held() is false).
class held_open_file {
 public:
  explicit held_open_file(const std::string& path);
  ~held_open_file();
  held_open_file(const held_open_file&) = delete;
  held_open_file& operator=(const held_open_file&) = delete;
  bool held() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

#include "support/portable.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

int make_pipe(int fds[2]) {
#ifdef _WIN32
  return _pipe(fds, 65536, _O_BINARY);
#else
  return pipe(fds);
#endif
}

void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

FILE* text_stream(const std::string& text) {
  FILE* f = std::tmpfile();
  if (!f) return nullptr;
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
    std::fclose(f);
    return nullptr;
  }
  std::rewind(f);
  return f;
}

bool make_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::create_directory(path, ec);
}

signal_handler signal_handler_now(int sig) {
#ifdef _WIN32
  // Only signal() tells it there: swap, then put it back.
  signal_handler now = std::signal(sig, SIG_DFL);
  std::signal(sig, now);
  return now;
#else
  struct sigaction now;
  sigaction(sig, nullptr, &now);
  return now.sa_handler;
#endif
}

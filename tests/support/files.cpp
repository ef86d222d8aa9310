/*
 * Makes randomly named scratch folders and reads, writes and lists whole files for tests. Each
 * temp_dir enters its path in a table shared by the whole process and takes it out when destroyed;
 * an exit handler, registered together with the table, removes the folders still listed. One mutex
 * guards the table. The read helpers give empty content when a file cannot be opened, so a missing
 * file and an empty one look the same to the caller.
 */
#include "support/files.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

int this_process() {
#ifdef _WIN32
  return _getpid();
#else
  return getpid();
#endif
}

// The folders still there, each with the process that made it: a forked
// child inherits its parent's and must leave them alone.
std::mutex made_mutex;
// Allocated on first use and never deleted, so destructors and the exit handler can still reach it
// late in the process's end, whichever of them runs first.
std::map<std::string, int>* made_dirs;

void remove_own_dirs_at_exit() {
  std::lock_guard<std::mutex> hold(made_mutex);
  for (const auto& made : *made_dirs) {
    // The error_code overload keeps a failed removal from throwing; an exception leaving an exit
    // handler would end the process through std::terminate.
    std::error_code ec;
    if (made.second == this_process()) std::filesystem::remove_all(made.first, ec);
  }
  made_dirs->clear();
}

// A new folder in base, named at random: made here and now, so no other
// test has it.
std::string make_fresh_folder(const std::filesystem::path& base) {
  std::random_device seed;
  std::mt19937_64 gen(((uint64_t)seed() << 32) ^ seed());
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "brx-test-";
    for (int i = 0; i < 8; ++i) name += digits[gen() % 36];
    std::error_code ec;
    // False means either that the name is taken or that the call failed, so only a folder made by
    // this very call is returned. Both cases use up one of the 100 attempts.
    if (std::filesystem::create_directory(base / name, ec)) return (base / name).string();
  }
  throw std::runtime_error("cannot make a temporary directory");
}

}  // namespace

temp_dir::temp_dir() : path_(make_fresh_folder(std::filesystem::temp_directory_path())) {
  std::lock_guard<std::mutex> hold(made_mutex);
  if (!made_dirs) {
    made_dirs = new std::map<std::string, int>;
    std::atexit(remove_own_dirs_at_exit);
  }
  (*made_dirs)[path_] = this_process();
}

temp_dir::~temp_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  std::lock_guard<std::mutex> hold(made_mutex);
  made_dirs->erase(path_);
}

#ifdef _WIN32
// Read as another process would that shares everything: the program keeps
// lock files open with the right to delete them, which the runtime's own
// opens do not share.
std::string read_file(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string bytes;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
  CloseHandle(h);
  return bytes;
}

std::string read_text(const std::string& path) {
  std::string bytes = read_file(path), text;
  // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc", and a CR as the
  // last byte stays.
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) text += bytes[i];
  return text;
}
#else
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string read_text(const std::string& path) { return read_file(path); }
#endif

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::vector<std::string> files_named_from(const std::string& prefix, const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    // A name shorter than the prefix compares unequal, and an empty prefix matches every name.
    if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string utf16_text(const std::string& ascii, bool little_endian) {
  std::string text = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  // The braces build a string of two characters, zero byte included: 'A' becomes 41 00 in
  // little-endian order and 00 41 in big-endian.
  for (char c : ascii) text += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
  return text;
}

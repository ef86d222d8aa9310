/*
 * Gives the tests one call for each thing Windows and POSIX spell differently, with the branch
 * chosen when compiled. The functions keep no state between calls; held_open_file owns its handle
 * from constructor to destructor.
 */
#include "support/portable.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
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
  // On Windows an empty value given to _putenv_s removes the variable.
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
  // Writing left the position at the end, so without this a parser would meet the end of the file
  // at once.
  std::rewind(f);
  return f;
}

bool make_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::create_directory(path, ec);
}

#ifdef _WIN32
namespace {

class ere_matcher : public testing::MatcherInterface<const std::string&> {
 public:
  explicit ere_matcher(const std::string& ere) : text_(ere), re_(ere, std::regex::extended) {}
  bool MatchAndExplain(const std::string& s, testing::MatchResultListener*) const override {
    return std::regex_search(s, re_);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "contains regular expression \"" << text_ << "\"";
  }

 private:
  std::string text_;
  std::regex re_;
};

}  // namespace

testing::Matcher<const std::string&> death_message(const std::string& ere) {
  return testing::MakeMatcher(new ere_matcher(ere));
}
#endif

held_open_file::held_open_file(const std::string& path) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is not null, so storing it would make held() true after a failed open and
  // pass a bad handle to CloseHandle. The handle is shared without delete rights, which blocks
  // renaming.
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
#else
  (void)path;
#endif
}

held_open_file::~held_open_file() {
#ifdef _WIN32
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
#endif
}

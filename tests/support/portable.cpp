#include "support/portable.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

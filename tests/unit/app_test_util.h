// Helpers shared by the app unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/settings.h"

struct parsed_values {
  int32_t exponent = -1, bench_first = 0, bench_second = 0, bench_third = 0, bench_mode = -1;
};

// The start state main gives the settings, then the command line.
inline parsed_values parse_args(const std::vector<std::string>& args) {
  preset_settings();
  threads[1] = 128;
  std::snprintf(settings.ini_file, sizeof settings.ini_file, "%s", "Brannoxel.ini");
  std::vector<std::string> words = {"brannoxel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  parsed_values v;
  parse_command_line(static_cast<int>(words.size()), argv.data(), &v.exponent, &v.bench_first,
                     &v.bench_second, &v.bench_third, &v.bench_mode);
  return v;
}

// Death tests re-run the binary, so threads elsewhere in it cannot deadlock the child.
class threadsafe_death_style {
 public:
  threadsafe_death_style() : old_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~threadsafe_death_style() { GTEST_FLAG_SET(death_test_style, old_); }

 private:
  std::string old_;
};

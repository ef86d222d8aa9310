// Small helpers shared by the benchmark unit tests.
#pragma once

#include <cstdio>
#include <string>

// Everything written to f so far; f is closed.
inline std::string read_back_and_close(FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  std::fclose(f);
  return out;
}

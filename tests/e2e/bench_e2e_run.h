// How the benchmark end-to-end tests start the program.
#pragma once

#include <string>
#include <vector>

#include "support/run_program.h"

inline const char bench_device_name[] = "Bench Test GPU";

// The program in dir on the host device named bench_device_name (or the
// given override), planning FFTs without measuring.
inline run_options bench_run(const temp_dir& d, std::vector<std::string> args,
                             const std::string& device = std::string("name=") + bench_device_name +
                                                         ",planner=estimate") {
  run_options o;
  o.args = std::move(args);
  o.dir = d.path();
  o.stdin_devnull = true;
  o.timeout_s = 300;
  // Two CPU threads: the timings do not matter here, and a busy machine
  // makes wide parallel launches crawl.
  o.env = {{"BRANNOXEL_HOST_DEVICE", device}, {"OMP_NUM_THREADS", "2"}};
  return o;
}

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

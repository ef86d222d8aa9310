// How the benchmark end-to-end tests start the program.
#pragma once

#include <gmp.h>

#include <cmath>
#include <regex>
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

// First prime whose smallest usable FFT length lies in (5K, 6K] and whose
// largest reaches 6K, by the length bounds of the engine's chooser: only a
// measured table offers it a 6K length.
inline long exponent_for_6k() {
  mpz_t z;
  mpz_init_set_ui(z, 100000);
  long p = 0;
  for (;;) {
    mpz_nextprime(z, z);
    p = mpz_get_si(z);
    const double lo = std::ceil(0.03660438358725813 * std::exp(1.0221799779697 * std::log(p)));
    const double hi = std::floor(0.2707389861694727 * std::exp(0.929905288591965 * std::log(p)));
    if (lo > 5 * 1024 && lo <= 6 * 1024 && hi >= 6 * 1024) break;
  }
  mpz_clear(z);
  return p;
}

// "square splice" of the "Using threads" line of a run's output, or "none".
inline std::string threads_in_use(const std::string& out) {
  std::smatch m;
  const std::regex line("Using threads: square (\\d+), splice (\\d+)\\.\n");
  if (!std::regex_search(out, m, line)) return "none";
  return m[1].str() + " " + m[2].str();
}

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The uses of a call at which a sweep injects one failure: the first three,
// every stride-th after them, the last of `total`, and total + 1, which
// fails nothing.
inline std::vector<long> sweep_uses(long total, long stride) {
  std::vector<long> out;
  for (long n = 1; n <= total; n += n < 3 ? 1 : stride) out.push_back(n);
  if (out.back() != total) out.push_back(total);
  out.push_back(total + 1);
  return out;
}

// A call whose failure a sweep injects, how many times a clean run makes it,
// and the text its failure prints.
struct swept_call {
  const char* name;
  long uses;
  const char* says;
};
inline const char launch_failure_text[] =
    "cudaSafeCall() Runtime API error 719: unspecified launch failure.";
inline const char transform_failure_text[] = "cufftSafeCall() CUFFT error 6: CUFFT_EXEC_FAILED";

inline std::string bench_device_failing(const std::string& call, long n,
                                        const std::string& more = "") {
  return std::string("name=") + bench_device_name + ",planner=estimate" + more + ",fail=" + call +
         ":" + std::to_string(n);
}

// Runs args once for each swept use of each call, each run in a fresh folder,
// and hands it to check(dir, call, result, whether the use was reached, a
// text naming the row with its output).
template <class Check>
void sweep_failures(const std::vector<swept_call>& calls, long stride,
                    const std::vector<std::string>& args, const std::string& more, Check check) {
  for (const swept_call& c : calls) {
    for (long n : sweep_uses(c.uses, stride)) {
      temp_dir d;
      const run_result r = run_program(bench_run(d, args, bench_device_failing(c.name, n, more)));
      check(d, c, r, n <= c.uses, std::string(c.name) + ":" + std::to_string(n) + "\n" + r.out + r.err);
    }
  }
}

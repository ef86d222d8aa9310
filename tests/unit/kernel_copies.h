// Copies of the real kernels, compiled from their own sources into the
// namespace kernel_copy, in which one block_barrier() can be left out,
// picked by the file and line it stands on; the copies note each barrier
// they reach. So a test can take any barrier out of the kernels as they
// are today and see that the checked launcher notices. The copies have
// device constants of their own (kernel_copy::upload_qn, upload_ttpinc).
#pragma once

#include <stdint.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "kernels/launch.h"
#include "platform/device_lang.h"

namespace kernel_copy {

// A barrier of the kernel sources: file and line.
typedef std::pair<std::string, int> barrier_site;

struct barrier_plan {
  barrier_site left_out;  // none when the line is 0
  std::mutex lock;        // blocks run on several cores
  std::set<barrier_site> seen;
};
inline barrier_plan& plan() {
  static barrier_plan p;
  return p;
}

inline void barrier_at(const char* file, int line) {
  barrier_plan& p = plan();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.seen.insert(barrier_site(file, line));
  }
  if (p.left_out.second == line && p.left_out.first == file) return;
  block_barrier();
}

}  // namespace kernel_copy

#pragma push_macro("block_barrier")
#undef block_barrier
#define block_barrier() kernel_copy::barrier_at(__FILE__, __LINE__)
namespace kernel_copy {
#include "kernels/carry.cu"
#include "kernels/weights.cu"
}  // namespace kernel_copy
#pragma pop_macro("block_barrier")

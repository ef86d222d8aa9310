// Which vector extensions the host kernels run with: on x86-64 the
// start-up choice among the variants the build compiled.
#include "platform/host/kernel_variants.h"

#include <cstring>

#include "platform/device_lang.h"

#if defined(BRANNOXEL_KERNEL_VARIANTS)

namespace {

// The best level both the processor and the operating system support (the
// runtime's check includes XGETBV, whether the system saves the AVX and
// AVX-512 registers).
bool level_runs(int level) {
  // GCC requires this call before __builtin_cpu_supports when the caller may run during static
  // initialisation, ahead of the library's own constructors.
  __builtin_cpu_init();
  if (level >= 4) return __builtin_cpu_supports("x86-64-v4");
  if (level == 3) return __builtin_cpu_supports("x86-64-v3");
  return true;
}

}  // namespace

namespace brx_kernels_x86_64_v4 {
extern const brx_kernel_table kernel_table;
}
namespace brx_kernels_x86_64_v3 {
extern const brx_kernel_table kernel_table;
}
namespace brx_kernels_x86_64 {
extern const brx_kernel_table kernel_table;
}

namespace {

struct variant {
  const char* name;
  int level;
  const brx_kernel_table* table;
};
// Best first, and the order matters: current() takes the first entry that runs, and
// brx_host_kernel_variants lists them in this order.
const variant variants[] = {
    {"x86-64-v4", 4, &brx_kernels_x86_64_v4::kernel_table},
    {"x86-64-v3", 3, &brx_kernels_x86_64_v3::kernel_table},
    {"x86-64", 1, &brx_kernels_x86_64::kernel_table},
};

// Returns a reference to the static pointer itself, so brx_host_use_kernel_variant can assign
// through it. The choice is made once, at the first call from anywhere. The pointer is a plain
// one, so a switch must not overlap a launch on another thread.
const variant*& current() {
  static const variant* v = [] {
    for (const variant& x : variants)
      if (level_runs(x.level)) return &x;
    return &variants[2];
  }();
  return v;
}

const brx_kernel_table& kernels() { return *current()->table; }

// The device constants as last uploaded: each variant has its own copy,
// and a switch of variant carries them over.
double uploaded_ttpinc[2];
int uploaded_qn;
// Set once an upload has succeeded, so that a switch made before then does not replay the zeros
// the copies start with.
bool have_ttpinc = false, have_qn = false;

}  // namespace

const char* brx_host_kernel_variant() { return current()->name; }

// Counts the names written, not the variants that run: where v3 runs but v4 does not, max 3 gives
// v3 and the baseline and returns 2, while max 1 returns 1.
int brx_host_kernel_variants(const char** names, int max) {
  int count = 0;
  for (const variant& x : variants)
    if (count < max && level_runs(x.level)) names[count++] = x.name;
  return count;
}

bool brx_host_use_kernel_variant(const char* name) {
  for (const variant& x : variants) {
    // An unknown name and a level this processor lacks end alike: no entry matches and the current
    // variant stays.
    if (std::strcmp(x.name, name) != 0 || !level_runs(x.level)) continue;
    current() = &x;
    // Goes straight to the new table, as the saved copy is already right; without this the new
    // kernels would compute with whatever their own constants last held.
    if (have_ttpinc) x.table->upload_ttpinc(uploaded_ttpinc);
    if (have_qn) x.table->upload_qn(uploaded_qn);
    return true;
  }
  return false;
}

// The table has a field per overload, since function pointers in a struct cannot share a name;
// this form takes a grid and block, the next one a plain n.
void launch_apply_weights(int grid, int block, double* out, const int32_t* in,
                          const double* ittp, const uint32_t* s) {
  kernels().apply_weights(grid, block, out, in, ittp, s);
}
void launch_apply_weights(int n, double* out, const int32_t* in, const double* ittp,
                          const uint32_t* s) {
  kernels().apply_weights_n(n, out, in, ittp, s);
}
void launch_square(int grid, int block, int n, double* a, const double* ct) {
  kernels().square(grid, block, n, a, ct);
}
void launch_rcb(int block_log2, int check_error, int write_xint, int bigcarry, int grid,
                int block, double* in, int32_t* xint, int32_t* data, const double* ittp,
                const uint32_t* s, void* carry_out, float* err, float maxerr, int digit,
                int bit) {
  kernels().rcb(block_log2, check_error, write_xint, bigcarry, grid, block, in, xint, data, ittp,
                s, carry_out, err, maxerr, digit, bit);
}
void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const int32_t* carry_in,
                   const double* ttp1) {
  kernels().splice(write_xint, grid, block, out, xint, n, threads, data, carry_in, ttp1);
}
// Chosen by the type of carry_in: 64-bit carries go to splicel, 32-bit ones to splice.
void launch_splice(int write_xint, int grid, int block, double* out, int32_t* xint, int n,
                   int threads, const int32_t* data, const long long* carry_in,
                   const double* ttp1) {
  kernels().splicel(write_xint, grid, block, out, xint, n, threads, data, carry_in, ttp1);
}
void launch_copy_kernel(int grid, int block, double* in, int n, int pos, int s) {
  kernels().copy_kernel(grid, block, in, n, pos, s);
}
void launch_compare_kernel(int grid, int block, const double* in1, const double* in2,
                           int* compare) {
  kernels().compare_kernel(grid, block, in1, in2, compare);
}
cudaError_t upload_ttpinc(const double ratio[2]) {
  const cudaError_t e = kernels().upload_ttpinc(ratio);
  if (e == cudaSuccess) {
    // Sized by the destination, two doubles or 16 bytes; ratio is a pointer here, so its own
    // sizeof would give 8.
    std::memcpy(uploaded_ttpinc, ratio, sizeof uploaded_ttpinc);
    have_ttpinc = true;
  }
  return e;
}
// Saved only on success, so a failed upload leaves the last accepted value to be replayed.
cudaError_t upload_qn(int qn) {
  const cudaError_t e = kernels().upload_qn(qn);
  if (e == cudaSuccess) {
    uploaded_qn = qn;
    have_qn = true;
  }
  return e;
}

#else

// One set of kernels, built for the compiler's target.
const char* brx_host_kernel_variant() { return "plain"; }

int brx_host_kernel_variants(const char** names, int max) {
  if (max < 1) return 0;
  names[0] = brx_host_kernel_variant();
  return 1;
}

// False even for "plain", the name reported as current, as there is no table to switch.
bool brx_host_use_kernel_variant(const char*) { return false; }

#endif

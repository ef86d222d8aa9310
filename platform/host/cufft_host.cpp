#include "platform/host/cufft_host.h"

#include <fftw3.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/host/host_device.h"

// FFTW plans by (points, batch, sign, in place, aligned); they live for the
// process, whatever happens to the handles.
// Never destroyed: plans stay valid up to the last exit handler.
typedef std::tuple<int, int, int, bool, bool> plan_key;
static std::map<plan_key, fftw_plan>& g_fftw_plans = *new std::map<plan_key, fftw_plan>;

struct handle_slot {
  bool live;
  int n, batch;
  fftw_plan inverse;  // the in-place aligned +1 plan, the one every iteration runs
};
static std::vector<handle_slot>& g_handles = *new std::vector<handle_slot>;  // handle h: slot h - 1

constexpr size_t BRX_FFT_THREADED_POINTS = 65536;
constexpr double BRX_FFT_PLAN_SECONDS = 30.0;

static bool g_fftw_ready = false;
static int g_fftw_plans_made = 0;

// The wisdom file in force: the override's, else the user's cache folder;
// empty when there is none.
static std::string wisdom_path() {
  const brx_host_device_config& cfg = brx_host_device();
  if (cfg.wisdom_off) return std::string();
  if (cfg.wisdom[0]) return std::string(cfg.wisdom);
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/brannoxel/fftw-wisdom";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.cache/brannoxel/fftw-wisdom";
  return std::string();
}

static void make_parent_dirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    mkdir(dir.c_str(), 0777);  // exists or not allowed: the write below tells
  }
}

static void fftw_start() {
  if (g_fftw_ready) return;
  g_fftw_ready = true;
  fftw_init_threads();
  // Measuring on a machine that is busy with other work can take minutes;
  // past this the planner keeps the best plan it has found.
  fftw_set_timelimit(BRX_FFT_PLAN_SECONDS);
  std::string path = wisdom_path();
  if (!path.empty()) fftw_import_wisdom_from_filename(path.c_str());
}

// Merges what other processes saved meanwhile, then replaces the file in one
// rename, so readers never see half a file. Failures only cost a replan.
static void save_wisdom() {
  std::string path = wisdom_path();
  if (path.empty()) return;
  make_parent_dirs(path);
  fftw_import_wisdom_from_filename(path.c_str());
  std::string tmp = path + ".tmp." + std::to_string((long)getpid());
  if (fftw_export_wisdom_to_filename(tmp.c_str()) && std::rename(tmp.c_str(), path.c_str()) == 0)
    return;
  std::remove(tmp.c_str());
}

static unsigned planner_flags() {
  switch (brx_host_device().planner) {
    case BRX_PLAN_ESTIMATE: return FFTW_ESTIMATE;
    case BRX_PLAN_PATIENT: return FFTW_PATIENT;
    default: return FFTW_MEASURE;
  }
}

static fftw_plan get_plan(int n, int batch, int sign, bool in_place, bool aligned) {
  plan_key key(n, batch, sign, in_place, aligned);
  auto it = g_fftw_plans.find(key);
  if (it != g_fftw_plans.end()) return it->second;
  fftw_start();
  // Measuring overwrites the arrays, so plan on scratch of the same shape.
  size_t count = (size_t)n * (size_t)batch;
  fftw_complex* in = fftw_alloc_complex(count);
  fftw_complex* out = in_place ? in : fftw_alloc_complex(count);
  if (!in || !out) {
    fftw_free(in);
    if (out != in) fftw_free(out);
    return nullptr;
  }
  unsigned flags = planner_flags() | (aligned ? 0u : (unsigned)FFTW_UNALIGNED);
  // Below this size waking the cores costs more than the transform itself,
  // and measuring threaded candidates on a busy machine takes long.
  fftw_plan_with_nthreads(count >= BRX_FFT_THREADED_POINTS ? omp_get_max_threads() : 1);
  fftw_plan p = batch == 1 ? fftw_plan_dft_1d(n, in, out, sign, flags)
                           : fftw_plan_many_dft(1, &n, batch, in, nullptr, 1, n, out, nullptr, 1,
                                                n, sign, flags);
  fftw_free(in);
  if (out != in) fftw_free(out);
  if (!p) return nullptr;
  g_fftw_plans[key] = p;
  ++g_fftw_plans_made;
  if (!(flags & FFTW_ESTIMATE)) save_wisdom();
  return p;
}

static handle_slot* find_handle(cufftHandle plan) {
  if (plan < 1 || plan > (int)g_handles.size()) return nullptr;
  handle_slot* h = &g_handles[(size_t)plan - 1];
  return h->live ? h : nullptr;
}

#define BRX_FFT_FAULT(name, usual)                          \
  do {                                                      \
    int code_ = brx_host_fault_check(name, (int)(usual));   \
    if (code_) return (cufftResult)code_;                   \
  } while (0)

cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch) {
  if (!plan) return CUFFT_INVALID_VALUE;
  BRX_FFT_FAULT("cufftPlan1d", CUFFT_ALLOC_FAILED);
  if (type != CUFFT_Z2Z) {
    bool known = type == CUFFT_R2C || type == CUFFT_C2R || type == CUFFT_C2C ||
                 type == CUFFT_D2Z || type == CUFFT_Z2D;
    return known ? CUFFT_NOT_SUPPORTED : CUFFT_INVALID_TYPE;
  }
  if (nx < 1 || batch < 1 || (long long)nx * batch > (1LL << 40)) return CUFFT_INVALID_SIZE;
  const brx_host_device_config& cfg = brx_host_device();
  if (cfg.no_driver || cfg.count == 0) return CUFFT_SETUP_FAILED;
  fftw_plan inverse = get_plan(nx, batch, CUFFT_INVERSE, true, true);
  if (!inverse) return CUFFT_ALLOC_FAILED;
  size_t slot = 0;
  while (slot < g_handles.size() && g_handles[slot].live) ++slot;
  if (slot == g_handles.size()) g_handles.push_back(handle_slot());
  g_handles[slot] = handle_slot{true, nx, batch, inverse};
  *plan = (cufftHandle)(slot + 1);
  return CUFFT_SUCCESS;
}

cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction) {
  BRX_FFT_FAULT("cufftExecZ2Z", CUFFT_EXEC_FAILED);
  handle_slot* h = find_handle(plan);
  if (!h) return CUFFT_INVALID_PLAN;
  if (direction != CUFFT_FORWARD && direction != CUFFT_INVERSE) return CUFFT_INVALID_VALUE;
  size_t bytes = (size_t)h->n * (size_t)h->batch * sizeof(cufftDoubleComplex);
  if (!brx_host_device_range(idata, bytes) || !brx_host_device_range(odata, bytes))
    return CUFFT_INVALID_VALUE;
  double* in = reinterpret_cast<double*>(idata);
  double* out = reinterpret_cast<double*>(odata);
  bool in_place = in == out;
  bool aligned = fftw_alignment_of(in) == 0 && fftw_alignment_of(out) == 0;
  fftw_plan p = in_place && aligned && direction == CUFFT_INVERSE
                    ? h->inverse
                    : get_plan(h->n, h->batch, direction, in_place, aligned);
  if (!p) return CUFFT_EXEC_FAILED;
  fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out));
  return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
  BRX_FFT_FAULT("cufftDestroy", CUFFT_INVALID_PLAN);
  handle_slot* h = find_handle(plan);
  if (!h) return CUFFT_INVALID_PLAN;
  h->live = false;
  return CUFFT_SUCCESS;
}

cufftResult cufftGetVersion(int* version) {
  if (!version) return CUFFT_INVALID_VALUE;
  *version = 12000;
  return CUFFT_SUCCESS;
}

void brx_host_cufft_reset() {
  for (handle_slot& h : g_handles) h.live = false;
}

int brx_host_cufft_live_handles() {
  int live = 0;
  for (const handle_slot& h : g_handles) live += h.live ? 1 : 0;
  return live;
}

int brx_host_fftw_plans_made() { return g_fftw_plans_made; }

#include "platform/host/cufft_host.h"

#include <fftw3.h>
#include <omp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/host/host_device.h"
#include "platform/host/thread_pool.h"
#include "platform/os/os.h"

// FFTW plans by (points, batch, sign, in place, aligned), and split plans
// by (points, sign); they live for the process, whatever happens to the
// handles.
// Never destroyed: plans stay valid up to the last exit handler.
typedef std::tuple<int, int, int, bool, bool> plan_key;
static std::map<plan_key, fftw_plan>& g_fftw_plans = *new std::map<plan_key, fftw_plan>;

// A transform of N = n1 * n2 points, too large for the last-level cache as
// one FFTW plan, done in two passes that each keep a slab in a core's cache:
// n1 column transforms of n2 points (the signal read as n2 rows of n1),
// each times the twiddle w^(j1 k2), then n2 row transforms of n1 points;
// the second pass writes the result in natural order. The columns go in
// blocks of BRX_FFT_SPLIT_BLOCK, interleaved, so every access to the large
// arrays is a run of whole cache lines.
constexpr int BRX_FFT_SPLIT_BLOCK = 16;

struct split_plan {
  int n1, n2, sign;
  fftw_plan columns;  // BLOCK interleaved transforms of n2 points
  fftw_plan rows;     // BLOCK interleaved transforms of n1 points
  // w^m = e^(sign 2 pi i m / N) = low[m % 2^shift] * high[m >> shift].
  int shift;
  std::vector<double> low, high;  // complex pairs
};

// Work arrays shared by all split plans (transforms run one at a time), as
// large as the largest transform so far, so that trying many lengths does
// not keep one such array per length. Released by the device reset.
struct split_work {
  fftw_complex* slabs = nullptr;  // N points: the column pass's output, block after block
  size_t slab_points = 0;
  std::vector<fftw_complex*> rows;  // per thread, BLOCK * n1 points
  size_t row_points = 0;
};
static split_work& g_split_work = *new split_work;
typedef std::pair<int, int> split_key;  // (points, sign)
static std::map<split_key, split_plan*>& g_split_plans = *new std::map<split_key, split_plan*>;

// From this size on (16 MiB of data, many times a core's own cache) a single
// transform goes through a split plan: measured on a quiet machine, it is
// faster from there on (at 512K points the direct plan still wins), and its
// small plans are measured in a fraction of a second.
constexpr long long BRX_FFT_SPLIT_POINTS = 1LL << 20;
static long long g_split_from = BRX_FFT_SPLIT_POINTS;

// One of the two, whichever the length calls for.
struct transform {
  fftw_plan direct;
  split_plan* split;
};

struct handle_slot {
  bool live;
  int n, batch;
  transform inverse;  // the in-place aligned +1 transform, the one every iteration runs
};
static std::vector<handle_slot>& g_handles = *new std::vector<handle_slot>;  // handle h: slot h - 1

constexpr size_t BRX_FFT_THREADED_POINTS = 65536;

static bool g_fftw_ready = false;
static int g_fftw_plans_made = 0;
static int g_split_plans_made = 0;

// The wisdom file in force: the override's, else the user's cache folder;
// empty when there is none.
static std::string wisdom_path() {
  const brx_host_device_config& cfg = brx_host_device();
  if (cfg.wisdom_off) return std::string();
  if (cfg.wisdom[0]) return std::string(cfg.wisdom);
  char cache[1024];
  if (os_cache_folder(cache, sizeof cache) != 0) return std::string();
  return std::string(cache) + OS_PATH_SEP + "brannoxel" + OS_PATH_SEP + "fftw-wisdom";
}

static void make_parent_dirs(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != OS_PATH_SEP) continue;
    std::string dir = path.substr(0, i);
    os_make_dir(dir.c_str());  // exists or not allowed: the write below tells
  }
}

#if BRX_HOST_OWN_POOL
// FFTW's parallel loops on the host layer's team: one job per thread.
static void fftw_on_team(void* (*work)(char*), char* jobdata, size_t elsize, int njobs, void*) {
  auto job = [&](long long i, int) { work(jobdata + (size_t)i * elsize); };
  brx_pool_for(njobs, njobs, job);
}
#endif

static void fftw_start() {
  if (g_fftw_ready) return;
  g_fftw_ready = true;
  fftw_init_threads();
#if BRX_HOST_OWN_POOL
  fftw_threads_set_callback(fftw_on_team, nullptr);
#endif
  // No time limit: a measurement cut short would be kept, in the process
  // and in the wisdom, as if it were the best plan. Large transforms are
  // split, so every plan measured here is small and done in seconds.
  std::string path = wisdom_path();
  if (!path.empty()) fftw_import_wisdom_from_filename(path.c_str());
}

// Merges what other processes saved meanwhile, then puts the new file in
// the old one's place in one step, so readers never see half a file or
// none. Failures only cost a replan.
static void save_wisdom() {
  std::string path = wisdom_path();
  if (path.empty()) return;
  make_parent_dirs(path);
  fftw_import_wisdom_from_filename(path.c_str());
  std::string tmp = path + ".tmp." + std::to_string(os_process_id());
  if (fftw_export_wisdom_to_filename(tmp.c_str()) &&
      os_replace_file(tmp.c_str(), path.c_str()) == 0)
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

// FFTW plan of `batch` transforms of n points, `stride` apart within one
// and `dist` apart from one to the next, planned on scratch of the same
// shape (measuring overwrites the arrays).
static fftw_plan plan_many(int n, int batch, int stride, int dist, int sign, bool in_place,
                           bool aligned, int threads) {
  fftw_start();
  size_t count = (size_t)n * (size_t)batch;
  fftw_complex* in = fftw_alloc_complex(count);
  fftw_complex* out = in_place ? in : fftw_alloc_complex(count);
  if (!in || !out) {
    fftw_free(in);
    if (out != in) fftw_free(out);
    return nullptr;
  }
  unsigned flags = planner_flags() | (aligned ? 0u : (unsigned)FFTW_UNALIGNED);
  fftw_plan_with_nthreads(threads);
  fftw_plan p = batch == 1 ? fftw_plan_dft_1d(n, in, out, sign, flags)
                           : fftw_plan_many_dft(1, &n, batch, in, nullptr, stride, dist, out,
                                                nullptr, stride, dist, sign, flags);
  fftw_free(in);
  if (out != in) fftw_free(out);
  return p;
}

static fftw_plan get_plan(int n, int batch, int sign, bool in_place, bool aligned) {
  plan_key key(n, batch, sign, in_place, aligned);
  auto it = g_fftw_plans.find(key);
  if (it != g_fftw_plans.end()) return it->second;
  size_t count = (size_t)n * (size_t)batch;
  // Below this size waking the cores costs more than the transform itself,
  // and measuring threaded candidates on a busy machine takes long.
  int threads = count >= BRX_FFT_THREADED_POINTS ? omp_get_max_threads() : 1;
  fftw_plan p = plan_many(n, batch, 1, n, sign, in_place, aligned, threads);
  if (!p) return nullptr;
  g_fftw_plans[key] = p;
  ++g_fftw_plans_made;
  if (planner_flags() != FFTW_ESTIMATE) save_wisdom();
  return p;
}

// n1 * n2 = n, both multiples of the block, n1 the nearest to sqrt(n);
// false when n has no such pair.
static bool split_sizes(int n, int* n1, int* n2) {
  const int b = BRX_FFT_SPLIT_BLOCK;
  if (n % (b * b)) return false;
  const int m = n / (b * b);
  const double root = std::sqrt((double)m);
  int best = 0;
  for (int d = 1; (long long)d * d <= m; ++d)
    if (m % d == 0) best = d;  // the largest divisor up to sqrt(m)
  if (best == 0 || (double)best < root / 4) return false;  // too lopsided to gain
  *n2 = best * b;
  *n1 = (m / best) * b;
  return true;
}

static void free_split(split_plan* s) {
  if (s->columns) fftw_destroy_plan(s->columns);
  if (s->rows) fftw_destroy_plan(s->rows);
  delete s;
}

static void release_split_work() {
  fftw_free(g_split_work.slabs);
  for (fftw_complex* r : g_split_work.rows) fftw_free(r);
  g_split_work = split_work();
}

// Grows the work arrays for a plan on `threads` threads; false when out of
// memory.
static bool split_work_for(const split_plan* s, int threads) {
  split_work& w = g_split_work;
  const size_t n = (size_t)s->n1 * (size_t)s->n2;
  const size_t row = (size_t)BRX_FFT_SPLIT_BLOCK * (size_t)s->n1;
  if (n > w.slab_points || row > w.row_points) release_split_work();
  if (!w.slabs) {
    w.slabs = fftw_alloc_complex(n);
    w.slab_points = n;
    w.row_points = row;
  }
  while ((int)w.rows.size() < threads) w.rows.push_back(fftw_alloc_complex(w.row_points));
  if (!w.slabs) return false;
  for (fftw_complex* r : w.rows)
    if (!r) return false;
  return true;
}

// e^(sign 2 pi i m / n) for m = 0, step, 2 step ... (count values), each
// from its exact angle in long double, so the twiddles add no error of
// their own beyond one rounding.
static void roots(std::vector<double>& out, long long count, long long step, long long n,
                  int sign) {
  const long double two_pi = 6.283185307179586476925286766559005768L;
  out.resize((size_t)count * 2);
  for (long long i = 0; i < count; ++i) {
    long double a = two_pi * (long double)((i * step) % n) / (long double)n;
    out[(size_t)i * 2] = (double)cosl(a);
    out[(size_t)i * 2 + 1] = (double)(sign * sinl(a));
  }
}

static split_plan* get_split(int n, int sign) {
  split_key key(n, sign);
  auto it = g_split_plans.find(key);
  if (it != g_split_plans.end()) return it->second;
  int n1, n2;
  if (!split_sizes(n, &n1, &n2)) return nullptr;
  const int b = BRX_FFT_SPLIT_BLOCK;
  split_plan* s = new split_plan();
  s->n1 = n1;
  s->n2 = n2;
  s->sign = sign;
  // The small plans run one per thread, side by side.
  s->columns = plan_many(n2, b, b, 1, sign, true, true, 1);
  s->rows = plan_many(n1, b, b, 1, sign, true, true, 1);
  if (!s->columns || !s->rows) {
    free_split(s);
    return nullptr;
  }
  s->shift = 0;
  while ((1LL << (2 * s->shift)) < n) ++s->shift;
  const long long low = 1LL << s->shift;
  roots(s->low, low, 1, n, sign);
  roots(s->high, (n - 1) / low + 1, low, n, sign);
  g_split_plans[key] = s;
  ++g_fftw_plans_made;
  ++g_split_plans_made;
  if (planner_flags() != FFTW_ESTIMATE) save_wisdom();
  return s;
}

static bool use_split(int n, int batch) { return batch == 1 && n >= g_split_from; }

static transform get_transform(int n, int batch, int sign, bool in_place, bool aligned) {
  if (use_split(n, batch)) {
    split_plan* s = get_split(n, sign);
    if (s) return transform{nullptr, s};
  }
  return transform{get_plan(n, batch, sign, in_place, aligned), nullptr};
}

// The batches of each pass split across the cores like the kernels' blocks.
static bool run_split(const split_plan* s, fftw_complex* x) {
  const int b = BRX_FFT_SPLIT_BLOCK, n1 = s->n1, n2 = s->n2;
  const int threads = omp_get_max_threads();
  if (!split_work_for(s, threads)) {
    release_split_work();
    return false;
  }
  fftw_complex* const slabs = g_split_work.slabs;
  fftw_complex* const* const scratch = g_split_work.rows.data();
  const double* low = s->low.data();
  const double* high = s->high.data();
  const unsigned mask = (1u << s->shift) - 1;
  const int shift = s->shift;

  // Columns: gather a block of b columns into its slab, transform, twiddle.
  auto column_pass = [&](long long c) {
    const int c0 = (int)c * b;
    double* slab = reinterpret_cast<double*>(slabs + (size_t)c0 * n2);
    for (int j2 = 0; j2 < n2; ++j2)
      std::memcpy(slab + (size_t)j2 * b * 2, x + (size_t)j2 * n1 + c0, sizeof(fftw_complex) * b);
    fftw_execute_dft(s->columns, reinterpret_cast<fftw_complex*>(slab),
                     reinterpret_cast<fftw_complex*>(slab));
    for (int k2 = 1; k2 < n2; ++k2) {
      double* v = slab + (size_t)k2 * b * 2;
      unsigned m = (unsigned)c0 * (unsigned)k2;
      for (int i = 0; i < b; ++i, m += (unsigned)k2) {
        const double* lo = low + 2 * (m & mask);
        const double* hi = high + 2 * (m >> shift);
        const double wr = lo[0] * hi[0] - lo[1] * hi[1];
        const double wi = lo[0] * hi[1] + lo[1] * hi[0];
        const double xr = v[2 * i], xi = v[2 * i + 1];
        v[2 * i] = xr * wr - xi * wi;
        v[2 * i + 1] = xr * wi + xi * wr;
      }
    }
  };

  // Rows: for a block of b values of k2, gather the b x b tiles of every
  // slab, transform, and write b consecutive outputs per k1.
  auto row_pass = [&](long long r, int thread) {
    const int r0 = (int)r * b;
    double* rows = reinterpret_cast<double*>(scratch[thread]);
    for (int c = 0; c < n1 / b; ++c) {
      const double* tile =
          reinterpret_cast<const double*>(slabs + (size_t)c * b * n2 + (size_t)r0 * b);
      double* dst = rows + (size_t)c * b * b * 2;
      for (int i = 0; i < b; ++i)      // k2 = r0 + i
        for (int j = 0; j < b; ++j) {  // j1 = c * b + j
          dst[(j * b + i) * 2] = tile[(i * b + j) * 2];
          dst[(j * b + i) * 2 + 1] = tile[(i * b + j) * 2 + 1];
        }
    }
    fftw_execute_dft(s->rows, reinterpret_cast<fftw_complex*>(rows),
                     reinterpret_cast<fftw_complex*>(rows));
    for (int k1 = 0; k1 < n1; ++k1)
      std::memcpy(x + (size_t)k1 * n2 + r0, rows + (size_t)k1 * b * 2, sizeof(fftw_complex) * b);
  };

#if BRX_HOST_OWN_POOL
  auto columns = [&](long long c, int) { column_pass(c); };
  brx_pool_for(n1 / b, threads, columns);
  brx_pool_for(n2 / b, threads, row_pass);
#else
#pragma omp parallel for schedule(static)
  for (int c = 0; c < n1 / b; ++c) column_pass(c);
#pragma omp parallel for schedule(static)
  for (int r = 0; r < n2 / b; ++r) row_pass(r, omp_get_thread_num());
#endif
  return true;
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
  transform inverse = get_transform(nx, batch, CUFFT_INVERSE, true, true);
  if (!inverse.direct && !inverse.split) return CUFFT_ALLOC_FAILED;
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
  transform t = in_place && aligned && direction == CUFFT_INVERSE
                    ? h->inverse
                    : get_transform(h->n, h->batch, direction, in_place, aligned);
  if (t.split) {
    // In place on the output, the input left as it was.
    if (!in_place) std::memcpy(out, in, bytes);
    return run_split(t.split, reinterpret_cast<fftw_complex*>(out)) ? CUFFT_SUCCESS
                                                                      : CUFFT_EXEC_FAILED;
  }
  if (!t.direct) return CUFFT_EXEC_FAILED;
  fftw_execute_dft(t.direct, reinterpret_cast<fftw_complex*>(in),
                   reinterpret_cast<fftw_complex*>(out));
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
  release_split_work();
}

int brx_host_cufft_live_handles() {
  int live = 0;
  for (const handle_slot& h : g_handles) live += h.live ? 1 : 0;
  return live;
}

int brx_host_fftw_plans_made() { return g_fftw_plans_made; }

int brx_host_fft_split_plans_made() { return g_split_plans_made; }

long long brx_host_fft_split_from(long long points) {
  long long was = g_split_from;
  g_split_from = points > 0 ? points : BRX_FFT_SPLIT_POINTS;
  return was;
}

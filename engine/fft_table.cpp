// The table of FFT lengths (built-in list merged with the device's measured
// list), the length choice for an exponent, and the square/splice widths.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/lockfile.h"
#include "app/settings.h"
#include "engine/engine.h"

int32_t fft_table[FFT_TABLE_MAX];
int32_t fft_count = 0;
int32_t fft_lo = 0;
int32_t fft_hi = FFT_TABLE_MAX;

// In units of 1024 doubles; products of 2, 3, 5 and 7 only.
static const int32_t builtin_k[] = {
    1,     2,     4,     8,     10,    14,    16,    18,    20,    32,    36,    42,    48,    50,
    56,    60,    64,    70,    80,    84,    96,    112,   120,   126,   128,   144,   160,   162,
    168,   180,   192,   224,   256,   288,   320,   324,   336,   360,   384,   392,   400,   448,
    512,   576,   640,   648,   672,   720,   768,   784,   800,   864,   896,   900,   1024,  1152,
    1176,  1280,  1296,  1344,  1440,  1568,  1600,  1728,  1792,  2048,  2160,  2304,  2352,  2592,
    2688,  2880,  3024,  3136,  3200,  3584,  3600,  4096,  4320,  4608,  4704,  5120,  5184,  5600,
    5760,  6048,  6144,  6272,  6400,  6480,  7168,  7200,  7776,  8064,  8192,  8640,  9216,  9408,
    10240, 10368, 10584, 10800, 11200, 11520, 12096, 12288, 12544, 12960, 13824, 14336, 14400, 16384,
    17496, 18144, 19208, 19600, 20000, 20250, 21952, 23328, 23814, 24300, 24500, 25088, 25600, 26244,
    27000, 27216, 28000, 28672, 31104, 31250, 32000, 32400, 32768, 33614, 34992, 36000, 36288, 38416,
    39200, 39366, 40500, 41472, 42336, 43200, 43904, 47628, 49000, 50000, 50176, 51200, 52488, 54432,
    55296, 56000, 57344, 60750, 62500, 64000, 64800, 65536};
static const int BUILTIN_COUNT = (int)(sizeof builtin_k / sizeof builtin_k[0]);

// Lines of the per-device files are read in pieces of at most 191 characters.
constexpr int LINE_PIECE = 192;

// Reads an integer the way scanf's %d starts one: leading blanks, a sign.
// Returns 0 when there is no number; the value saturates instead of wrapping.
static int scan_int(const char** cursor, long* value) {
  char* end;
  long v = std::strtol(*cursor, &end, 10);
  if (end == *cursor) return 0;
  *cursor = end;
  *value = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v;
  return 1;
}

static void device_file_name(char* name, size_t size, const char* suffix) {
  std::snprintf(name, size, "%s %s", device_prop.name, suffix);
}

int build_fft_table(int a) {
  int32_t f[FFT_TABLE_MAX];
  int nf = 0;
  char name[sizeof device_prop.name + 16];
  device_file_name(name, sizeof name, "fft.txt");
  FILE* file = fopen_locked(name, "r");
  if (file) {
    char line[LINE_PIECE];
    int32_t last = 0;
    while (nf < 254 && std::fgets(line, sizeof line, file)) {
      const char* cursor = line;
      long v = 0;
      if (!scan_int(&cursor, &v) || v == 0) continue;
      // A length beyond 32 bits is no length: skip it rather than wrap.
      if (v > INT32_MAX / 1024 || v < INT32_MIN / 1024) continue;
      int32_t len = (int32_t)(v * 1024);
      if (last < a && a < len) f[nf++] = a;
      f[nf++] = len;
      last = len;
    }
    fclose_locked(file);
  } else {
    f[nf++] = a;
  }

  int c = 0;
  int32_t first = nf > 0 ? f[0] : 0;
  for (int i = 0; i < BUILTIN_COUNT && builtin_k[i] * 1024 < first; ++i) fft_table[c++] = builtin_k[i] * 1024;
  for (int i = 0; i < nf && c < FFT_TABLE_MAX; ++i) fft_table[c++] = f[i];
  int32_t floor_len = c > 0 ? fft_table[c - 1] : INT32_MIN;
  for (int i = 0; i < BUILTIN_COUNT && c < FFT_TABLE_MAX; ++i)
    if (c == 0 || builtin_k[i] * 1024 > floor_len) fft_table[c++] = builtin_k[i] * 1024;
  return c;
}

// What a message shows for candidate index i: its entry; outside the table,
// the request itself when it was a length above every entry, else the
// nearest end of the table.
static int32_t shown_length(int i, int32_t request) {
  if (i >= 0 && i < fft_count) return fft_table[i];
  if (i >= fft_count && request >= fft_count) return request;
  if (i < 0) return request;
  return fft_table[fft_count - 1];
}

static int clamp_index(int i) {
  if (i >= fft_count) i = fft_count - 1;
  return i < 0 ? 0 : i;
}

int32_t fft_min_length(int p) {
  return (int32_t)std::ceil(0.03660438358725813 * std::exp(1.0221799779697 * std::log((double)p)));
}

int choose_fft_length(int p, int32_t* req) {
  if (fft_count <= 0) return 0;
  if (p > 0) {
    double lp = std::log((double)p);
    int32_t lo_len = fft_min_length(p);
    int32_t hi_len = (int32_t)std::floor(0.2707389861694727 * std::exp(0.929905288591965 * lp));
    int i = 0;
    while (i < fft_count && fft_table[i] < lo_len) ++i;
    fft_lo = i;
    while (i < fft_count && fft_table[i] <= hi_len) ++i;
    fft_hi = i - 1;
  }

  int32_t r = *req;
  int i;
  if (r < fft_count) {
    i = r;
  } else {
    i = 0;
    while (i < fft_count && fft_table[i] < r) ++i;
  }
  if (i < fft_lo) {
    if (r != 0)
      std::printf("The fft length %dK is too small for exponent %d, increasing to %dK\n",
                  shown_length(i, r) / 1024, p, fft_table[clamp_index(fft_lo)] / 1024);
    i = fft_lo;
  }
  if (i > fft_hi) {
    std::printf("The fft length %dK is too large for exponent %d, decreasing to %dK\n",
                shown_length(i, r) / 1024, p, fft_table[clamp_index(fft_hi)] / 1024);
    i = fft_hi;
  }
  // Even an exponent whose range holds no entry gets a length of the table.
  i = clamp_index(i);
  *req = i;
  return fft_table[i];
}

// The thread table file: the last line for length n wins.
static void read_thread_table(int n) {
  char name[sizeof device_prop.name + 16];
  device_file_name(name, sizeof name, "threads.txt");
  FILE* file = fopen_locked(name, "r");
  if (!file) return;
  char line[LINE_PIECE];
  // A number a line does not give keeps the value of the line before.
  long len_k = 0, square = 0, splice = 0;
  bool have_len = false;
  while (std::fgets(line, sizeof line, file)) {
    const char* cursor = line;
    if (scan_int(&cursor, &len_k)) {
      have_len = true;
      if (scan_int(&cursor, &square)) scan_int(&cursor, &splice);
    }
    if (have_len && (long long)len_k * 1024 == n) {
      threads[0] = (int32_t)square;
      threads[1] = (int32_t)splice;
    }
  }
  fclose_locked(file);
}

static int log2_floor(long long v) {
  int b = -1;
  while (v > 0) {
    v >>= 1;
    ++b;
  }
  return b;
}

void set_threads(int n) {
  if (settings.threads_given < 0) read_thread_table(n);

  int b = log2_floor(device_prop.maxThreadsPerBlock);
  long long grid = device_prop.maxGridSize[0] > 0 ? device_prop.maxGridSize[0] : 1;
  int v = 0;
  if (n > 0)
    while (((n >> v) & 1) == 0) ++v;
  int k = 0;
  while (((long long)n >> k) > grid) ++k;
  int m = k > 7 ? k : 7;

  if (b < m - 2 || m > 10) {
    std::fprintf(stderr, "The fft %dK is too big for this device.\n", n / 1024);
    std::exit(2);
  }
  if (v < m) {
    std::fprintf(stderr, "An fft of that size must be divisible by %d\n", 1 << m);
    std::exit(2);
  }
  if (threads[0] > (1 << (v - 2))) {
    std::fprintf(stderr, "fft length %d must be divisible by 4 * threads[0] = %d\n", n,
                 (int32_t)(4u * (uint32_t)threads[0]));
    std::fprintf(stderr, "Decreasing threads[0] to %d\n", 1 << (v - 2));
    threads[0] = 1 << (v - 2);
  }
  if (threads[0] < (1 << (m - 2))) {
    // A width of 0 or below would divide by zero; show the length instead.
    int blocks = threads[0] > 0 ? n / (4 * threads[0]) : n;
    std::fprintf(stderr, "fft length / (4 * threads[0]) = %d must be less than the max block size = %d\n",
                 blocks, device_prop.maxGridSize[0]);
    std::fprintf(stderr, "Increasing threads[0] to %d\n", 1 << (m - 2));
    threads[0] = 1 << (m - 2);
  }
  for (int i = 0; i < 2; ++i) {
    int32_t t = threads[i];
    if (t < 32) {
      std::fprintf(stderr, "threads[%d] = %d must be at least 32, changing to %d.\n", i, t, 32);
      t = 32;
    }
    if (t > (1 << b)) {
      std::fprintf(stderr, "threads[%d] = %d must be no more than %d, changing to %d.\n", i, t, 1 << b, 1 << b);
      t = 1 << b;
    }
    if ((t & (t - 1)) != 0) {
      int32_t pw = 1;
      while (pw <= t) pw <<= 1;
      if (pw - t > pw / 4) pw /= 2;
      std::fprintf(stderr, "threads[%d] = %d must be a power of two, changing to %d.\n", i, t, pw);
      t = pw;
    }
    threads[i] = t;
  }
  std::printf("Using threads: square %d, splice %d.\n", threads[0], threads[1]);
}

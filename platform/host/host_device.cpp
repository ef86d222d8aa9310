/*
 * Holds the one device description that the host layer works from, and turns a comma-separated
 * key=value text into it. The first call of brx_host_device fills the shared g_config from the
 * defaults and then from the environment; later calls return the same object. brx_host_configure
 * builds a separate copy and puts it in place only once its text has parsed. Fault rules sit in
 * that object with their use counts, so replacing the configuration also restarts the counting
 * done by brx_host_fault_check.
 */
#include "platform/host/host_device.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The item is a slice of a longer text with no terminator of its own, hence the explicit length; a
// long message is cut to fit err.
static void set_err(char* err, size_t err_size, const char* what, const char* item, size_t len) {
  if (err && err_size) std::snprintf(err, err_size, "%s: '%.*s'", what, (int)len, item);
}

void brx_host_default_config(brx_host_device_config* cfg) {
  // Zeroing also sets what is not assigned below: natural order, no fault rules, wisdom on, and
  // empty uuid and wisdom texts.
  std::memset(cfg, 0, sizeof *cfg);
  cfg->count = 1;
  cfg->no_driver = false;
  cfg->major = 7;
  cfg->minor = 5;
  cfg->max_threads = 1024;
  cfg->max_grid[0] = 2147483647;
  cfg->max_grid[1] = 65535;
  cfg->max_grid[2] = 65535;
  std::snprintf(cfg->name, sizeof cfg->name, "Brannoxel host CPU");
  cfg->free_bytes = -1;
  cfg->total_bytes = -1;
  cfg->clock_khz = 2000000;
  cfg->mem_clock_khz = 1600000;
  cfg->ecc = 0;
  cfg->runtime_version = 13000;
  cfg->driver_version = 13000;
  cfg->nvml_fail = false;
  cfg->planner = BRX_PLAN_MEASURE;
}

// Whole decimal number in [lo, hi]; false on anything else.
static bool read_int(const char* s, size_t len, long long lo, long long hi, long long* out) {
  if (len == 0 || len > 19) return false;
  long long v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (len == 1) return false;
  }
  for (; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Bytes with an optional K, M or G (binary) suffix.
static bool read_size(const char* s, size_t len, long long* out) {
  long long mult = 1;
  if (len > 0) {
    char c = s[len - 1];
    if (c == 'K' || c == 'k') mult = 1LL << 10;
    if (c == 'M' || c == 'm') mult = 1LL << 20;
    if (c == 'G' || c == 'g') mult = 1LL << 30;
    if (mult != 1) --len;
  }
  long long v;
  // Dividing the limit by the suffix keeps the product within 2^50. For "2G" the number may go up
  // to 2^20, and 2 * 2^30 gives 2147483648. A bare "G" leaves no digits and is refused.
  if (!read_int(s, len, 0, (1LL << 50) / mult, &v)) return false;
  *out = v * mult;
  return true;
}

static bool copy_text(char* dst, size_t dst_size, const char* s, size_t len) {
  // Equal length is refused too, since the terminator needs a byte; text that does not fit is an
  // error, never cut short.
  if (len >= dst_size) return false;
  std::memcpy(dst, s, len);
  dst[len] = '\0';
  return true;
}

// fail=NAME:N[+][:CODE]
static bool read_fault(const char* s, size_t len, brx_host_fault* f) {
  const char* colon = static_cast<const char*>(std::memchr(s, ':', len));
  if (!colon || colon == s) return false;
  if (!copy_text(f->name, sizeof f->name, s, (size_t)(colon - s))) return false;
  const char* rest = colon + 1;
  size_t rest_len = len - (size_t)(rest - s);
  const char* colon2 = static_cast<const char*>(std::memchr(rest, ':', rest_len));
  const size_t field_len = colon2 ? (size_t)(colon2 - rest) : rest_len;
  // For "cufftExecZ2Z:3+:6" the field is "3+", so from_on is set, the plus is dropped before
  // reading nth = 3, and the code becomes 6.
  f->from_on = field_len > 0 && rest[field_len - 1] == '+';
  if (!read_int(rest, field_len - (f->from_on ? 1 : 0), 1, 1LL << 60, &f->nth)) return false;
  f->code = -1;
  if (colon2) {
    long long code;
    if (!read_int(colon2 + 1, rest_len - field_len - 1, 1, 1000000, &code)) return false;
    f->code = (int)code;
  }
  f->uses = 0;
  return true;
}

static bool key_is(const char* key, size_t key_len, const char* name) {
  // Comparing lengths first keeps a mere prefix from matching and memcmp inside both texts.
  return std::strlen(name) == key_len && std::memcmp(key, name, key_len) == 0;
}

// Writes straight into cfg, and a refused number can leave its field at 0, so a caller must
// discard cfg on failure.
static bool read_item(const char* item, size_t len, brx_host_device_config* cfg, char* err,
                      size_t err_size) {
  // Splits at the first '=', so a value may itself contain one: "name=a=b" gives the name "a=b".
  const char* eq = static_cast<const char*>(std::memchr(item, '=', len));
  if (!eq) {
    set_err(err, err_size, "item without '='", item, len);
    return false;
  }
  const char* key = item;
  size_t key_len = (size_t)(eq - item);
  const char* v = eq + 1;
  size_t vl = len - key_len - 1;
  long long n = 0;
  bool ok = true;
  if (key_is(key, key_len, "count")) {
    ok = read_int(v, vl, 0, BRX_HOST_MAX_DEVICES, &n);
    cfg->count = (int)n;
  } else if (key_is(key, key_len, "driver")) {
    if (vl == 4 && std::memcmp(v, "none", 4) == 0) {
      cfg->no_driver = true;
      cfg->driver_version = 0;
    } else {
      ok = read_int(v, vl, 0, 1000000, &n);
      cfg->driver_version = (int)n;
    }
  } else if (key_is(key, key_len, "runtime")) {
    ok = read_int(v, vl, 0, 1000000, &n);
    cfg->runtime_version = (int)n;
  } else if (key_is(key, key_len, "cc")) {
    const char* dot = static_cast<const char*>(std::memchr(v, '.', vl));
    long long mi = 0;
    ok = dot && read_int(v, (size_t)(dot - v), 0, 99, &n) &&
         read_int(dot + 1, vl - (size_t)(dot - v) - 1, 0, 9, &mi);
    cfg->major = (int)n;
    cfg->minor = (int)mi;
  } else if (key_is(key, key_len, "threads")) {
    ok = read_int(v, vl, 1, 1 << 20, &n);
    cfg->max_threads = (int)n;
  } else if (key_is(key, key_len, "grid")) {
    ok = read_int(v, vl, 1, 2147483647, &n);
    cfg->max_grid[0] = (int)n;
  } else if (key_is(key, key_len, "name")) {
    ok = vl > 0 && copy_text(cfg->name, sizeof cfg->name, v, vl);
  } else if (key_is(key, key_len, "free")) {
    ok = read_size(v, vl, &n);
    cfg->free_bytes = n;
  } else if (key_is(key, key_len, "total")) {
    ok = read_size(v, vl, &n);
    cfg->total_bytes = n;
  } else if (key_is(key, key_len, "clock")) {
    ok = read_int(v, vl, 0, 2147483647, &n);
    cfg->clock_khz = (int)n;
  } else if (key_is(key, key_len, "memclock")) {
    ok = read_int(v, vl, 0, 2147483647, &n);
    cfg->mem_clock_khz = (int)n;
  } else if (key_is(key, key_len, "ecc")) {
    ok = read_int(v, vl, 0, 1, &n);
    cfg->ecc = (int)n;
  } else if (key_is(key, key_len, "nvml")) {
    ok = vl == 4 && std::memcmp(v, "fail", 4) == 0;
    cfg->nvml_fail = ok;
  } else if (key_is(key, key_len, "uuid")) {
    ok = copy_text(cfg->uuid, sizeof cfg->uuid, v, vl);
  } else if (key_is(key, key_len, "wisdom")) {
    if (vl == 4 && std::memcmp(v, "none", 4) == 0) {
      cfg->wisdom_off = true;
    } else {
      ok = vl > 0 && copy_text(cfg->wisdom, sizeof cfg->wisdom, v, vl);
      // The last wisdom item wins: a path after "none" turns wisdom back on.
      cfg->wisdom_off = false;
    }
  } else if (key_is(key, key_len, "planner")) {
    if (vl == 7 && std::memcmp(v, "measure", 7) == 0) {
      cfg->planner = BRX_PLAN_MEASURE;
    } else if (vl == 8 && std::memcmp(v, "estimate", 8) == 0) {
      cfg->planner = BRX_PLAN_ESTIMATE;
    } else if (vl == 7 && std::memcmp(v, "patient", 7) == 0) {
      cfg->planner = BRX_PLAN_PATIENT;
    } else {
      ok = false;
    }
  } else if (key_is(key, key_len, "order")) {
    if (vl == 7 && std::memcmp(v, "natural", 7) == 0) {
      cfg->order = BRX_ORDER_NATURAL;
    } else if (vl == 7 && std::memcmp(v, "reverse", 7) == 0) {
      cfg->order = BRX_ORDER_REVERSE;
    } else if (vl > 8 && std::memcmp(v, "shuffle:", 8) == 0) {
      // The length test above demands at least one character after the colon; "shuffle:42" gives
      // seed 42.
      ok = read_int(v + 8, vl - 8, 0, 1LL << 60, &n);
      cfg->order = BRX_ORDER_SHUFFLE;
      cfg->order_seed = (unsigned long long)n;
    } else {
      ok = false;
    }
  } else if (key_is(key, key_len, "fail")) {
    if (cfg->fault_count >= BRX_HOST_MAX_FAULTS) {
      set_err(err, err_size, "too many fail items", item, len);
      return false;
    }
    ok = read_fault(v, vl, &cfg->faults[cfg->fault_count]);
    // Counted only after a good read, so a half-filled slot is never seen as a rule.
    if (ok) ++cfg->fault_count;
  } else {
    set_err(err, err_size, "unknown item", item, len);
    return false;
  }
  if (!ok) set_err(err, err_size, "bad value", item, len);
  return ok;
}

// Applies items left to right over whatever cfg already holds and stops at the first bad one, with
// the earlier items already applied. Null text, as getenv gives for an unset variable, changes
// nothing.
int brx_host_parse_config(const char* text, brx_host_device_config* cfg, char* err,
                          size_t err_size) {
  if (err && err_size) err[0] = '\0';
  if (!text) return 0;
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : std::strlen(p);
    // Blank items (",," or a trailing comma) are allowed.
    if (len > 0 && !read_item(p, len, cfg, err, err_size)) return -1;
    if (!end) return 0;
    p = end + 1;
  }
}

static brx_host_device_config g_config;
static bool g_config_ready = false;
// The environment's order, kept by brx_host_configure.
static int g_env_order = BRX_ORDER_NATURAL;
static unsigned long long g_env_order_seed = 0;

brx_host_device_config& brx_host_device() {
  if (!g_config_ready) {
    brx_host_default_config(&g_config);
    char err[300];
    if (brx_host_parse_config(std::getenv("BRANNOXEL_HOST_DEVICE"), &g_config, err, sizeof err)) {
      std::fprintf(stderr, "BRANNOXEL_HOST_DEVICE: %s\n", err);
      std::exit(125);
    }
    g_config_ready = true;
    // Saved here because brx_host_configure later overwrites g_config, and with it the
    // environment's own order.
    g_env_order = g_config.order;
    g_env_order_seed = g_config.order_seed;
  }
  return g_config;
}

int brx_host_configure(const char* text) {
  brx_host_device_config cfg;
  brx_host_default_config(&cfg);
  // Must run before the two lines below: it parses the environment, if that has not happened yet,
  // and so fills g_env_order. Setting the order before parsing lets an order item in the text
  // override it.
  brx_host_device();
  cfg.order = g_env_order;
  cfg.order_seed = g_env_order_seed;
  char err[300];
  // Parsing goes into the local copy, so a bad text leaves the configuration in force and its
  // fault counts untouched.
  if (brx_host_parse_config(text, &cfg, err, sizeof err)) {
    std::fprintf(stderr, "BRANNOXEL_HOST_DEVICE: %s\n", err);
    return -1;
  }
  g_config = cfg;
  g_config_ready = true;
  return 0;
}

int brx_host_fault_check(const char* name, int usual_code) {
  brx_host_device_config& cfg = brx_host_device();
  int code = 0;
  // No early exit: each rule for this name must count the use, even when another has already
  // fired. With rules for uses 1 and 3 of one call, the first and third uses fail and the second
  // succeeds. If several fire at once, the last one's code is returned.
  for (int i = 0; i < cfg.fault_count; ++i) {
    brx_host_fault& f = cfg.faults[i];
    if (std::strcmp(f.name, name) != 0) continue;
    ++f.uses;
    if (f.uses == f.nth || (f.from_on && f.uses > f.nth)) code = f.code > 0 ? f.code : usual_code;
  }
  return code;
}

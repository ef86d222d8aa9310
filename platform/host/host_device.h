// The device the host build describes, and the test-only override that
// changes it and injects failures (BRANNOXEL_HOST_DEVICE, described in the
// README). Used by the host runtime, cuFFT and NVML stand-ins and
// the launcher; tests may configure it directly.
#pragma once

#include <cstddef>

constexpr int BRX_HOST_MAX_FAULTS = 16;
constexpr int BRX_HOST_MAX_DEVICES = 64;

// The Nth use of the call `name` fails with `code` (and every later use
// when `from_on` is set). Uses are counted per process.
struct brx_host_fault {
  char name[48];
  long long nth;
  bool from_on;
  int code;  // -1: the call's usual failure code
  long long uses;
};

enum brx_host_planner { BRX_PLAN_MEASURE = 0, BRX_PLAN_ESTIMATE = 1, BRX_PLAN_PATIENT = 2 };
// The order the launcher runs the threads of a phase and the blocks of a grid in.
enum brx_host_order { BRX_ORDER_NATURAL = 0, BRX_ORDER_REVERSE = 1, BRX_ORDER_SHUFFLE = 2 };

struct brx_host_device_config {
  int count;             // devices reported
  bool no_driver;        // cudaGetDeviceCount fails as without a driver
  int major, minor;      // compute capability
  int max_threads;       // maxThreadsPerBlock
  int max_grid[3];       // maxGridSize
  char name[256];
  long long free_bytes;  // -1: what the machine has available
  long long total_bytes; // -1: the machine's memory
  int clock_khz, mem_clock_khz;
  int ecc;
  int runtime_version, driver_version;
  bool nvml_fail;
  char uuid[80];         // empty: the built-in UUID of the device index
  char wisdom[512];      // FFTW wisdom file; empty: the default place
  bool wisdom_off;
  int planner;           // brx_host_planner
  int order;             // brx_host_order
  unsigned long long order_seed;  // for BRX_ORDER_SHUFFLE
  int fault_count;
  brx_host_fault faults[BRX_HOST_MAX_FAULTS];
};

// The built-in description (no override).
void brx_host_default_config(brx_host_device_config* cfg);
// Reads an override text over the built-in description. 0 on success;
// -1 with a message in err when an item cannot be read.
int brx_host_parse_config(const char* text, brx_host_device_config* cfg, char* err,
                          size_t err_size);

// The configuration in force: parsed from the environment at first use (a
// bad override ends the process with exit code 125 and a message).
brx_host_device_config& brx_host_device();
// Replaces the configuration in force by the built-in one with `text` over
// it (null: no override), clears fault counts. The environment's `order`
// item stays in force unless `text` names one, so that a whole test run
// can be made in another order. 0 or -1 as the parser.
int brx_host_configure(const char* text);

// Counts a use of the call `name`; returns the failure code to answer with
// (usual_code unless the rule names one), or 0 when this use succeeds.
int brx_host_fault_check(const char* name, int usual_code);

// ---- shared inside the host layer ----
// True when [p, p + bytes) lies inside one device allocation.
bool brx_host_device_range(const void* p, size_t bytes);
// Bytes held by live device allocations.
size_t brx_host_allocated_bytes();
// Records an error as the runtime's last error (cudaError_t value).
void brx_host_set_last_error(int error);
// Drops every cuFFT handle (the device reset); the FFTW plans stay.
void brx_host_cufft_reset();
// Handles in use, and FFTW plans made by this process, for tests.
int brx_host_cufft_live_handles();
int brx_host_fftw_plans_made();
// Single transforms of at least this many points go in two cache-sized
// passes; tests lower it to reach that path at small lengths. 0 or less
// restores the usual size. Returns the size in force before.
long long brx_host_fft_split_from(long long points);
// Split plans made by this process, for tests.
int brx_host_fft_split_plans_made();

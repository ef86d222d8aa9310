/*
 * Plays the part of a GPU runtime on the CPU: device memory is ordinary heap memory, and devices,
 * limits and versions come from the record brx_host_device() returns. Most entry points follow one
 * path: reject null outputs, let BRX_FAULT inject a configured failure, check the device or
 * handle, then act. Failures go through record(), which keeps the last one for cudaGetLastError.
 * The allocation map and the event set are the only proof that a pointer or handle is valid, so
 * whatever creates or releases one must update them. cudaDeviceReset empties both.
 */
#include "platform/host/cuda_runtime_host.h"

#include <fftw3.h>
#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "platform/host/host_device.h"
#include "platform/os/os.h"

// t_ms means something only once recorded is true; flags keeps the creation bits, which decide
// later whether the event may be used for timing.
struct CUevent_st {
  double t_ms;
  bool recorded;
  unsigned flags;
};

// Sticky: it holds the most recent failure until cudaGetLastError or cudaDeviceReset clears it.
static cudaError_t g_last_error = cudaSuccess;
// Changed only by cudaSetDevice, after the ordinal has passed check_device. Calls without a device
// argument check this one again, as the configuration decides which ordinals exist.
static int g_current_device = 0;
static unsigned g_device_flags = 0;
// Never destroyed, like a device's memory: what callers still hold at exit
// stays reachable.
static std::map<uintptr_t, size_t>& g_allocations = *new std::map<uintptr_t, size_t>;  // base -> size
// Sum of the sizes in g_allocations. It must change together with the map, because
// device_free_bytes subtracts it from a configured memory budget.
static size_t g_allocated = 0;
// Owns the live events: an event is deleted when it leaves this set, in cudaEventDestroy or
// cudaDeviceReset.
static std::set<CUevent_st*>& g_events = *new std::set<CUevent_st*>;

// Success passes through without clearing an earlier failure. After a refused cudaMalloc and then
// a good cudaMemcpy, cudaGetLastError still reports the allocation error.
static cudaError_t record(cudaError_t e) {
  if (e != cudaSuccess) g_last_error = e;
  return e;
}

// Lets code outside this runtime leave an error for cudaGetLastError. Unlike record(), it stores
// whatever it is given, so 0 (cudaSuccess) clears the pending error.
void brx_host_set_last_error(int error) { g_last_error = (cudaError_t)error; }

// A failure injected by the override, recorded like any other.
#define BRX_FAULT(name, usual)                                 \
  do {                                                         \
    int code_ = brx_host_fault_check(name, (int)(usual));      \
    if (code_) return record((cudaError_t)code_);              \
  } while (0)

// ---- the machine ----

static long long machine_total_bytes() { return (long long)os_memory_bytes(false); }

static long long machine_available_bytes() { return (long long)os_memory_bytes(true); }

// A negative total_bytes means "use the machine's memory". The total is then raised to a larger
// configured free amount, so free does not exceed total: with 64 GB free configured on a 32 GB
// machine, the answer is 64 GB.
static long long device_total_bytes(const brx_host_device_config& cfg) {
  if (cfg.total_bytes >= 0) return cfg.total_bytes;
  long long total = machine_total_bytes();
  return cfg.free_bytes > total ? cfg.free_bytes : total;
}

// With a configured budget the answer is that budget less what is allocated here, floored at 0: a
// budget of 1000 bytes with 300 allocated leaves 700. A negative free_bytes asks the operating
// system instead; g_allocated is not subtracted there.
static long long device_free_bytes(const brx_host_device_config& cfg) {
  if (cfg.free_bytes >= 0) {
    long long left = cfg.free_bytes - (long long)g_allocated;
    return left > 0 ? left : 0;
  }
  return machine_available_bytes();
}

// The order decides which error is seen: a missing driver hides a missing device, and both hide a
// bad ordinal. With a count of 2, ordinals 0 and 1 pass while -1 and 2 are invalid. It only
// returns the code; callers record it.
static cudaError_t check_device(const brx_host_device_config& cfg, int device) {
  if (cfg.no_driver) return cudaErrorInsufficientDriver;
  if (cfg.count == 0) return cudaErrorNoDevice;
  if (device < 0 || device >= cfg.count) return cudaErrorInvalidDevice;
  return cudaSuccess;
}

static void fill_props(const brx_host_device_config& cfg, cudaDeviceProp* p) {
  // Fields not set below, such as the PCI ids, compute mode and execution timeout, must read as 0,
  // so the record is cleared first.
  std::memset(p, 0, sizeof *p);
  // snprintf cuts a long name to the field and still terminates it.
  std::snprintf(p->name, sizeof p->name, "%s", cfg.name);
  p->totalGlobalMem = (size_t)device_total_bytes(cfg);
  p->sharedMemPerBlock = 49152;
  p->regsPerBlock = 65536;
  p->warpSize = 32;
  p->memPitch = 2147483647;
  p->maxThreadsPerBlock = cfg.max_threads;
  p->maxThreadsDim[0] = cfg.max_threads;
  p->maxThreadsDim[1] = cfg.max_threads;
  p->maxThreadsDim[2] = 64;
  p->maxGridSize[0] = cfg.max_grid[0];
  p->maxGridSize[1] = cfg.max_grid[1];
  p->maxGridSize[2] = cfg.max_grid[2];
  p->clockRate = cfg.clock_khz;
  p->totalConstMem = 65536;
  p->major = cfg.major;
  p->minor = cfg.minor;
  p->textureAlignment = 512;
  p->deviceOverlap = 0;  // work runs synchronously: no copy beside a kernel
  // One multiprocessor per processor that OpenMP reports, so this value follows the machine and
  // not the configuration.
  p->multiProcessorCount = omp_get_num_procs();
  p->integrated = 1;
  p->canMapHostMemory = 1;
  p->concurrentKernels = 0;
  p->ECCEnabled = cfg.ecc;
  p->asyncEngineCount = 0;
  p->unifiedAddressing = 1;
  p->memoryClockRate = cfg.mem_clock_khz;
  p->memoryBusWidth = 64;
  p->l2CacheSize = 1048576;
  p->maxThreadsPerMultiProcessor = 2048;
}

// ---- devices and versions ----

cudaError_t cudaGetDeviceCount(int* count) {
  brx_host_device_config& cfg = brx_host_device();
  // The count is zeroed right after this null test, before any failure can return, so a caller
  // that ignores the error sees no devices rather than an old value.
  if (!count) return record(cudaErrorInvalidValue);
  *count = 0;
  BRX_FAULT("cudaGetDeviceCount", cudaErrorNoDevice);
  if (cfg.no_driver) return record(cudaErrorInsufficientDriver);
  if (cfg.count == 0) return record(cudaErrorNoDevice);
  *count = cfg.count;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  BRX_FAULT("cudaSetDevice", cudaErrorInvalidDevice);
  // Checked before the assignment, so a refused ordinal leaves the earlier device selected.
  cudaError_t e = check_device(brx_host_device(), device);
  if (e != cudaSuccess) return record(e);
  g_current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  if (!device) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaGetDevice", cudaErrorInvalidDevice);
  *device = g_current_device;
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  BRX_FAULT("cudaSetDeviceFlags", cudaErrorInvalidValue);
  cudaError_t e = check_device(brx_host_device(), g_current_device);
  if (e != cudaSuccess) return record(e);
  // The low three bits choose the scheduling mode, of which at most one may be set: 0, 1, 2 and 4
  // pass, while 3 (1 and 2 together) is refused. Bits 3 and 4 are accepted beside it, and a value
  // above 0x1f is refused outright.
  unsigned sched = flags & 0x07;
  if (flags > 0x1f || (sched != 0 && sched != 1 && sched != 2 && sched != 4))
    return record(cudaErrorInvalidValue);
  g_device_flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaGetDeviceProperties", cudaErrorInvalidDevice);
  const brx_host_device_config& cfg = brx_host_device();
  cudaError_t e = check_device(cfg, device);
  if (e != cudaSuccess) return record(e);
  fill_props(cfg, prop);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaDeviceGetAttribute", cudaErrorInvalidDevice);
  const brx_host_device_config& cfg = brx_host_device();
  cudaError_t e = check_device(cfg, device);
  if (e != cudaSuccess) return record(e);
  // Each attribute is read from a freshly filled property record, so this call and
  // cudaGetDeviceProperties cannot disagree. A new attribute needs its value set in fill_props as
  // well as a case here; without the first it reads as 0.
  cudaDeviceProp p;
  fill_props(cfg, &p);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = (int)p.sharedMemPerBlock; break;
    case cudaDevAttrTotalConstantMemory: *value = (int)p.totalConstMem; break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    case cudaDevAttrMaxPitch: *value = (int)p.memPitch; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
    case cudaDevAttrClockRate: *value = p.clockRate; break;
    case cudaDevAttrTextureAlignment: *value = (int)p.textureAlignment; break;
    case cudaDevAttrGpuOverlap: *value = p.deviceOverlap; break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrKernelExecTimeout: *value = p.kernelExecTimeoutEnabled; break;
    case cudaDevAttrIntegrated: *value = p.integrated; break;
    case cudaDevAttrCanMapHostMemory: *value = p.canMapHostMemory; break;
    case cudaDevAttrComputeMode: *value = p.computeMode; break;
    case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
    case cudaDevAttrEccEnabled: *value = p.ECCEnabled; break;
    case cudaDevAttrPciBusId: *value = p.pciBusID; break;
    case cudaDevAttrPciDeviceId: *value = p.pciDeviceID; break;
    case cudaDevAttrTccDriver: *value = p.tccDriver; break;
    case cudaDevAttrMemoryClockRate: *value = p.memoryClockRate; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
    case cudaDevAttrPciDomainId: *value = p.pciDomainID; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    default: return record(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
  if (!runtimeVersion) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaRuntimeGetVersion", cudaErrorInvalidValue);
  *runtimeVersion = brx_host_device().runtime_version;
  return cudaSuccess;
}

// Without a driver the runtime answers 0, not an error.
cudaError_t cudaDriverGetVersion(int* driverVersion) {
  if (!driverVersion) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaDriverGetVersion", cudaErrorInvalidValue);
  *driverVersion = brx_host_device().driver_version;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  BRX_FAULT("cudaDeviceSynchronize", cudaErrorLaunchFailure);
  // Work has already finished when a launch returns, so there is nothing to wait for; the call
  // only reports whether the current device is usable.
  return record(check_device(brx_host_device(), g_current_device));
}

cudaError_t cudaStreamSynchronize(cudaStream_t) {
  BRX_FAULT("cudaStreamSynchronize", cudaErrorLaunchFailure);
  return record(check_device(brx_host_device(), g_current_device));
}

cudaError_t cudaDeviceReset() {
  BRX_FAULT("cudaDeviceReset", cudaErrorLaunchFailure);
  // Frees every block still in the map, so all device pointers held by callers dangle from here
  // on. The map and the byte count are cleared with it; otherwise cudaFree would accept an old
  // pointer and free it twice.
  for (auto& a : g_allocations) fftw_free(reinterpret_cast<void*>(a.first));
  g_allocations.clear();
  g_allocated = 0;
  // Handles to these events become stale. live_event no longer finds them, so later event calls
  // refuse them.
  for (CUevent_st* e : g_events) delete e;
  g_events.clear();
  brx_host_cufft_reset();
  g_device_flags = 0;
  // The pending error goes too, but the selected device is kept.
  g_last_error = cudaSuccess;
  return cudaSuccess;
}

// ---- errors ----

struct error_text {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Searched by code, not by position, so the order of rows is free. A code without a row gets the
// "unrecognized error code" text from both lookups.
static const error_text k_errors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout",
     "the launch timed out and was terminated"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

static const error_text* find_error(cudaError_t e) {
  for (const error_text& t : k_errors)
    if (t.code == e) return &t;
  return nullptr;
}

const char* cudaGetErrorString(cudaError_t error) {
  const error_text* t = find_error(error);
  return t ? t->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const error_text* t = find_error(error);
  return t ? t->name : "unrecognized error code";
}

// Reads and clears in one step: a second call in a row returns cudaSuccess. cudaPeekAtLastError
// leaves the error in place.
cudaError_t cudaGetLastError() {
  cudaError_t e = g_last_error;
  g_last_error = cudaSuccess;
  return e;
}

cudaError_t cudaPeekAtLastError() { return g_last_error; }

// ---- memory ----

bool brx_host_device_range(const void* p, size_t bytes) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // upper_bound finds the first block starting above the address, so the one before it is the only
  // block that can contain it. If there is none before, as for a null pointer, the range is not
  // device memory.
  auto it = g_allocations.upper_bound(a);
  if (it == g_allocations.begin()) return false;
  --it;
  // Written with subtractions so that address plus length cannot overflow. In a block of 256
  // bytes, offset 240 with 16 bytes passes (240 <= 240) and with 17 fails (240 > 239). A range
  // across two neighbouring blocks fails as well.
  return a >= it->first && bytes <= it->second && a - it->first <= it->second - bytes;
}

size_t brx_host_allocated_bytes() { return g_allocated; }

cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
  if (!free || !total) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaMemGetInfo", cudaErrorLaunchFailure);
  const brx_host_device_config& cfg = brx_host_device();
  cudaError_t e = check_device(cfg, g_current_device);
  if (e != cudaSuccess) return record(e);
  *free = (size_t)device_free_bytes(cfg);
  *total = (size_t)device_total_bytes(cfg);
  return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (!devPtr) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaMalloc", cudaErrorMemoryAllocation);
  const brx_host_device_config& cfg = brx_host_device();
  cudaError_t e = check_device(cfg, g_current_device);
  if (e != cudaSuccess) return record(e);
  // A request for nothing succeeds with a null pointer and no map entry; cudaFree accepts that
  // null in turn.
  if (size == 0) {
    *devPtr = nullptr;
    return cudaSuccess;
  }
  if ((long long)size > device_free_bytes(cfg)) return record(cudaErrorMemoryAllocation);
  // FFTW's alignment, so transforms run on the caller's buffers as planned.
  void* p = fftw_malloc(size);
  if (!p) return record(cudaErrorMemoryAllocation);
  // The exact base and size are kept: cudaFree looks the block up by its base, and the range
  // checks rely on the size.
  g_allocations[reinterpret_cast<uintptr_t>(p)] = size;
  g_allocated += size;
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
  BRX_FAULT("cudaFree", cudaErrorLaunchFailure);
  if (!devPtr) return cudaSuccess;
  // Only the address cudaMalloc returned is found. A pointer into the middle of a block, or one
  // already freed, is refused without touching memory.
  auto it = g_allocations.find(reinterpret_cast<uintptr_t>(devPtr));
  if (it == g_allocations.end()) return record(cudaErrorInvalidValue);
  // The size is read from the entry, so this must come before the erase.
  g_allocated -= it->second;
  g_allocations.erase(it);
  fftw_free(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  BRX_FAULT("cudaMemset", cudaErrorLaunchFailure);
  // Tested before the range, so a zero count succeeds with any pointer, null included.
  if (count == 0) return cudaSuccess;
  if (!brx_host_device_range(devPtr, count)) return record(cudaErrorInvalidValue);
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

// The device side of a copy must lie inside one allocation.
static cudaError_t check_copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  bool dst_dev = false, src_dev = false;
  switch (kind) {
    case cudaMemcpyHostToHost: break;
    case cudaMemcpyHostToDevice: dst_dev = true; break;
    case cudaMemcpyDeviceToHost: src_dev = true; break;
    case cudaMemcpyDeviceToDevice: dst_dev = src_dev = true; break;
    // With the default kind the direction is unknown, so neither side is checked against the
    // allocations; only null is refused.
    case cudaMemcpyDefault: break;
    default: return cudaErrorInvalidMemcpyDirection;
  }
  if (!dst || !src) return cudaErrorInvalidValue;
  if (dst_dev && !brx_host_device_range(dst, count)) return cudaErrorInvalidValue;
  if (src_dev && !brx_host_device_range(src, count)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  BRX_FAULT("cudaMemcpy", cudaErrorLaunchFailure);
  // Comes before check_copy, so an empty copy succeeds even with null pointers or an invalid kind.
  if (count == 0) return cudaSuccess;
  cudaError_t e = check_copy(dst, src, count, kind);
  if (e != cudaSuccess) return record(e);
  // memmove, because source and destination may overlap inside one allocation.
  std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t brx_host_memcpy_to_symbol(void* symbol, size_t symbol_size, const void* src,
                                      size_t count, size_t offset, cudaMemcpyKind kind) {
  BRX_FAULT("cudaMemcpyToSymbol", cudaErrorLaunchFailure);
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  if (!symbol) return record(cudaErrorInvalidSymbol);
  // The offset is tested first so that the subtraction cannot wrap. For a 16-byte symbol, offset 8
  // with 8 bytes fits and with 9 is refused.
  if (offset > symbol_size || count > symbol_size - offset) return record(cudaErrorInvalidValue);
  // Unlike cudaMemcpy, an empty copy must still have a valid kind, symbol and offset; only the
  // source goes unchecked.
  if (count == 0) return cudaSuccess;
  if (!src) return record(cudaErrorInvalidValue);
  if (kind == cudaMemcpyDeviceToDevice && !brx_host_device_range(src, count))
    return record(cudaErrorInvalidValue);
  std::memcpy(static_cast<char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

cudaError_t brx_host_memcpy_from_symbol(void* dst, const void* symbol, size_t symbol_size,
                                        size_t count, size_t offset, cudaMemcpyKind kind) {
  BRX_FAULT("cudaMemcpyFromSymbol", cudaErrorLaunchFailure);
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice &&
      kind != cudaMemcpyDefault)
    return record(cudaErrorInvalidMemcpyDirection);
  if (!symbol) return record(cudaErrorInvalidSymbol);
  if (offset > symbol_size || count > symbol_size - offset) return record(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (!dst) return record(cudaErrorInvalidValue);
  // A device destination must be a block from cudaMalloc. Another symbol's storage is not in the
  // map and is refused for this kind.
  if (kind == cudaMemcpyDeviceToDevice && !brx_host_device_range(dst, count))
    return record(cudaErrorInvalidValue);
  std::memcpy(dst, static_cast<const char*>(symbol) + offset, count);
  return cudaSuccess;
}

// Untyped forms: the symbol's extent is unknown here, so the copy is trusted.
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  return brx_host_memcpy_to_symbol(const_cast<void*>(symbol), offset + count, src, count, offset,
                                   kind);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
  return brx_host_memcpy_from_symbol(dst, symbol, offset + count, count, offset, kind);
}

// ---- events ----

static double now_ms() {
  // Seconds and microseconds are joined as milliseconds: 2 s and 500000 us give 2500.0. A
  // monotonic clock keeps differences unaffected by changes to the wall clock.
  int64_t s = 0, us = 0;
  os_monotonic_time(&s, &us);
  return (double)s * 1e3 + (double)us * 1e-3;
}

// Looks the handle up by value and does not read through it, so a destroyed event can be tested
// without touching freed memory.
static bool live_event(cudaEvent_t e) { return e && g_events.count(e) != 0; }

static cudaError_t create_event(cudaEvent_t* event, unsigned int flags) {
  cudaError_t e = check_device(brx_host_device(), g_current_device);
  if (e != cudaSuccess) return record(e);
  // Only bits 0 and 1 are accepted, so a flags value of 4 is refused.
  if (flags & ~0x03u) return record(cudaErrorInvalidValue);
  CUevent_st* ev = new CUevent_st{0.0, false, flags};
  g_events.insert(ev);
  *event = ev;
  return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (!event) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaEventCreateWithFlags", cudaErrorLaunchFailure);
  return create_event(event, flags);
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
  if (!event) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaEventCreate", cudaErrorLaunchFailure);
  return create_event(event, cudaEventDefault);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t) {
  BRX_FAULT("cudaEventRecord", cudaErrorLaunchFailure);
  if (!live_event(event)) return record(cudaErrorInvalidResourceHandle);
  // Work launched earlier has already finished, so the time of the call is the time the event is
  // reached. Recording again overwrites the earlier time.
  event->t_ms = now_ms();
  event->recorded = true;
  return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  BRX_FAULT("cudaEventSynchronize", cudaErrorLaunchFailure);
  if (!live_event(event)) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  BRX_FAULT("cudaEventQuery", cudaErrorLaunchFailure);
  if (!live_event(event)) return record(cudaErrorInvalidResourceHandle);
  // Does not answer cudaErrorNotReady: a live event counts as complete, even one that was never
  // recorded.
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (!ms) return record(cudaErrorInvalidValue);
  BRX_FAULT("cudaEventElapsedTime", cudaErrorLaunchFailure);
  if (!live_event(start) || !live_event(end)) return record(cudaErrorInvalidResourceHandle);
  // Both events need a recorded time, and timing disabled on either one refuses the pair, hence
  // the OR of the flags.
  if (!start->recorded || !end->recorded || ((start->flags | end->flags) & cudaEventDisableTiming))
    return record(cudaErrorInvalidResourceHandle);
  *ms = (float)(end->t_ms - start->t_ms);
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  BRX_FAULT("cudaEventDestroy", cudaErrorLaunchFailure);
  if (!live_event(event)) return record(cudaErrorInvalidResourceHandle);
  // Removed from the set before the delete, so a second destroy of the same handle is refused by
  // live_event.
  g_events.erase(event);
  delete event;
  return cudaSuccess;
}

// Host stand-in for the CUDA runtime: same names and signatures as the
// published runtime interface, device memory in host RAM, all work done
// synchronously on the CPU (so the default stream's order holds at once).
// It reports itself as the 13.0 runtime. The README's "The host device"
// part describes the device and the test-only override variable.
#pragma once

#include <cstddef>

// Declares the part of the CUDA runtime interface that the program uses, so the same calling code
// builds without the toolkit. Calls return a cudaError_t and deliver results through pointers.
// Typed templates sit over the untyped memory calls: they remove casts and, for symbols, supply
// the variable's size as the copy limit. Stream and event handles are pointers to types left
// incomplete here, so callers can only pass them back.
#define CUDART_VERSION 13000

// The values are fixed because codes also travel as plain ints, through the fault override and
// brx_host_set_last_error.
enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999,
};
// Lets code use either spelling of the type.
typedef cudaError_t cudaError;

// The direction decides which pointers are looked up as device memory; cudaMemcpyDefault does not
// cause a lookup.
enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

// Device flags (cudaSetDeviceFlags).
#define cudaDeviceScheduleAuto 0x00
// Spin, yield and blocking sync exclude one another. The map-host and resize bits below may be
// added to any one of them.
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10

// Event flags (cudaEventCreateWithFlags).
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
// An event created with this bit can be recorded, but cudaEventElapsedTime refuses it.
#define cudaEventDisableTiming 0x02

// Used only as a pointer; the calls here that take a stream ignore its value.
struct CUstream_st;
typedef CUstream_st* cudaStream_t;
// Completed in the implementation, which alone reads and writes its fields.
struct CUevent_st;
typedef CUevent_st* cudaEvent_t;

// Unnamed dimensions default to 1, not 0, so the product of the three stays right: dim3(64) is 64
// x 1 x 1.
struct dim3 {
  unsigned x, y, z;
  // Not explicit, so a plain count can be passed where a dim3 is expected.
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

// The alignment equals the size, 16 bytes, so array elements sit next to each other with no
// padding and none straddles a 16-byte boundary.
struct alignas(16) double2 {
  double x, y;
};
// Aligned to 8 rather than the 4 that two ints need, so the pair can be moved as one 8-byte word.
struct alignas(8) int2 {
  int x, y;
};
struct alignas(8) uint2 {
  unsigned x, y;
};
inline double2 make_double2(double x, double y) { return double2{x, y}; }
inline int2 make_int2(int x, int y) { return int2{x, y}; }
inline uint2 make_uint2(unsigned x, unsigned y) { return uint2{x, y}; }

// The record keeps clockRate, memoryClockRate and deviceOverlap, which the
// 13.0 toolkit's record no longer has; read them through brx_prop_* only
// (platform/gpu_api.h) so the cuda build compiles the same code.
struct cudaDeviceProp {
  // Room for 255 characters and the terminator.
  char name[256];
  // In bytes, as are the other memory sizes in the record.
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  // Limits in x, y, z order; maxGridSize uses the same order.
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int kernelExecTimeoutEnabled;
  int integrated;
  int canMapHostMemory;
  int computeMode;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int tccDriver;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryClockRate;
  int memoryBusWidth;
  int l2CacheSize;
  int maxThreadsPerMultiProcessor;
};

// The numbers have gaps, so do not renumber or count through them. A value not listed is answered
// with cudaErrorInvalidValue.
enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrTccDriver = 35,
  cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
};

// ---- devices and versions ----
cudaError_t cudaGetDeviceCount(int* count);
// Selects the device used by later calls that take no ordinal, such as cudaMalloc and
// cudaEventCreate.
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
// Checks the current device, so select one first if it is not device 0.
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaRuntimeGetVersion(int* runtimeVersion);
cudaError_t cudaDriverGetVersion(int* driverVersion);
cudaError_t cudaDeviceSynchronize();
// Releases everything the layer holds for the device: memory, FFT plans, events.
cudaError_t cudaDeviceReset();

// ---- errors ----
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
// The last error recorded by any call, then cleared.
cudaError_t cudaGetLastError();
// Returns the same error as cudaGetLastError but leaves it in place for the next reader.
cudaError_t cudaPeekAtLastError();

// ---- memory ----
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);
// The size is in bytes; 0 yields a null pointer and success.
cudaError_t cudaMalloc(void** devPtr, size_t size);
// Spares the caller a cast for typed pointers. The size is still in bytes, not elements: 100
// double2 values need 1600.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
// The value is written to each byte, so 1 does not set ints to 1: each becomes 0x01010101.
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// Takes the symbol's address and cannot know its size, so the caller must keep offset + count
// within the variable.
cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind);
cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind);

// On the host a symbol is the variable itself; its size bounds the copy.
cudaError_t brx_host_memcpy_to_symbol(void* symbol, size_t symbol_size, const void* src,
                                      size_t count, size_t offset, cudaMemcpyKind kind);
cudaError_t brx_host_memcpy_from_symbol(void* dst, const void* symbol, size_t symbol_size,
                                        size_t count, size_t offset, cudaMemcpyKind kind);
// Binds to the variable itself so that sizeof(T) gives its full extent, whole arrays included: a
// double[8] allows 64 bytes, and an offset of 32 leaves 32. Passing a pointer variable would
// measure the pointer instead.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count,
                                      size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return brx_host_memcpy_to_symbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind);
}
// Count and offset are bytes here too, and the offset applies to the symbol, not to the
// destination.
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count,
                                        size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
  return brx_host_memcpy_from_symbol(dst, &symbol, sizeof(T), count, offset, kind);
}

// ---- events: host time ----
cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
// The stream may be left out, as the time is taken at the moment of the call.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventQuery(cudaEvent_t event);
// Gives end minus start in milliseconds, which is negative when the events are passed in reverse
// order.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

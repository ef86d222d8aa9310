// Device selection, the refusal of unusable GPUs, the device report, and
// the checks that end the process on a failed runtime or FFT-library call.
#include <cstdio>
#include <cstdlib>

#include "app/settings.h"
#include "engine/engine.h"

// Selects the GPU named in the settings, fills the device globals and turns away cards that lack
// the required compute capability. init_device has to run before anything reads device_prop,
// because the engine takes its thread limits and table file names from it. Failed calls are
// handled in two ways: cuda_safe_call_check and cufftSafeCall print the error and end the process,
// while the report functions print it and return 1 so that the caller can go on.
cudaDeviceProp device_prop;
// Static storage starts as zeros, so the report shows a blank UUID if NVML never writes one.
char device_uuid[80];
int32_t runtime_version;
int32_t driver_version;

// Where a user finds the cards that can run the program.
static const char CARDS_PAGE[] = "https://developer.nvidia.com/cuda-gpus";
// Every runtime-error message names the program, not a source file.
static const char ERROR_SOURCE[] = "Brannoxel";

// The line number comes from the caller, but the name printed before it is the same for all files,
// so the number alone does not tell which file failed.
int cuda_report_error(cudaError_t result, int line) {
  if (result == cudaSuccess) return 0;
  std::fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n", ERROR_SOURCE, line, (int)result,
               cudaGetErrorString(result));
  return 1;
}

void cuda_safe_call_check(cudaError_t result, int line) {
  if (cuda_report_error(result, line)) std::exit(-1);
}

// Kernel launches are asynchronous, so a kernel that fails while running may only show up at a
// synchronisation like this one. The call blocks until the device has finished its queued work.
int cuda_sync_report(int line) {
  cudaError_t result = cudaDeviceSynchronize();
  if (result == cudaSuccess) return 0;
  std::fprintf(stderr, "%s(%i) : cudaDeviceSynchronize() Runtime API error %d: %s.\n", ERROR_SOURCE, line,
               (int)result, cudaGetErrorString(result));
  return 1;
}

// Codes 1 to 9 index the table directly, and the range check keeps the null entry at 0 from being
// returned. Only the fallback text carries its own line end.
static const char* cufft_result_name(int result) {
  static const char* const names[] = {
      nullptr,
      "CUFFT_INVALID_PLAN",
      "CUFFT_ALLOC_FAILED",
      "CUFFT_INVALID_TYPE",
      "CUFFT_INVALID_VALUE",
      "CUFFT_INTERNAL_ERROR",
      "CUFFT_EXEC_FAILED",
      "CUFFT_SETUP_FAILED",
      "CUFFT_INVALID_SIZE",
      "CUFFT_UNALIGNED_DATA",
  };
  if (result >= 1 && result <= 9) return names[result];
  return "CUFFT Unknown error code\n";
}

static void print_cufft_error(int result, int line) {
  std::fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: ", ERROR_SOURCE, line, result);
  std::fputs(cufft_result_name(result), stderr);
}

int cufft_report_error(int result, int line) {
  if (result == 0) return 0;
  print_cufft_error(result, line);
  // Completes the line for known codes only: code 2 needs the line end, while a code such as 20
  // got one with the fallback text.
  if (result >= 1 && result <= 9) std::fputs("\n", stderr);
  return 1;
}

// Takes the result as an int, so callers cast it, and takes the line explicitly because no macro
// supplies it as cudaSafeCall does.
void cufftSafeCall(int result, int line) {
  if (result == 0) return;
  print_cufft_error(result, line);
  std::exit(-1);
}

// NVML has to be initialised before the handle lookup, and the handle is only used before the
// shutdown.
static void read_uuid(int device) {
  nvmlDevice_t handle{};
  nvmlInit_v2();
  nvmlDeviceGetHandleByIndex_v2((unsigned)device, &handle);
  nvmlDeviceGetUUID(handle, device_uuid, sizeof device_uuid);
  nvmlShutdown();
}

// Being noreturn, it lets the checks in init_device go on without an else branch. It exits with 2,
// the same status as a missing device.
[[noreturn]] static void refuse_device(const char* reason) {
  std::printf("%s", reason);
  std::printf("See %s for a list of cards\n\n", CARDS_PAGE);
  std::exit(2);
}

// Reads the globals, so it has to come after init_device has filled them.
static void print_device_report(int dev) {
  const cudaDeviceProp& d = device_prop;
  std::printf("%s %d-bit build, compiled %s @ %s\n\n", program_name, (int)(sizeof(void*) * 8), __DATE__, __TIME__);
  std::printf("binary compiled for CUDA  %d.%d\n", BRANNOXEL_TOOLKIT_VERSION / 1000, BRANNOXEL_TOOLKIT_VERSION % 100);
  // CUDA encodes a version as 1000 * major + 10 * minor, and the remainder keeps that factor of
  // ten: 12020 is printed as 12.20.
  std::printf("CUDA runtime version      %d.%d\n", runtime_version / 1000, runtime_version % 100);
  std::printf("CUDA driver version       %d.%d\n\n", driver_version / 1000, driver_version % 100);
  std::printf("------- DEVICE %d -------\n", dev);
  std::printf("name                %s\n", d.name);
  std::printf("UUID                %s\n", device_uuid);
  std::printf("ECC Support?        %s\n", d.ECCEnabled ? "Enabled" : "Disabled");
  std::printf("Compatibility       %d.%d\n", d.major, d.minor);
  // The runtime gives clock rates in kHz, so 1500000 is shown as 1500 MHz.
  std::printf("clockRate (MHz)     %d\n", brx_prop_clock_rate(d, dev) / 1000);
  std::printf("memClockRate (MHz)  %d\n", brx_prop_memory_clock_rate(d, dev) / 1000);
  std::printf("totalGlobalMem      %llu\n", (unsigned long long)d.totalGlobalMem);
  std::printf("totalConstMem       %llu\n", (unsigned long long)d.totalConstMem);
  std::printf("l2CacheSize         %d\n", d.l2CacheSize);
  std::printf("sharedMemPerBlock   %llu\n", (unsigned long long)d.sharedMemPerBlock);
  std::printf("regsPerBlock        %d\n", d.regsPerBlock);
  std::printf("warpSize            %d\n", d.warpSize);
  std::printf("memPitch            %llu\n", (unsigned long long)d.memPitch);
  std::printf("maxThreadsPerBlock  %d\n", d.maxThreadsPerBlock);
  std::printf("maxThreadsPerMP     %d\n", d.maxThreadsPerMultiProcessor);
  std::printf("multiProcessorCount %d\n", d.multiProcessorCount);
  std::printf("maxThreadsDim[3]    %d,%d,%d\n", d.maxThreadsDim[0], d.maxThreadsDim[1], d.maxThreadsDim[2]);
  std::printf("maxGridSize[3]      %d,%d,%d\n", d.maxGridSize[0], d.maxGridSize[1], d.maxGridSize[2]);
  std::printf("textureAlignment    %llu\n", (unsigned long long)d.textureAlignment);
  std::printf("deviceOverlap       %d\n", brx_prop_device_overlap(d, dev));
  std::printf("pciDeviceID         %d\n", d.pciDeviceID);
  std::printf("pciBusID            %d\n\n", d.pciBusID);
}

void init_device(int print_info) {
  int count = 0;  // a failed query (no driver, no GPU) counts as no device
  cudaGetDeviceCount(&count);
  int dev = settings.DeviceNumber;
  // Device numbers start at 0, so with a count of 0 even the first device is refused here.
  if (dev >= count) {
    std::printf("device_number >=  device_count ... exiting\n");
    std::printf("(If you didn't select a device this is probably a driver problem)\n\n");
    std::exit(2);
  }
  // The device is made current first, because the flags on the next line apply to the current
  // device. Blocking sync makes the host thread sleep instead of spin while it waits for the GPU.
  cudaSetDevice(dev);
  cudaSafeCall(cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync));
  cudaGetDeviceProperties(&device_prop, dev);
  cudaRuntimeGetVersion(&runtime_version);
  cudaDriverGetVersion(&driver_version);
  read_uuid(dev);

  // Only major version 1 needs a closer look. 1.2 is always refused, 1.3 only when
  // BRANNOXEL_REFUSE_CC13 is set, and 2.0 or higher passes.
  if (device_prop.major == 1) {
    if (device_prop.minor < 3)
      refuse_device("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n\n");
    if (device_prop.minor == 3 && BRANNOXEL_REFUSE_CC13)
      refuse_device("A GPU with compute capability >= 2.x is required for CUDA Versions >=7.0\n\n");
  }
  // Printed after the checks, so a refused card gets only the refusal text.
  if (print_info) print_device_report(dev);
}

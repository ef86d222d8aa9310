// The management library's answers for the host device: a fixed UUID per
// device index, or failures when the override asks for them.
#include <cstdio>
#include <cstring>

#include "platform/host/host_device.h"
#include "platform/nvml_api.h"

// The API header only declares this type, so the host build is free to define it; an index is all
// a handle has to carry.
struct nvmlDevice_st {
  unsigned index;
};

// Handles point into this array, so they stay valid for the whole process and are never freed.
static nvmlDevice_st g_nvml_devices[BRX_HOST_MAX_DEVICES];
// Successful inits not yet matched by a shutdown: after two inits, one shutdown still leaves the
// calls usable.
static int g_nvml_inits = 0;

// Returns from the calling function itself. It stands first in each call, so a requested fault
// wins even over the uninitialized check.
#define BRX_NVML_FAULT(name)                                                \
  do {                                                                      \
    int code_ = brx_host_fault_check(name, (int)NVML_ERROR_UNKNOWN);        \
    if (code_) return (nvmlReturn_t)code_;                                  \
  } while (0)

nvmlReturn_t nvmlInit_v2(void) {
  BRX_NVML_FAULT("nvmlInit_v2");
  const brx_host_device_config& cfg = brx_host_device();
  if (cfg.nvml_fail) return NVML_ERROR_LIBRARY_NOT_FOUND;
  if (cfg.no_driver) return NVML_ERROR_DRIVER_NOT_LOADED;
  ++g_nvml_inits;
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  BRX_NVML_FAULT("nvmlDeviceGetHandleByIndex_v2");
  if (g_nvml_inits == 0) return NVML_ERROR_UNINITIALIZED;
  if (!device || index >= (unsigned)brx_host_device().count) return NVML_ERROR_INVALID_ARGUMENT;
  g_nvml_devices[index].index = index;
  *device = &g_nvml_devices[index];
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  BRX_NVML_FAULT("nvmlDeviceGetUUID");
  if (g_nvml_inits == 0) return NVML_ERROR_UNINITIALIZED;
  // The address must lie in the handle array before device->index is read.
  if (!device || !uuid || device < g_nvml_devices || device >= g_nvml_devices + BRX_HOST_MAX_DEVICES)
    return NVML_ERROR_INVALID_ARGUMENT;
  const brx_host_device_config& cfg = brx_host_device();
  char text[NVML_DEVICE_UUID_BUFFER_SIZE];
  if (cfg.uuid[0])
    std::snprintf(text, sizeof text, "%s", cfg.uuid);
  else
    std::snprintf(text, sizeof text, "GPU-b4a1c0de-0000-4000-8000-%012u", device->index);
  // The terminator counts: the built-in text for index 3 has 40 characters, so length must be at
  // least 41. A shorter buffer is left untouched.
  if (std::strlen(text) + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(uuid, text, std::strlen(text) + 1);
  return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown(void) {
  BRX_NVML_FAULT("nvmlShutdown");
  if (g_nvml_inits == 0) return NVML_ERROR_UNINITIALIZED;
  --g_nvml_inits;
  return NVML_SUCCESS;
}

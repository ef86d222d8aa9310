// The management library, loaded when first used: the program must start
// on machines without it, and then every call fails and the UUID stays empty.
#include <dlfcn.h>

#include "platform/nvml_api.h"

namespace {
typedef nvmlReturn_t (*init_fn)(void);
typedef nvmlReturn_t (*handle_fn)(unsigned int, nvmlDevice_t*);
typedef nvmlReturn_t (*uuid_fn)(nvmlDevice_t, char*, unsigned int);

// Set before the load is attempted, so a failure is remembered too and later calls do not search
// for the library again.
bool g_tried = false;
init_fn g_init = nullptr;
handle_fn g_handle = nullptr;
uuid_fn g_uuid = nullptr;
// Shares init_fn because both calls take no arguments and return a status.
init_fn g_shutdown = nullptr;

bool load() {
  if (!g_tried) {
    g_tried = true;
    // RTLD_LOCAL keeps the library's names out of global lookup, since this program defines
    // functions of the same names. The handle is not closed, so the pointers taken from it stay
    // valid.
    void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = dlopen("libnvidia-ml.so", RTLD_NOW | RTLD_LOCAL);
    if (lib) {
      g_init = reinterpret_cast<init_fn>(dlsym(lib, "nvmlInit_v2"));
      g_handle = reinterpret_cast<handle_fn>(dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
      g_uuid = reinterpret_cast<uuid_fn>(dlsym(lib, "nvmlDeviceGetUUID"));
      g_shutdown = reinterpret_cast<init_fn>(dlsym(lib, "nvmlShutdown"));
      // g_init doubles as the success flag: if one symbol is missing, clearing it makes all four
      // wrappers report the library as not found.
      if (!g_init || !g_handle || !g_uuid || !g_shutdown) g_init = nullptr;
    }
  }
  return g_init != nullptr;
}
}  // namespace

nvmlReturn_t nvmlInit_v2(void) { return load() ? g_init() : NVML_ERROR_LIBRARY_NOT_FOUND; }

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  return load() ? g_handle(index, device) : NVML_ERROR_LIBRARY_NOT_FOUND;
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  return load() ? g_uuid(device, uuid, length) : NVML_ERROR_LIBRARY_NOT_FOUND;
}

nvmlReturn_t nvmlShutdown(void) { return load() ? g_shutdown() : NVML_ERROR_LIBRARY_NOT_FOUND; }

// The management library, loaded when first used: the program must start
// on machines without it, and then every call fails and the UUID stays empty.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "platform/nvml_api.h"

namespace {
typedef nvmlReturn_t (*init_fn)(void);
typedef nvmlReturn_t (*handle_fn)(unsigned int, nvmlDevice_t*);
typedef nvmlReturn_t (*uuid_fn)(nvmlDevice_t, char*, unsigned int);

// Set before the first attempt and not reset, so a failed load is not retried: later calls return
// the error without searching for the library again.
bool g_tried = false;
// Doubles as the flag that all four entry points are usable: load() answers by testing this
// pointer alone.
init_fn g_init = nullptr;
handle_fn g_handle = nullptr;
uuid_fn g_uuid = nullptr;
init_fn g_shutdown = nullptr;

#if defined(_WIN32)
// The driver puts nvml.dll in the system folder; older drivers in NVSMI
// under Program Files. Never the program's or the current folder.
void* open_library() {
  HMODULE lib = LoadLibraryExA("nvml.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) {
    // In a 32-bit process ProgramFiles names the x86 folder, while ProgramW6432 still names the
    // 64-bit one, so it is asked first.
    const char* programs = std::getenv("ProgramW6432");
    if (!programs) programs = std::getenv("ProgramFiles");
    if (programs) {
      char path[MAX_PATH];
      const int len = std::snprintf(path, sizeof path, "%s\\NVIDIA Corporation\\NVSMI\\nvml.dll",
                                    programs);
      // snprintf returns the length the whole path needs, so MAX_PATH (260) or more means it was
      // cut: 259 characters fit with the terminator, 260 do not and the load is skipped.
      if (len > 0 && len < (int)sizeof path)
        lib = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
  }
  return reinterpret_cast<void*>(lib);
}
template <class F>
F find(void* lib, const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name)));
}
#else
void* open_library() {
  void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) lib = dlopen("libnvidia-ml.so", RTLD_NOW | RTLD_LOCAL);
  return lib;
}
template <class F>
F find(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}
#endif

bool load() {
  if (!g_tried) {
    g_tried = true;
    if (void* lib = open_library()) {
      g_init = find<init_fn>(lib, "nvmlInit_v2");
      g_handle = find<handle_fn>(lib, "nvmlDeviceGetHandleByIndex_v2");
      g_uuid = find<uuid_fn>(lib, "nvmlDeviceGetUUID");
      g_shutdown = find<init_fn>(lib, "nvmlShutdown");
      // One missing symbol disables the whole set, so the wrappers below need no null test of
      // their own pointer.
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

// The library stays loaded after a shutdown and the pointers stay valid, so a later nvmlInit_v2
// goes straight to the library again.
nvmlReturn_t nvmlShutdown(void) { return load() ? g_shutdown() : NVML_ERROR_LIBRARY_NOT_FOUND; }

/*
 * Gives callers three device properties whichever toolkit the program is built with. Where the
 * property record still has the fields, each function reads its own and ignores the device index;
 * otherwise it ignores the record and queries the runtime by index.
 */
#include "platform/gpu_api.h"

// The host record keeps the old fields; the 13.0 toolkit's record has none.
#if defined(BRANNOXEL_BACKEND_HOST) || CUDART_VERSION < 13000
#define BRX_PROP_HAS_OLD_FIELDS 1
#else
#define BRX_PROP_HAS_OLD_FIELDS 0
#endif

#if !BRX_PROP_HAS_OLD_FIELDS
// A failed query yields 0, so a caller cannot tell it from a property whose value really is 0.
static int attribute_or_zero(cudaDeviceAttr attr, int device) {
  int value = 0;
  if (cudaDeviceGetAttribute(&value, attr, device) != cudaSuccess) return 0;
  return value;
}
#endif

int brx_prop_clock_rate(const cudaDeviceProp& prop, int device) {
#if BRX_PROP_HAS_OLD_FIELDS
  (void)device;
  return prop.clockRate;
#else
  (void)prop;
  return attribute_or_zero(cudaDevAttrClockRate, device);
#endif
}

int brx_prop_memory_clock_rate(const cudaDeviceProp& prop, int device) {
#if BRX_PROP_HAS_OLD_FIELDS
  (void)device;
  return prop.memoryClockRate;
#else
  (void)prop;
  return attribute_or_zero(cudaDevAttrMemoryClockRate, device);
#endif
}

int brx_prop_device_overlap(const cudaDeviceProp& prop, int device) {
#if BRX_PROP_HAS_OLD_FIELDS
  (void)device;
  return prop.deviceOverlap;
#else
  (void)prop;
  return attribute_or_zero(cudaDevAttrGpuOverlap, device);
#endif
}

// Host stand-in for cuFFT on FFTW3: same names, signatures and result codes
// as the published interface. Transforms are unnormalised; direction -1 is
// e^(-2*pi*i*jk/n), +1 its inverse. FFTW plans outlive the cuFFT handles
// (kept per length and direction for the process, wisdom kept on disk).
// Single transforms too large for the cache run as two passes of small
// batched FFTW plans over the OpenMP threads; the result is the same.
#pragma once

#include "platform/host/cuda_runtime_host.h"

typedef int cufftHandle;

enum cufftResult_t {
  CUFFT_SUCCESS = 0x0,
  CUFFT_INVALID_PLAN = 0x1,
  CUFFT_ALLOC_FAILED = 0x2,
  CUFFT_INVALID_TYPE = 0x3,
  CUFFT_INVALID_VALUE = 0x4,
  CUFFT_INTERNAL_ERROR = 0x5,
  CUFFT_EXEC_FAILED = 0x6,
  CUFFT_SETUP_FAILED = 0x7,
  CUFFT_INVALID_SIZE = 0x8,
  CUFFT_UNALIGNED_DATA = 0x9,
  CUFFT_INCOMPLETE_PARAMETER_LIST = 0xA,
  CUFFT_INVALID_DEVICE = 0xB,
  CUFFT_PARSE_ERROR = 0xC,
  CUFFT_NO_WORKSPACE = 0xD,
  CUFFT_NOT_IMPLEMENTED = 0xE,
  CUFFT_LICENSE_ERROR = 0x0F,
  CUFFT_NOT_SUPPORTED = 0x10,
  CUFFT_MISSING_DEPENDENCY = 0x11,
  CUFFT_NVRTC_FAILURE = 0x12,
  CUFFT_NVJITLINK_FAILURE = 0x13,
  CUFFT_NVSHMEM_FAILURE = 0x14,
};
typedef cufftResult_t cufftResult;

enum cufftType_t {
  CUFFT_R2C = 0x2a,
  CUFFT_C2R = 0x2c,
  CUFFT_C2C = 0x29,
  CUFFT_D2Z = 0x6a,
  CUFFT_Z2D = 0x6c,
  CUFFT_Z2Z = 0x69,
};
typedef cufftType_t cufftType;

#define CUFFT_FORWARD -1
#define CUFFT_INVERSE 1

typedef double2 cuDoubleComplex;
typedef cuDoubleComplex cufftDoubleComplex;

// Only CUFFT_Z2Z is built; other types give CUFFT_NOT_SUPPORTED.
cufftResult cufftPlan1d(cufftHandle* plan, int nx, cufftType type, int batch);
cufftResult cufftExecZ2Z(cufftHandle plan, cufftDoubleComplex* idata, cufftDoubleComplex* odata,
                         int direction);
cufftResult cufftDestroy(cufftHandle plan);
cufftResult cufftGetVersion(int* version);

// The GPU runtime, FFT library and management-library calls the program
// makes. The cuda build uses the toolkit; the host build our stand-ins
// under the same names and signatures.
//
// Build constants, passed by the build files:
//   BRANNOXEL_TOOLKIT_VERSION  toolkit the build is compiled against,
//                              1000*major + 10*minor (the host build: 13000)
//   BRANNOXEL_REFUSE_CC13      1 when the build refuses compute capability 1.3
//   BRANNOXEL_PTX_ARCHS        the PTX architectures carried, as text
#pragma once

#if defined(BRANNOXEL_BACKEND_HOST)
#include "platform/host/cuda_runtime_host.h"
#include "platform/host/cufft_host.h"
#else
#include <cuda_runtime.h>
#include <cufft.h>
#endif
#include "platform/nvml_api.h"

#ifndef BRANNOXEL_TOOLKIT_VERSION
#define BRANNOXEL_TOOLKIT_VERSION CUDART_VERSION
#endif
#ifndef BRANNOXEL_REFUSE_CC13
#define BRANNOXEL_REFUSE_CC13 (BRANNOXEL_TOOLKIT_VERSION >= 7000)
#endif

// Core and memory clock in kHz and the copy/compute overlap flag, as the
// device record held them before the 13.0 toolkit dropped those fields:
// read from the record where it has them, else asked of the runtime
// (0 when the runtime cannot tell).
int brx_prop_clock_rate(const cudaDeviceProp& prop, int device);
int brx_prop_memory_clock_rate(const cudaDeviceProp& prop, int device);
int brx_prop_device_overlap(const cudaDeviceProp& prop, int device);

// The GPU runtime, FFT library and management-library calls the program
// makes. The cuda build uses the toolkit; the host build our stand-ins
// under the same names and signatures.
#pragma once

#if defined(BRANNOXEL_BACKEND_HOST)
#include "platform/host/cuda_runtime_host.h"
#include "platform/host/cufft_host.h"
#else
#include <cuda_runtime.h>
#include <cufft.h>
#endif
#include "platform/nvml_api.h"

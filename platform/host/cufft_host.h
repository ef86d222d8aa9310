// Host stand-in for cuFFT on FFTW: same names and signatures.
#pragma once

typedef int cufftHandle;

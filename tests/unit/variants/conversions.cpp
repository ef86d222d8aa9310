// The device conversions in a kernel, compiled as the kernels of this
// variant are: the tests compare the variants' bits.
#include "tests/unit/variants/conversions.h"

#include "platform/device_lang.h"

BRX_KERNELS_BEGIN

namespace {

#include "tests/unit/convert_kernels.h"

void launch_convert(int blocks, int threads, const double* in, long long* ll, int* i32) {
  launch_kernel(convert, dim3(blocks), dim3(threads), in, ll, i32);
}
void launch_widen(int blocks, int threads, const long long* in, double* out) {
  launch_kernel(widen, dim3(blocks), dim3(threads), in, out);
}

}  // namespace

extern const conversion_launchers conversions;
const conversion_launchers conversions = {launch_convert, launch_widen};

BRX_KERNELS_END

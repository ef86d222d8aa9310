// The table of one kernel variant's launchers, compiled into each variant
// (BRX_HOST_KERNEL_VARIANT) beside the kernel sources.
#include "platform/host/kernel_variants.h"

BRX_KERNELS_BEGIN

extern const brx_kernel_table kernel_table;
const brx_kernel_table kernel_table = {
    launch_apply_weights, launch_apply_weights, launch_square,
    launch_rcb,           launch_splice,        launch_splice,
    launch_copy_kernel,   launch_compare_kernel, upload_ttpinc,
    upload_qn,
};

BRX_KERNELS_END

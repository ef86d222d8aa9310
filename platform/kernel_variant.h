// The kernel sources and their launchers sit between BRX_KERNELS_BEGIN and
// BRX_KERNELS_END. The x86-64 host build compiles them once per vector
// extension with BRX_HOST_KERNEL_VARIANT naming a namespace, so every
// function, template instance and constant of one variant is its own and
// none is shared with code built for another processor; elsewhere the
// macros are empty.
#pragma once

#if defined(BRX_HOST_KERNEL_VARIANT)
#define BRX_KERNELS_BEGIN inline namespace BRX_HOST_KERNEL_VARIANT {
#define BRX_KERNELS_END }
#else
#define BRX_KERNELS_BEGIN
#define BRX_KERNELS_END
#endif

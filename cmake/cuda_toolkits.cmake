# The one table of what each CUDA toolkit's build carries: PTX architectures
# (compute_XX, compiled by the driver for the installed GPU at start-up),
# whether the build refuses compute capability 1.3, and the C++ dialect its
# nvcc compiles the kernels in. The kernels are C++03 so that the oldest
# toolkits, which have nothing newer, build them; C++03 is also what nvcc
# up to 8.0 compiles without a -std option.
#
#   toolkit  refuses-1.3  dialect  architectures
set(BRANNOXEL_TOOLKIT_TABLE
  "4.0   0  03  13 20"
  "4.1   0  03  13 20"
  "4.2   0  03  13 20 30"
  "5.0   0  03  13 20 30"
  "5.5   0  03  13 20 30 35"
  "6.0   0  03  13 20 30 32 35 50"
  "6.5   0  03  13 20 30 32 35 37 50 52"
  "7.0   1  03  20 30 32 35 37 50 52"
  "7.5   1  03  20 30 32 35 37 50 52 53"
  "8.0   1  03  20 30 32 35 37 50 52 53 60 61 62"
  "13.0  1  17  75 80 86 87 88 89 90 100 103 110 120 121"
)

# Sets <prefix>_ARCHS (list of numbers), <prefix>_REFUSE_CC13 and
# <prefix>_STD (a CUDA_STANDARD value) for toolkit version text like "13.0";
# <prefix>_FOUND is false when the table lacks it.
function(brannoxel_toolkit_row version prefix)
  set(${prefix}_FOUND FALSE PARENT_SCOPE)
  foreach(row IN LISTS BRANNOXEL_TOOLKIT_TABLE)
    string(REGEX REPLACE " +" ";" fields "${row}")
    list(POP_FRONT fields row_version row_refuse row_std)
    if(row_version STREQUAL version)
      set(${prefix}_FOUND TRUE PARENT_SCOPE)
      set(${prefix}_ARCHS "${fields}" PARENT_SCOPE)
      set(${prefix}_REFUSE_CC13 ${row_refuse} PARENT_SCOPE)
      set(${prefix}_STD ${row_std} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# The one table of what each CUDA toolkit's build carries: PTX architectures
# (compute_XX, compiled by the driver for the installed GPU at start-up) and
# whether the build refuses compute capability 1.3.
#
#   toolkit  refuses-1.3  architectures
set(BRANNOXEL_TOOLKIT_TABLE
  "4.0   0  13 20"
  "4.1   0  13 20"
  "4.2   0  13 20 30"
  "5.0   0  13 20 30"
  "5.5   0  13 20 30 35"
  "6.0   0  13 20 30 32 35 50"
  "6.5   0  13 20 30 32 35 37 50 52"
  "7.0   1  20 30 32 35 37 50 52"
  "7.5   1  20 30 32 35 37 50 52 53"
  "8.0   1  20 30 32 35 37 50 52 53 60 61 62"
  "13.0  1  75 80 86 87 88 89 90 100 103 110 120 121"
)

# Sets <prefix>_ARCHS (list of numbers) and <prefix>_REFUSE_CC13 for toolkit
# version text like "13.0"; <prefix>_FOUND is false when the table lacks it.
function(brannoxel_toolkit_row version prefix)
  set(${prefix}_FOUND FALSE PARENT_SCOPE)
  foreach(row IN LISTS BRANNOXEL_TOOLKIT_TABLE)
    string(REGEX REPLACE " +" ";" fields "${row}")
    list(POP_FRONT fields row_version row_refuse)
    if(row_version STREQUAL version)
      set(${prefix}_FOUND TRUE PARENT_SCOPE)
      set(${prefix}_ARCHS "${fields}" PARENT_SCOPE)
      set(${prefix}_REFUSE_CC13 ${row_refuse} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

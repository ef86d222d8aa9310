# Cross build for Windows x64 with MinGW-w64 (the posix threads flavour,
# whose runtime has OpenMP), against the libraries scripts/setup.sh builds
# into its cache (BRANNOXEL_WINDOWS_LIBS, or the default folder below).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(mingw_triple x86_64-w64-mingw32)

find_program(mingw_cc ${mingw_triple}-gcc-posix)
find_program(mingw_cxx ${mingw_triple}-g++-posix)
if(NOT mingw_cc OR NOT mingw_cxx)
  message(FATAL_ERROR "${mingw_triple}-g++-posix not found (Debian: g++-mingw-w64-x86-64-posix; run scripts/setup.sh)")
endif()
set(CMAKE_C_COMPILER ${mingw_cc})
set(CMAKE_CXX_COMPILER ${mingw_cxx})
find_program(CMAKE_RC_COMPILER ${mingw_triple}-windres)

if(NOT BRANNOXEL_WINDOWS_LIBS)
  if(DEFINED ENV{BRANNOXEL_WINDOWS_LIBS})
    set(libs "$ENV{BRANNOXEL_WINDOWS_LIBS}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(libs "$ENV{XDG_CACHE_HOME}/brannoxel/windows-x86_64")
  else()
    set(libs "$ENV{HOME}/.cache/brannoxel/windows-x86_64")
  endif()
  set(BRANNOXEL_WINDOWS_LIBS "${libs}" CACHE PATH "Windows builds of FFTW, GMP and GoogleTest")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRANNOXEL_WINDOWS_LIBS)

# The compiler's own target folder sits beside its bin folder.
get_filename_component(mingw_bin "${mingw_cxx}" DIRECTORY)
get_filename_component(mingw_sysroot "${mingw_bin}/../${mingw_triple}" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH "${mingw_sysroot}" "${BRANNOXEL_WINDOWS_LIBS}/fftw"
    "${BRANNOXEL_WINDOWS_LIBS}/gmp" "${BRANNOXEL_WINDOWS_LIBS}/googletest")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Aligned AVX moves on stack slots fault on Windows, whose stack is only
# 16-byte aligned: the assembler makes them unaligned (as fast when aligned).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
# One self-contained executable: no runtime DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest lists and runs the test programs under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh")

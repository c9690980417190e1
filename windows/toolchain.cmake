# Kernel-mode Windows driver images from Linux: clang for the MSVC target, mingw-w64's DDK
# headers and import libraries, lld-link and llvm-rc from LLVM 16 (lld-link's -release writes the
# image checksum).
#
#   cmake -S windows -B build/windows-x64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=windows/toolchain.cmake -DQEV_WINDOWS_ARCH=x64
#
# or, in windows/, cmake --preset x64 (see CMakePresets.json).
#
# QEV_WINDOWS_ARCH is x64 (the default) or x86.

set(CMAKE_SYSTEM_NAME Windows)
set(QEV_WINDOWS_ARCH "x64" CACHE STRING "Image architecture: x64 or x86")
# try_compile runs in a fresh project that needs the choice handed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QEV_WINDOWS_ARCH)

if(QEV_WINDOWS_ARCH STREQUAL "x64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(QEV_MINGW_TRIPLE x86_64-w64-mingw32)
  set(QEV_CLANG_TARGET x86_64-pc-windows-msvc)
elseif(QEV_WINDOWS_ARCH STREQUAL "x86")
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(QEV_MINGW_TRIPLE i686-w64-mingw32)
  set(QEV_CLANG_TARGET i686-pc-windows-msvc)
else()
  message(FATAL_ERROR "QEV_WINDOWS_ARCH must be x64 or x86")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QEV_CLANG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${QEV_CLANG_TARGET})
find_program(QEV_LLD_LINK NAMES lld-link PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH REQUIRED)
find_program(QEV_LLVM_RC NAMES llvm-rc PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH REQUIRED)
find_program(QEV_LLVM_AR NAMES llvm-ar PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH REQUIRED)
find_program(QEV_LLVM_RANLIB NAMES llvm-ranlib PATHS /usr/lib/llvm-16/bin NO_DEFAULT_PATH REQUIRED)
set(CMAKE_AR ${QEV_LLVM_AR})
set(CMAKE_RANLIB ${QEV_LLVM_RANLIB})
set(CMAKE_LINKER ${QEV_LLD_LINK})

# Nothing here can link a program without the driver's own link line.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(QEV_MINGW_ROOT /usr/${QEV_MINGW_TRIPLE})
# Only the compiler's own freestanding headers and the DDK: never the build machine's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE QEV_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QEV_SYSTEM_INCLUDES -nostdinc -isystem ${QEV_CLANG_RESOURCE_DIR}/include
    -isystem ${QEV_MINGW_ROOT}/include -isystem ${QEV_MINGW_ROOT}/include/ddk)
string(JOIN " " QEV_SYSTEM_INCLUDE_FLAGS ${QEV_SYSTEM_INCLUDES})
set(CMAKE_C_FLAGS_INIT "${QEV_SYSTEM_INCLUDE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QEV_SYSTEM_INCLUDE_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${QEV_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

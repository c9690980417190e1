# The emulation and its tests as a 32-bit (i386) Linux build, on an x86-64 machine with
# g++-multilib:
#
#   cmake -S . -B build/x86emu -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/linux-i386.cmake
#
# No 32-bit GoogleTest is installed beside the 64-bit one, so the build compiles its own from the
# sources Debian's googletest package installs (QEV_GTEST_SOURCE).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)
set(QEV_GTEST_SOURCE /usr/src/googletest CACHE PATH
    "GoogleTest's sources, built inside this tree for its architecture")

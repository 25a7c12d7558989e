# Cross toolchain: 64-bit Windows with MinGW-w64. The posix-thread compilers
# are needed because GoogleTest uses std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# /usr/bin/wine starts the 32-bit loader; the 64-bit one is not on PATH.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Bitness facts, set here once for the whole build.
set(CTREVT_BITNESS_DIR x64)            # the package's folder
set(CTREVT_ASSEMBLY_ARCH amd64)        # processorArchitecture of the manifests
set(CTREVT_WIDL x86_64-w64-mingw32-widl)
set(CTREVT_WIDL_SYSTEM --win64)        # SYS_WIN64, 8-byte vtable slots
# 64-bit images are large-address-aware already; the linker refuses the flag.
set(CTREVT_LARGE_ADDRESS_AWARE "")
# Host paths, with Debian's locations as defaults.
set(CTREVT_WIDL_LIBRARY_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows
    CACHE PATH "Where widl finds stdole2.tlb for this bitness")

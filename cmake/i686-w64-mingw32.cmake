# Cross toolchain: 32-bit Windows with MinGW-w64. The posix-thread compilers
# are needed because GoogleTest uses std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Bitness facts, set here once for the whole build.
set(CTREVT_BITNESS_DIR x86)            # the package's folder
set(CTREVT_ASSEMBLY_ARCH x86)          # processorArchitecture of the manifests
set(CTREVT_WIDL i686-w64-mingw32-widl)
set(CTREVT_WIDL_SYSTEM --win32)        # SYS_WIN32, 4-byte vtable slots
# Lets a 32-bit test program have memory above 2 GB.
set(CTREVT_LARGE_ADDRESS_AWARE -Wl,--large-address-aware)
# Host paths, with Debian's locations as defaults.
set(CTREVT_WIDL_LIBRARY_DIR /usr/lib/i386-linux-gnu/wine/i386-windows
    CACHE PATH "Where widl finds stdole2.tlb for this bitness")

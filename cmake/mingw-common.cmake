# Shared part of the MinGW-w64 toolchain files: cross-compiles for Windows with
# Debian's posix-thread-model GCC and runs what it builds (tests, test
# discovery) under Wine. The including file sets VEX_WIN_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first.
#
# VEX_WIN_SYSROOT (cache variable or environment) names the folder the
# third-party libraries were installed into (OpenSSL, JsonCpp, GoogleTest);
# scripts/build_windows.sh builds it. Without it only the compiler's own
# libraries are found.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)  # Windows 7: the oldest API the adapter calls

set(CMAKE_C_COMPILER ${VEX_WIN_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEX_WIN_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEX_WIN_TRIPLET}-windres)
set(CMAKE_AR ${VEX_WIN_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VEX_WIN_TRIPLET}-ranlib CACHE FILEPATH "")

if(NOT VEX_WIN_SYSROOT AND DEFINED ENV{VEX_WIN_SYSROOT})
  set(VEX_WIN_SYSROOT "$ENV{VEX_WIN_SYSROOT}")
endif()
# try_compile projects read the toolchain file again; hand the folder on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEX_WIN_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${VEX_WIN_TRIPLET})
if(VEX_WIN_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VEX_WIN_SYSROOT}")
  set(OPENSSL_ROOT_DIR "${VEX_WIN_SYSROOT}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # pkg-config must see the cross libraries only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${VEX_WIN_SYSROOT}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the Windows programs through Wine.
find_program(VEX_WINE_PROGRAM wine)
if(VEX_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEX_WINE_PROGRAM})
endif()

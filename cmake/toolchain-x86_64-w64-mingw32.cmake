# 64-bit Windows, MinGW-w64 with POSIX threads.
set(VEX_WIN_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

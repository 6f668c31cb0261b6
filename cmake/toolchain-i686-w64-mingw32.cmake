# 32-bit Windows (the DLL's original target), MinGW-w64 with POSIX threads.
set(VEX_WIN_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

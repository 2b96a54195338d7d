# Cross-building the Windows program with Debian's mingw-w64, 64-bit.
set(MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)

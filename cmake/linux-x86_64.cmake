# A static Linux program for the build machine's own processor, built
# static.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LINUX_TRIPLET x86_64-linux-gnu)
set(DEBIAN_ARCHITECTURE amd64)
set(LINUX_STATIC_PIE ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

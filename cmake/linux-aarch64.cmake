# A static Linux program for 64-bit ARM (arm64): a Raspberry Pi 3 or later
# on a 64-bit system, most NAS boxes of the last years.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LINUX_TRIPLET aarch64-linux-gnu)
set(DEBIAN_ARCHITECTURE arm64)
set(LINUX_STATIC_PIE ON)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# A static Linux program for 32-bit ARMv7 with hardware floating point
# (armhf).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(LINUX_TRIPLET arm-linux-gnueabihf)
set(DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

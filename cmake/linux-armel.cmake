# A static Linux program for ARMv5TE (armel), which also runs on the ARMv6
# of the first Raspberry Pi boards, where armhf dies with SIGILL.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(LINUX_TRIPLET arm-linux-gnueabi)
set(DEBIAN_ARCHITECTURE armel)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

# A static Linux program for little-endian 32-bit MIPS (mipsel), found in
# older receivers and routers.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(LINUX_TRIPLET mipsel-linux-gnu)
set(DEBIAN_ARCHITECTURE mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux.cmake)

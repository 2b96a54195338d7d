# Shared by the Linux toolchain files, which set LINUX_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR, and LINUX_STATIC_PIE where Debian's C library for
# that processor has static-pie: Debian's compilers for that triplet, and a
# fully static program, so that one file runs on any Linux of its
# processor, whatever C library (if any) the machine has.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LINUX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LINUX_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Position independent where the toolchain can make such a program static.
if(LINUX_STATIC_PIE)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-pie")
else()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
set(LINUX_STATIC ON)

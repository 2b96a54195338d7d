# The hardening that Debian's own packages get (dpkg-buildflags), for every
# Linux build, each flag where the compiler has it for the processor:
# -fcf-protection is x86's only. Position independent throughout, so that
# ASLR moves the program too: PIE for a dynamic program, static-pie for a
# static one where the toolchain has it (LINUX_STATIC_PIE, from the
# toolchain file). The Windows programs keep the mingw-w64 linker's own:
# ASLR with high entropy and DEP (dynamicbase, high-entropy-va, nxcompat).
# What a builder's flags hold already (a distribution's, dpkg-buildflags')
# is not added again, and a level of fortification that they or the
# compiler itself set stays as it is.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
if(NOT WIN32)
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "has${flag}" known)
    check_cxx_compiler_flag("-Werror ${flag}" ${known})
    string(FIND " ${CMAKE_CXX_FLAGS} " " ${flag} " given)
    if(${known} AND given EQUAL -1)
      add_compile_options(${flag})
    endif()
  endforeach()
  # Fortified calls need optimisation; the sanitizers check those calls
  # themselves.
  set(CMAKE_REQUIRED_FLAGS -O2)
  check_cxx_source_compiles("
    #include <cstdio>
    #ifdef _FORTIFY_SOURCE
    #error fortified already
    #endif
    int main() { return 0; }" fortify_left_to_us)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT TSLEADIN_SANITIZE AND fortify_left_to_us)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro,-z,now)
  if(NOT LINUX_STATIC)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported()
  elseif(LINUX_STATIC_PIE)
    add_compile_options(-fPIE)
  endif()
endif()

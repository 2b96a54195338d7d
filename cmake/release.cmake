# Every file a release publishes, each from a build of its own: a static
# Linux program for each processor (a .tar.gz and a .deb), a Windows program
# for each (a .zip), and the build machine's own .deb, dynamically linked as
# Debian's packages are, from this build; and the source release. The dist target gathers them in
# TSLEADIN_DIST_DIR with SHA256SUMS.
include(ExternalProject)

set(TSLEADIN_DIST_DIR ${CMAKE_BINARY_DIR}/dist CACHE PATH "Where a release's files are gathered")
set(TSLEADIN_RELEASE_BUILDS
  linux-x86_64 linux-aarch64 linux-armhf linux-armel linux-mipsel windows-x86_64 windows-i686)

# The Debian packages whose compilers the builds take.
set(compilers
  linux-x86_64 x86_64-linux-gnu-g++ g++
  linux-aarch64 aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
  linux-armhf arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
  linux-armel arm-linux-gnueabi-g++ g++-arm-linux-gnueabi
  linux-mipsel mipsel-linux-gnu-g++ g++-mipsel-linux-gnu
  windows-x86_64 x86_64-w64-mingw32-g++-win32 g++-mingw-w64-x86-64-win32
  windows-i686 i686-w64-mingw32-g++-win32 g++-mingw-w64-i686-win32)
set(missing "")
while(compilers)
  list(POP_FRONT compilers name compiler package)
  find_program(compiler_${name} ${compiler})
  if(NOT compiler_${name})
    list(APPEND missing ${package})
  endif()
endwhile()
if(missing)
  list(JOIN missing " " missing)
  message(FATAL_ERROR "A release needs every cross compiler: apt-get install ${missing}")
endif()

set(release_packages "")
foreach(name IN LISTS TSLEADIN_RELEASE_BUILDS)
  string(REPLACE "windows-" "mingw-" toolchain ${name})
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${name}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/${toolchain}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
      -DBUILD_TESTING=OFF
      -DTSLEADIN_RELEASE_NAME=${name}
      -DTSLEADIN_SOURCE_DATE_EPOCH=${TSLEADIN_SOURCE_DATE_EPOCH}
      -DTSLEADIN_MAINTAINER=${TSLEADIN_MAINTAINER}
      -DTSLEADIN_WINDOWS_TEST_HELPER=${BUILD_TESTING}
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    # Its packages, made with the rest of its build, take the place of
    # installing.
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  list(APPEND release_packages ${CMAKE_BINARY_DIR}/${name}/package)
endforeach()

add_custom_target(dist ALL
  COMMAND ${TSLEADIN_PACKAGING_ENV} ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
          -B ${CMAKE_BINARY_DIR}/package
  # The source release, beside the programs.
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/source_release.sh ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
          ${TSLEADIN_SOURCE_DATE_EPOCH} ${CMAKE_BINARY_DIR}/package/tsleadin-${PROJECT_VERSION}.tar.gz
  COMMAND ${CMAKE_COMMAND} -DDIST_DIR=${TSLEADIN_DIST_DIR}
          "-DPACKAGE_DIRS=${CMAKE_BINARY_DIR}/package;${release_packages}"
          -P ${PROJECT_SOURCE_DIR}/cmake/dist.cmake
  DEPENDS tsleadin ${TSLEADIN_RELEASE_BUILDS}
  VERBATIM)

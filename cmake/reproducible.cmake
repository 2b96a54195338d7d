# The same commit gives the same bytes, wherever and whenever it is built.
# Every time stamp in a program, an archive or a package is the commit's:
# SOURCE_DATE_EPOCH where the builder sets it, as reproducible builds
# expect, or else the time of the last commit. A release build hands its
# value to each of its builds (cmake/release.cmake).
if(NOT DEFINED TSLEADIN_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(TSLEADIN_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
  else()
    find_package(Git QUIET)
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                      OUTPUT_VARIABLE TSLEADIN_SOURCE_DATE_EPOCH
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
endif()
if(NOT TSLEADIN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No time for the build's time stamps: set SOURCE_DATE_EPOCH, "
                      "or build from a git checkout")
endif()

# No build path reaches a program: sources are named from the top of the
# tree, and the build tree, the folder the compiler runs in among them, as
# build. The compiler takes the last map that fits, so the build tree's,
# which may lie inside the source tree, comes last.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
# The linker would write the time of the link into a Windows program.
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# Packaging, which stamps archive entries with the time it is given and
# records some of the modes its own files get.
set(TSLEADIN_PACKAGING_ENV sh ${PROJECT_SOURCE_DIR}/cmake/packaging.sh ${TSLEADIN_SOURCE_DATE_EPOCH})

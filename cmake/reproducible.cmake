# The same commit gives the same bytes, wherever and whenever it is built.
# No program depends on a time, so a plain build needs none. Every time
# stamp in a release's archives and packages is the commit's, by the rule
# of cmake/source_date_epoch.sh; a release build hands its value to each of
# its builds (cmake/release.cmake).
if((TSLEADIN_RELEASE OR TSLEADIN_RELEASE_NAME) AND NOT DEFINED TSLEADIN_SOURCE_DATE_EPOCH)
  execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/source_date_epoch.sh ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE TSLEADIN_SOURCE_DATE_EPOCH ERROR_VARIABLE why
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(NOT TSLEADIN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${why}")
  endif()
  message(STATUS "The release's time stamps: ${TSLEADIN_SOURCE_DATE_EPOCH}")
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

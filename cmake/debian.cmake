# Installing on Linux, and the .deb: the programs, their manual pages, README,
# and the copyright file and changelog that a Debian package carries, in the
# form lintian expects (compressed, machine-readable).
install(TARGETS tsleadin tsleadin-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# gzip -n: no name or time stamp, so the same sources give the same bytes.
function(tsleadin_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

set(man_pages ${CMAKE_CURRENT_BINARY_DIR}/tsleadin.1.gz ${CMAKE_CURRENT_BINARY_DIR}/tsleadin-check.1.gz)
tsleadin_gzip(${PROJECT_SOURCE_DIR}/doc/tsleadin.1 ${CMAKE_CURRENT_BINARY_DIR}/tsleadin.1.gz)
tsleadin_gzip(${PROJECT_SOURCE_DIR}/doc/tsleadin-check.1 ${CMAKE_CURRENT_BINARY_DIR}/tsleadin-check.1.gz)
configure_file(doc/changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
tsleadin_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog ${changelog})
add_custom_target(debian_docs ALL DEPENDS ${man_pages} ${changelog})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The license in Debian's machine-readable copyright format: each line of
# LICENSE indented by one blank, an empty one written " .".
file(STRINGS LICENSE license_lines)
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
string(APPEND copyright "Upstream-Name: tsleadin\n\nFiles: *\n")
string(APPEND copyright "Copyright: 2026 The tsleadin authors\nLicense: Expat\n")
foreach(line IN LISTS license_lines)
  if(line STREQUAL "")
    string(APPEND copyright " .\n")
  else()
    string(APPEND copyright " ${line}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright "${copyright}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TSLEADIN_MAINTAINER}")
# A cross build names its architecture in its toolchain file; CPack would
# take the build machine's.
if(DEFINED DEBIAN_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEBIAN_ARCHITECTURE})
endif()
# What lintian takes for a fault and is not one, with the reason, for each
# program.
if(LINUX_STATIC_PIE)
  set(overrides "# Static on purpose, so that each program runs on any Linux of its\n"
                "# processor, and position independent (static-pie): lintian takes a\n"
                "# program without an interpreter for a library that names no C library.\n"
                "tsleadin: shared-library-lacks-prerequisites [usr/bin/tsleadin]\n"
                "tsleadin: shared-library-lacks-prerequisites [usr/bin/tsleadin-check]\n")
elseif(LINUX_STATIC)
  set(overrides "# Static on purpose, so that each program runs on any Linux of its\n"
                "# processor: it depends on nothing.\n"
                "tsleadin: statically-linked-binary [usr/bin/tsleadin]\n"
                "tsleadin: statically-linked-binary [usr/bin/tsleadin-check]\n")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(overrides "# Built with -D_FORTIFY_SOURCE=2, but no call is left to fortify: each\n"
                "# copy and read either has a size the compiler proves to fit, or goes\n"
                "# into a buffer whose size is not known where the call is made.\n"
                "tsleadin: hardening-no-fortify-functions [usr/bin/tsleadin]\n"
                "tsleadin: hardening-no-fortify-functions [usr/bin/tsleadin-check]\n")
endif()
string(CONCAT overrides ${overrides})
# For lintian, which reads the package: so only in the .deb, never under a
# prefix that cmake --install is given.
set(deb_only ${CMAKE_CURRENT_BINARY_DIR}/deb-only)
file(WRITE ${deb_only}/usr/share/lintian/overrides/tsleadin "${overrides}")
# Debian's modes, whatever the builder's umask.
file(CHMOD_RECURSE ${deb_only}
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALLED_DIRECTORIES ${deb_only} .)

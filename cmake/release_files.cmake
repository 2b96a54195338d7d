# In a build of one release file set (TSLEADIN_RELEASE_NAME): the target
# release_files leaves its packages in package/. A Linux build makes the
# .tar.gz of the static program, its manual page, README and LICENSE, and
# the .deb; a Windows build its .zip.
set(package_dir ${CMAKE_BINARY_DIR}/package)
set(cpack ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${package_dir})
if(WIN32)
  add_custom_target(release_files ALL COMMAND ${cpack} DEPENDS tsleadin VERBATIM)
  return()
endif()

set(stem tsleadin-${PROJECT_VERSION}-${TSLEADIN_RELEASE_NAME})
set(stage ${CMAKE_BINARY_DIR}/stage)
add_custom_target(release_files ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/${stem} ${package_dir}
  COMMAND ${CMAKE_STRIP} -o ${stage}/${stem}/tsleadin $<TARGET_FILE:tsleadin>
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/tsleadin.1
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${stage}/${stem}
  # The same sources give the same bytes: one time stamp for every entry.
  COMMAND ${CMAKE_COMMAND} -E chdir ${stage}
          ${CMAKE_COMMAND} -E tar czf ${package_dir}/${stem}.tar.gz --mtime=2026-12-18 ${stem}
  COMMAND ${cpack}
  DEPENDS tsleadin debian_docs
  VERBATIM)

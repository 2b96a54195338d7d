# In a build of one release file set (TSLEADIN_RELEASE_NAME): the target
# release_files leaves its packages in package/. A Linux build makes the
# .tar.gz of the static programs, their manual pages, README and LICENSE,
# and the .deb; a Windows build its .zip of the programs, README and
# LICENSE.
# Each is stamped with the commit's time, stripping included, which stamps
# a Windows program.
set(package_dir ${CMAKE_BINARY_DIR}/package)
set(stem tsleadin-${PROJECT_VERSION}-${TSLEADIN_RELEASE_NAME})
set(stage ${CMAKE_BINARY_DIR}/stage)
if(WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(release_files ALL
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}
    COMMAND ${TSLEADIN_PACKAGING_ENV} ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/zip.py ${package_dir}/${stem}.zip
            ${TSLEADIN_SOURCE_DATE_EPOCH} ${stage} LICENSE README.md tsleadin.exe tsleadin-check.exe
    DEPENDS tsleadin tsleadin-check
    VERBATIM)
  return()
endif()

set(cpack ${TSLEADIN_PACKAGING_ENV} ${CMAKE_CPACK_COMMAND}
          --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${package_dir})
add_custom_target(release_files ALL
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/${stem} ${package_dir}
  COMMAND ${CMAKE_STRIP} -o ${stage}/${stem}/tsleadin $<TARGET_FILE:tsleadin>
  COMMAND ${CMAKE_STRIP} -o ${stage}/${stem}/tsleadin-check $<TARGET_FILE:tsleadin-check>
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/tsleadin.1 ${PROJECT_SOURCE_DIR}/doc/tsleadin-check.1
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${stage}/${stem}
  # The same commit gives the same bytes: its time for every entry, the
  # entries in name order, owned by root with Debian's modes whatever the
  # builder's umask, and no name or time in the gzip header.
  COMMAND sh -c "tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
                     --mode=u+rwX,go=rX --mtime=@${TSLEADIN_SOURCE_DATE_EPOCH} -C ${stage} -cf - ${stem} \
                 | gzip -9n > ${package_dir}/${stem}.tar.gz"
  COMMAND ${cpack}
  DEPENDS tsleadin tsleadin-check debian_docs
  VERBATIM)

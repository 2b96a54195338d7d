cmake_minimum_required(VERSION 3.25)
# cmake -DDIST_DIR=DIR -DPACKAGE_DIRS=DIR;... -P dist.cmake
# Gathers the release files left in each package directory into DIST_DIR and
# writes SHA256SUMS over them. The first directory is the build machine's own
# build: its .deb stands for that architecture, in place of the static
# build's of the same name. Files of earlier releases in DIST_DIR go first;
# nothing else there is touched.
file(GLOB old ${DIST_DIR}/tsleadin[-_]* ${DIST_DIR}/SHA256SUMS)
if(old)
  file(REMOVE ${old})
endif()
file(MAKE_DIRECTORY ${DIST_DIR})

set(names "")
foreach(dir IN LISTS PACKAGE_DIRS)
  file(GLOB files ${dir}/*.deb ${dir}/*.tar.gz ${dir}/*.zip)
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    if(NOT name IN_LIST names)
      file(COPY ${file} DESTINATION ${DIST_DIR})
      list(APPEND names ${name})
    endif()
  endforeach()
endforeach()

list(SORT names)
set(sums "")
foreach(name IN LISTS names)
  file(SHA256 ${DIST_DIR}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIST_DIR}/SHA256SUMS "${sums}")
list(LENGTH names count)
message(STATUS "${count} release files and SHA256SUMS in ${DIST_DIR}")

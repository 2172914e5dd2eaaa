# Installation and packaging: the shared library with its SONAME links, the
# public header, a CMake package (newline::newline), a pkg-config file and,
# through CPack, a Debian package. Included from the top-level CMakeLists.txt.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NEWLINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/newline CACHE STRING
    "Where the CMake package files are installed, relative to the prefix")
set(NEWLINE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where newline.pc is installed, relative to the prefix")
mark_as_advanced(NEWLINE_CMAKE_DIR NEWLINE_PKGCONFIG_DIR)

# libnewline.so -> libnewline.so.0 -> libnewline.so.0.1.0 (VERSION and
# SOVERSION are set on the target) and include/newline.h (PUBLIC_HEADER).
install(TARGETS newline
  EXPORT newlineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT newlineTargets
  NAMESPACE newline::
  FILE newlineTargets.cmake
  DESTINATION ${NEWLINE_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/newlineConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/newlineConfig.cmake
  INSTALL_DESTINATION ${NEWLINE_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/newlineConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/newlineConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/newlineConfigVersion.cmake
  DESTINATION ${NEWLINE_CMAKE_DIR})

# newline.pc is written at configure time and names its directories relative
# to where it is installed (${pcfiledir}), so that it stays right for any
# install prefix (`cmake --install --prefix P`, or /usr inside the Debian
# package). Absolute directories are written as they are.
if(IS_ABSOLUTE "${NEWLINE_PKGCONFIG_DIR}")
  set(_newline_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _newline_pc_up "/prefix/${NEWLINE_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _newline_pc_up "${_newline_pc_up}")
  set(_newline_pc_prefix "\${pcfiledir}/${_newline_pc_up}")
endif()
foreach(_newline_kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_newline_kind}}")
    set(_newline_pc_${_newline_kind} "${CMAKE_INSTALL_${_newline_kind}}")
  else()
    set(_newline_pc_${_newline_kind} "\${prefix}/${CMAKE_INSTALL_${_newline_kind}}")
  endif()
endforeach()
set(_newline_pc_version ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/newline.pc.in ${CMAKE_CURRENT_BINARY_DIR}/newline.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/newline.pc DESTINATION ${NEWLINE_PKGCONFIG_DIR})

# Debian package `newline`: library, header, CMake and pkg-config files and
# recsplit (tools/recsplit installs itself). `cpack -G DEB` in the build tree
# writes it to <build>/packages.
set(CPACK_PACKAGE_NAME newline)
set(CPACK_PACKAGE_VENDOR "newline developers")
set(CPACK_PACKAGE_CONTACT "newline developers <newline@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "record boundaries in raw text: lines, JSON Lines, JSON array elements")
set(CPACK_PACKAGE_DESCRIPTION
    "A small SSE2 library that finds where records end in text held in memory, without parsing it, so that a large input can be cut into independent pieces. Includes the recsplit command-line tool.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "newline developers <newline@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# Depends: computed by dpkg-shlibdeps (libc6, libstdc++6, libgcc-s1).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Ships a shlibs file and an ldconfig trigger for libnewline.so.0.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# recsplit needs libnewline.so.0, which this very package ships.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
include(CPack)

# Installs the library (with its SONAME), the public headers, a CMake package
# (find_package(VexCmpt) gives VexCmpt::vex_cmpt) and a pkg-config file.
# Install components, one Debian package each: "runtime" (the shared
# library), "development" (headers, packages, namelink, static library) and
# "tools" (the host, its man page and completion).
include(CMakePackageConfigHelpers)

set(VEX_OPENSSL_MIN_VERSION 3)
set(VEX_INSTALLED_LIBRARIES vex_cmpt)
if(TARGET vex_cmpt_static)
  list(APPEND VEX_INSTALLED_LIBRARIES vex_cmpt_static)
endif()
if(VEX_LIBRARY_TYPE STREQUAL "STATIC" OR TARGET vex_cmpt_static)
  set(VEX_STATIC_INSTALLED TRUE)
else()
  set(VEX_STATIC_INSTALLED FALSE)
endif()

install(TARGETS ${VEX_INSTALLED_LIBRARIES} EXPORT VexCmptTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vex/vex_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vex
  COMPONENT development)

set(VEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexCmpt)
install(EXPORT VexCmptTargets NAMESPACE VexCmpt:: DESTINATION ${VEX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexCmptConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VexCmptConfig.cmake INSTALL_DESTINATION ${VEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexCmptConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VexCmptConfig.cmake ${PROJECT_BINARY_DIR}/VexCmptConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/VexJsonCpp.cmake
  DESTINATION ${VEX_CMAKE_DIR} COMPONENT development)

# The pkg-config file names the prefix relative to its own folder. JsonCpp is
# in Requires: C++ hosts use it through SyncCmdCall. What only a static
# library needs (libcrypto, the C++ runtime, threads) goes in the private
# fields, which pkg-config --static adds.
file(RELATIVE_PATH VEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VEX_PC_TO_PREFIX "${VEX_PC_TO_PREFIX}")
if(VEX_STATIC_INSTALLED)
  set(VEX_PC_PRIVATE "Requires.private: libcrypto >= ${VEX_OPENSSL_MIN_VERSION}\nLibs.private: ${VEX_PC_LIBS_PRIVATE}")
else()
  set(VEX_PC_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexcmpt.pc.in ${PROJECT_BINARY_DIR}/vexcmpt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexcmpt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The licence with a plain install; the Debian packages carry it as their
# copyright files instead (packaging.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)

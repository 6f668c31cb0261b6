# Installs the library (with its SONAME), the public headers, a CMake package
# (find_package(VexCmpt) gives VexCmpt::vex_cmpt) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS vex_cmpt EXPORT VexCmptTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/vex/vex_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vex)

set(VEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexCmpt)
install(EXPORT VexCmptTargets NAMESPACE VexCmpt:: DESTINATION ${VEX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexCmptConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VexCmptConfig.cmake INSTALL_DESTINATION ${VEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexCmptConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VexCmptConfig.cmake ${PROJECT_BINARY_DIR}/VexCmptConfigVersion.cmake
  DESTINATION ${VEX_CMAKE_DIR})

# The pkg-config file names the prefix relative to its own folder.
file(RELATIVE_PATH VEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VEX_PC_TO_PREFIX "${VEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexcmpt.pc.in ${PROJECT_BINARY_DIR}/vexcmpt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexcmpt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

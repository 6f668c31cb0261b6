# Finds JsonCpp and gives it one name, VexCmpt::JsonCpp, whichever way it was
# found: JsonCpp's own CMake package first (Debian, Fedora, vcpkg and Homebrew
# ship one; its target is JsonCpp::JsonCpp, or jsoncpp_lib / jsoncpp_static in
# older releases), then pkg-config's jsoncpp module. Used by the build and by
# the installed VexCmptConfig.cmake, so both agree.
#
#   vex_find_jsoncpp([GLOBAL])
#
# GLOBAL makes the targets visible in every directory (the build uses it so a
# parent project linking VexCmpt::vex_cmpt sees them too). When nothing is
# found, VexCmpt::JsonCpp is not defined and VEX_JSONCPP_NOT_FOUND_MESSAGE
# says what to do.
include_guard(GLOBAL)

macro(vex_find_jsoncpp)
  set(VEX_JSONCPP_NOT_FOUND_MESSAGE
    "VexCmpt needs JsonCpp (its C++ interface, SyncCmdCall, takes a Json::Value), but found \
neither JsonCpp's CMake package (jsoncppConfig.cmake) nor pkg-config's jsoncpp module. Install \
JsonCpp's development files (Debian: apt-get install libjsoncpp-dev), or point jsoncpp_DIR at \
the folder holding jsoncppConfig.cmake.")
  if(NOT TARGET VexCmpt::JsonCpp)
    if("${ARGN}" STREQUAL "GLOBAL")
      set(_vex_jsoncpp_global GLOBAL)
    else()
      set(_vex_jsoncpp_global "")
    endif()
    set(_vex_jsoncpp_candidates JsonCpp::JsonCpp jsoncpp_lib jsoncpp_static)
    set(_vex_jsoncpp_known "")
    foreach(_vex_t IN LISTS _vex_jsoncpp_candidates)
      if(TARGET ${_vex_t})
        list(APPEND _vex_jsoncpp_known ${_vex_t})
      endif()
    endforeach()

    set(_vex_jsoncpp_target "")
    find_package(jsoncpp CONFIG QUIET)
    foreach(_vex_t IN LISTS _vex_jsoncpp_candidates)
      if(NOT _vex_jsoncpp_target AND TARGET ${_vex_t})
        set(_vex_jsoncpp_target ${_vex_t})
      endif()
      # Targets this call imported are promoted; ones a parent imported
      # before are already visible where they are needed.
      if(_vex_jsoncpp_global AND TARGET ${_vex_t} AND NOT _vex_t IN_LIST _vex_jsoncpp_known)
        get_property(_vex_imported TARGET ${_vex_t} PROPERTY IMPORTED)
        if(_vex_imported)
          set_property(TARGET ${_vex_t} PROPERTY IMPORTED_GLOBAL TRUE)
        endif()
      endif()
    endforeach()

    if(NOT _vex_jsoncpp_target)
      find_package(PkgConfig QUIET)
      if(PKG_CONFIG_FOUND)
        pkg_check_modules(VEX_JSONCPP QUIET IMPORTED_TARGET ${_vex_jsoncpp_global} jsoncpp)
        if(TARGET PkgConfig::VEX_JSONCPP)
          set(_vex_jsoncpp_target PkgConfig::VEX_JSONCPP)
        endif()
      endif()
    endif()

    if(_vex_jsoncpp_target)
      add_library(VexCmpt::JsonCpp INTERFACE IMPORTED ${_vex_jsoncpp_global})
      set_target_properties(VexCmpt::JsonCpp PROPERTIES INTERFACE_LINK_LIBRARIES ${_vex_jsoncpp_target})
    endif()
    unset(_vex_jsoncpp_global)
    unset(_vex_jsoncpp_candidates)
    unset(_vex_jsoncpp_known)
    unset(_vex_jsoncpp_target)
    unset(_vex_imported)
    unset(_vex_t)
  endif()
endmacro()

# Windows builds (MinGW-w64, see cmake/toolchain-*.cmake): vex_cmpt.dll with
# exactly the interface's exports and nothing to ship beside it, the tests run
# under Wine, and the checks that only make sense for a PE file.
#
# Included from the top-level CMakeLists.txt before the first target; the part
# that needs the library's targets runs at the end of the top-level file.
if(NOT WIN32)
  return()
endif()

# Windows 7's API and the C99 printf family of the MinGW runtime (%zu, %lld
# and %hhu mean the same as on Linux, whatever msvcrt.dll understands).
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
  __USE_MINGW_ANSI_STDIO=1)
# The GCC runtime, libstdc++ and winpthreads are linked in, so the DLL and the
# test programs need nothing but Windows' own DLLs (and the same holds under
# Wine, which has no MinGW runtime to find).
add_link_options(-static -static-libgcc -static-libstdc++)
# What the library links on Windows beyond the others: Winsock 2 and the
# multimedia timer for the adapter, CryptoAPI and BCrypt for OpenSSL (a
# static library there).
list(APPEND VEX_LINK_LIBRARIES ws2_32 winmm crypt32 bcrypt)
string(APPEND VEX_PC_LIBS_PRIVATE " -lws2_32 -lwinmm -lcrypt32 -lbcrypt")

# What a Windows developer takes besides the DLL: the module-definition file
# the linker writes (the exports as the DLL has them), an import library for
# the Microsoft linker made from it with LLVM's dlltool (the short import
# format that linker writes itself; binutils' dlltool where LLVM is missing),
# and the "winsdk" install component that CPack zips (cmake/packaging.cmake).
function(vex_windows_sdk_files)
  set(def ${PROJECT_BINARY_DIR}/vex_cmpt.def)
  set(lib ${PROJECT_BINARY_DIR}/vex_cmpt.lib)
  target_link_options(vex_cmpt PRIVATE "-Wl,--output-def,${def}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine i386:x86-64)
  endif()
  find_program(VEX_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 ${VEX_WIN_TRIPLET}-dlltool REQUIRED)
  add_custom_command(TARGET vex_cmpt POST_BUILD
    COMMAND ${VEX_DLLTOOL} -m ${machine} -D $<TARGET_FILE_NAME:vex_cmpt> -d ${def} -l ${lib}
    BYPRODUCTS ${def} ${lib}
    COMMENT "Import library vex_cmpt.lib for the Microsoft linker" VERBATIM)

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(VEX_WIN_ARCH win32)
    set(VEX_WIN_ARCH_TEXT "32-bit (x86)")
  else()
    set(VEX_WIN_ARCH win64)
    set(VEX_WIN_ARCH_TEXT "64-bit (x64)")
  endif()
  # The DLLs vex_cmpt.dll imports, as README-windows.txt lists them for a
  # host's installer; scripts/check_win_sdk.sh compares the list with what
  # objdump shows, so a change of the imports fails the zip's check until
  # this line says it.
  set(VEX_WIN_DLL_IMPORTS "advapi32.dll kernel32.dll msvcrt.dll user32.dll winmm.dll ws2_32.dll")
  # The JsonCpp that SyncCmdCall's Json::Value comes from, read from the
  # header the DLL was compiled with.
  set(VEX_WIN_JSONCPP_VERSION "(unknown)")
  find_file(VEX_JSONCPP_VERSION_H json/version.h PATHS ${VEX_WIN_SYSROOT}/include NO_DEFAULT_PATH)
  if(VEX_JSONCPP_VERSION_H)
    file(STRINGS ${VEX_JSONCPP_VERSION_H} _vex_jv REGEX "#define JSONCPP_VERSION_STRING")
    string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" VEX_WIN_JSONCPP_VERSION "${_vex_jv}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/README-windows.txt.in
    ${PROJECT_BINARY_DIR}/README-windows.txt @ONLY NEWLINE_STYLE CRLF)

  set(c winsdk)
  set(programs vex_cmpt)
  if(TARGET vexcmpt)
    list(APPEND programs vexcmpt)
  endif()
  install(TARGETS ${programs}
    RUNTIME DESTINATION bin COMPONENT ${c} EXCLUDE_FROM_ALL
    ARCHIVE DESTINATION lib COMPONENT ${c} EXCLUDE_FROM_ALL)
  install(FILES ${lib} ${def} DESTINATION lib COMPONENT ${c} EXCLUDE_FROM_ALL)
  file(GLOB headers ${PROJECT_SOURCE_DIR}/include/vex/*.h)
  install(FILES ${headers} ${PROJECT_BINARY_DIR}/include/vex/vex_version.h DESTINATION include/vex
    COMPONENT ${c} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/README-windows.txt DESTINATION .
    COMPONENT ${c} EXCLUDE_FROM_ALL)
  # The JSON command reference, the page the README links to.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/JSON_COMMANDS.md DESTINATION . RENAME JSON-COMMANDS.md
    COMPONENT ${c} EXCLUDE_FROM_ALL)
endfunction()

function(vex_windows_finish)
  # vex_cmpt.dll, with its import library libvex_cmpt.dll.a. A PE file has no
  # version script: the exports are the functions declared with
  # __declspec(dllexport) (VEX_API), and once one symbol is exported that way
  # the linker exports nothing else.
  set_target_properties(vex_cmpt PROPERTIES PREFIX "" OUTPUT_NAME vex_cmpt)
  target_link_options(vex_cmpt PRIVATE -Wl,--exclude-all-symbols)
  vex_windows_sdk_files()

  if(VEX_BUILD_TESTS)
    # The test programs set their scene with a few POSIX calls (sockets of
    # their own, TZ, temporary folders); tests/win_compat supplies them.
    foreach(sub platform service logging digitmap detect cert sysusage tools)
      if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${sub}/CMakeLists.txt)
        continue()
      endif()
      get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests/${sub} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t ${targets})
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "EXECUTABLE")
          target_include_directories(${t} BEFORE PRIVATE ${PROJECT_SOURCE_DIR}/tests/win_compat)
          target_compile_options(${t} PRIVATE
            "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/win_compat/vex_win_test_compat.h"
            # pollfd{fd, POLLIN, 0} with an int for Winsock's SOCKET.
            -Wno-narrowing)
          target_sources(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/win_compat/vex_win_test_compat.cpp)
          target_link_libraries(${t} PRIVATE ws2_32)
        endif()
      endforeach()
    endforeach()

    find_program(VEX_OBJDUMP NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump
      ${VEX_WIN_TRIPLET}-objdump objdump)
    add_test(NAME WindowsDllExportsOnlyItsInterface
      COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/check_dll_exports.py ${VEX_OBJDUMP}
              $<TARGET_FILE:vex_cmpt> ${PROJECT_SOURCE_DIR}/src/vex_cmpt.map)
    add_test(NAME WindowsDllNeedsOnlySystemDlls
      COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/check_dll_exports.py --imports ${VEX_OBJDUMP}
              $<TARGET_FILE:vex_cmpt>)
    # vexcmpt.exe runs from wherever it is copied to.
    if(TARGET vexcmpt)
      add_test(NAME WindowsHostNeedsOnlySystemDlls
        COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/check_dll_exports.py --imports ${VEX_OBJDUMP}
                $<TARGET_FILE:vexcmpt>)
    endif()

    # The example C host, built against the import library as any MinGW host
    # would be, and run from the DLL's folder.
    add_executable(win_dialplan_and_cert ${PROJECT_SOURCE_DIR}/examples/dialplan_and_cert.c)
    target_link_libraries(win_dialplan_and_cert PRIVATE vex_cmpt)
    set_target_properties(win_dialplan_and_cert PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
      RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:vex_cmpt>)
    add_test(NAME WindowsExampleCHost COMMAND win_dialplan_and_cert)
    set_tests_properties(WindowsExampleCHost PROPERTIES
      PASS_REGULAR_EXPRESSION "rewrite 2345678: 0 complete -> '02345678'")

    # A host that loads, starts, shuts down and unloads the DLL again and
    # again: the unload must neither deadlock under the loader lock nor leave
    # the worker running in unmapped code.
    add_executable(win_load_unload_host ${PROJECT_SOURCE_DIR}/tests/platform/win/load_unload_host.c)
    set_target_properties(win_load_unload_host PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
      RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:vex_cmpt>)
    target_compile_options(win_load_unload_host PRIVATE ${VEX_WARNINGS})
    add_dependencies(win_load_unload_host vex_cmpt)
    add_test(NAME WindowsLoadStartShutdownUnload100Times
      COMMAND win_load_unload_host $<TARGET_FILE_NAME:vex_cmpt> 100)
    set_tests_properties(WindowsLoadStartShutdownUnload100Times PROPERTIES TIMEOUT 240)
  endif()
endfunction()
cmake_language(DEFER CALL vex_windows_finish)

# The tests run under Wine, where the build machine's root is drive Z:. A
# Unix path would be a relative one for the library's Windows path rules.
set(VEX_TEST_TMP_ROOT "Z:")

# The host's man page (vexcmpt.1) and bash completion, generated when the host
# is built from what it prints for --help and <command> --help, so both stay
# true when commands or options change. Included after tools/, where the
# vexcmpt target is defined.
#
# The host has to run on the build machine: skipped when cross-compiling
# without an emulator, and off by default in sanitizer and fuzz builds (a
# sanitizer report at build time would fail the build, not a test).
if(VEX_SANITIZE OR VEX_BUILD_FUZZ OR WIN32)
  set(vex_docs_default OFF)
else()
  set(vex_docs_default ON)
endif()
option(VEX_BUILD_DOCS "Generate and install the host's man page and bash completion" ${vex_docs_default})

if(VEX_BUILD_DOCS AND TARGET vexcmpt)
  find_package(Python3 COMPONENTS Interpreter)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "vexcmpt man page and completion: skipped (cross-compiling, no emulator)")
  elseif(NOT Python3_Interpreter_FOUND)
    message(STATUS "vexcmpt man page and completion: skipped (no python3)")
  else()
    set(vex_docs_dir ${PROJECT_BINARY_DIR}/docs)
    set(vex_docs_script ${PROJECT_SOURCE_DIR}/cmake/vexcmpt_docs.py)
    set(vex_completion_template ${PROJECT_SOURCE_DIR}/cmake/vexcmpt-completion.bash.in)
    add_custom_command(
      OUTPUT ${vex_docs_dir}/vexcmpt.1 ${vex_docs_dir}/vexcmpt.1.gz ${vex_docs_dir}/vexcmpt
      COMMAND ${Python3_EXECUTABLE} ${vex_docs_script}
              --version ${PROJECT_VERSION} --out ${vex_docs_dir}
              --completion-template ${vex_completion_template}
              -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vexcmpt>
      DEPENDS vexcmpt ${vex_docs_script} ${vex_completion_template}
      COMMENT "Generating the vexcmpt man page and bash completion from --help"
      VERBATIM)
    add_custom_target(vexcmpt_docs ALL
      DEPENDS ${vex_docs_dir}/vexcmpt.1 ${vex_docs_dir}/vexcmpt.1.gz ${vex_docs_dir}/vexcmpt)
    install(FILES ${vex_docs_dir}/vexcmpt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    install(FILES ${vex_docs_dir}/vexcmpt DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      COMPONENT tools)
  endif()
endif()

# Count every heap allocation the digit map code makes: its malloc calls are
# routed through counting wrappers in this program only.
target_link_options(${name} PRIVATE
  -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc -Wl,--wrap=free)
# GCC 12 under -fsanitize reports a false "may be used uninitialized" inside
# libstdc++'s <regex> (the baseline), which -Werror would turn into a failed
# build; the warning stays on for our own code everywhere else.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
endif()

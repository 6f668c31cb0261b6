# The matches go through the exported functions of the shared library, as a
# host calls them (the static core where no shared library is built).
if(TARGET vex_cmpt AND VEX_LIBRARY_TYPE STREQUAL "SHARED")
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES vex_cmpt benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
endif()
# The peers and the one call boundary they share, in a translation unit of
# their own so that the timing loops cannot inline any of them.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/digitmap_bench_engines.cpp)
# PCRE2 with its JIT and Hyperscan as peers, when libpcre2-dev and
# libhyperscan-dev are installed; without one the benchmark runs without it.
pkg_check_modules(PCRE2 QUIET IMPORTED_TARGET libpcre2-8)
if(PCRE2_FOUND)
  target_link_libraries(${name} PRIVATE PkgConfig::PCRE2)
  target_compile_definitions(${name} PRIVATE VEX_BENCH_HAVE_PCRE2)
else()
  message(STATUS "libpcre2-8 not found: ${name} runs without its PCRE2 peer")
endif()
pkg_check_modules(HYPERSCAN QUIET IMPORTED_TARGET libhs)
if(HYPERSCAN_FOUND)
  target_link_libraries(${name} PRIVATE PkgConfig::HYPERSCAN)
  target_compile_definitions(${name} PRIVATE VEX_BENCH_HAVE_HYPERSCAN)
else()
  message(STATUS "libhs not found: ${name} runs without its Hyperscan peer")
endif()

# spdlog is the baseline the log writer is measured against; only this
# benchmark links it.
find_package(spdlog REQUIRED)
target_link_libraries(${name} PRIVATE spdlog::spdlog)

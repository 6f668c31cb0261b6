# The benchmark runs the host as it installs (no test seam), with and without
# --metrics, so it needs the host built with the endpoint.
if(TARGET vexcmpt AND TARGET vexcmpt_metrics)
  target_compile_definitions(${name} PRIVATE VEXCMPT_PATH="$<TARGET_FILE:vexcmpt>")
  add_dependencies(${name} vexcmpt)
endif()

# Every benchmark here starts from a fresh service (CmptServiceResetForTest),
# which only the core built for tests has.
set_property(TARGET ${name} PROPERTY LINK_LIBRARIES vex_core_test benchmark::benchmark)

# The start tests get as far as the controller-port check, which looks at the brand's fixed
# port: never beside a test that runs a core on it.
set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK core_ports)
# A core of the data directory that is already running: the supervisor's helper, started with
# the core's arguments.
if(NOT TARGET core_helper)
  add_executable(core_helper ${CMAKE_CURRENT_SOURCE_DIR}/unit/core_helper.cpp)
endif()
add_dependencies(${test} core_helper)
target_compile_definitions(${test} PRIVATE CORE_HELPER="$<TARGET_FILE:core_helper>")

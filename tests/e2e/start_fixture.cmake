# The tests built on start_fixture.h: the built binary with the service double, the stand-in
# core and the gsettings double. The core listens on the brand's fixed ports, so these tests
# never run beside one another (RESOURCE_LOCK core_ports).
target_link_libraries(${test} PRIVATE tavo_service_double)
add_dependencies(${test} standin_core tavo_oracles)
include(${CMAKE_SOURCE_DIR}/tools/oracles/oracles.cmake)
target_compile_definitions(${test} PRIVATE
  STANDIN_CORE="$<TARGET_FILE:standin_core>"
  GSETTINGS_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/gsettings/bin"
  TAVO_ORACLE_DIR="${TAVO_ORACLE_DIR}")
set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK core_ports FIXTURES_REQUIRED e2e_runtime)
# Every configuration the core reads is kept for the schema check (tests/schema).
set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT STANDIN_CONFIG_ARCHIVE=${TAVO_E2E_RUNTIME_DIR})

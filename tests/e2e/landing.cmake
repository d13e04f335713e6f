# landing with the built binary, the service double and the stand-in core, which listens on the
# brand's fixed ports: never beside another test that runs a core.
target_link_libraries(${test} PRIVATE tavo_service_double)
add_dependencies(${test} standin_core tavo_oracles)
include(${CMAKE_SOURCE_DIR}/tools/oracles/oracles.cmake)
target_compile_definitions(${test} PRIVATE
  STANDIN_CORE="$<TARGET_FILE:standin_core>"
  GSETTINGS_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/gsettings/bin"
  TAVO_ORACLE_DIR="${TAVO_ORACLE_DIR}")
set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK core_ports)

# The tests built on start_fixture.h: the built binary with the service double, the stand-in
# core and the gsettings double. The core listens on the brand's fixed ports and keeps its
# runtime files in /dev/shm: where the machine allows namespaces (probed once, cached in
# TAVO_E2E_PRIVATE_NET) each test takes its own network and /dev/shm (private_net.h) and they
# run side by side; otherwise they never run beside one another (RESOURCE_LOCK core_ports).
target_link_libraries(${test} PRIVATE tavo_service_double)
add_dependencies(${test} standin_core tavo_oracles)
include(${CMAKE_SOURCE_DIR}/tools/oracles/oracles.cmake)
target_compile_definitions(${test} PRIVATE
  STANDIN_CORE="$<TARGET_FILE:standin_core>"
  GSETTINGS_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/gsettings/bin"
  TAVO_ORACLE_DIR="${TAVO_ORACLE_DIR}")
if(NOT DEFINED CACHE{TAVO_E2E_PRIVATE_NET})
  execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_uid STREQUAL "0")
    set(_probe unshare --net --mount true)
  else()
    set(_probe unshare --map-current-user --net --mount true)
  endif()
  execute_process(COMMAND ${_probe} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_private ON)
  else()
    set(_private OFF)
  endif()
  set(TAVO_E2E_PRIVATE_NET ${_private} CACHE BOOL "e2e tests that run the core take private namespaces")
  message(STATUS "e2e tests in private namespaces: ${_private}")
endif()
if(TAVO_E2E_PRIVATE_NET)
  target_compile_definitions(${test} PRIVATE TAVO_E2E_PRIVATE_NET=1)
else()
  set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK core_ports)
endif()
set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED e2e_runtime)
# Every configuration the core reads is kept for the schema check (tests/schema).
set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT STANDIN_CONFIG_ARCHIVE=${TAVO_E2E_RUNTIME_DIR})

# The supervisor's tests run real children: a helper that obeys instructions from its -f file,
# and an in-process HTTP server (cpp-httplib) that stands in for a controller.
if(NOT TARGET core_helper)
  add_executable(core_helper ${CMAKE_CURRENT_SOURCE_DIR}/unit/core_helper.cpp)
endif()
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
add_dependencies(${test} core_helper)
target_link_libraries(${test} PRIVATE PkgConfig::HTTPLIB Threads::Threads)
target_compile_definitions(${test} PRIVATE CORE_HELPER="$<TARGET_FILE:core_helper>"
                           TAVO_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")

# Commands of one data directory side by side with the stand-in core running.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)
target_link_libraries(${test} PRIVATE tavo_json)

# Geodata on the start road and in reloads, with the stand-in core.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

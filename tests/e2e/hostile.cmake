# Hostile entries in the data and runtime directories against the built binary, the doubles
# and the stand-in core.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

# Ports held by other programs at a start and a reload, against the built binary, the doubles
# and the stand-in core.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

# --allow-lan opens the mixed port to local networks only: peers of the test's own network
# namespace, inside and outside the admitted ranges.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

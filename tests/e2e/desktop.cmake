# The desktop proxy on KDE Plasma across starts, stops and crashes: the built binary with the
# doubles, the stand-in core and the stand-in of the KDE tools.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)
target_compile_definitions(${test} PRIVATE KDE_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/kde/bin")

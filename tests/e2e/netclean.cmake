# What a TUN or transparent core that died leaves in the kernel, removed by down, up, daemon and
# logout: as root in the test's own network namespace, with the stand-in core's kernel set-up.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

# help, hints and completions: the static cases need only the binary; the names from a cached
# profile and the start without a core use the start fixture.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)

# The daemon as the service managers run it: the built systemd units and the OpenWrt init script.
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_fixture.cmake)
target_compile_definitions(${test} PRIVATE
  TAVO_BUILT_CONTRIB="${TAVO_CONTRIB_DIR}"
  TAVO_PROCD_INIT="${CMAKE_SOURCE_DIR}/packaging/openwrt/tavo.init"
  TAVO_PROCD_COMMAND="${CMAKE_SOURCE_DIR}/tests/packaging/procd_command.sh")

# The Go reference programs, built into <build>/oracles by tools/oracles/build.sh. Include this
# file where a target needs them and add a dependency on tavo_oracles.
set(TAVO_ORACLE_DIR ${CMAKE_BINARY_DIR}/oracles)
if(NOT TARGET tavo_oracles)
  set(_oracle_root ${CMAKE_SOURCE_DIR}/tools/oracles)
  add_custom_command(
    OUTPUT ${TAVO_ORACLE_DIR}/yamlcanon ${TAVO_ORACLE_DIR}/yamlroundtrip
    COMMAND ${_oracle_root}/build.sh ${TAVO_ORACLE_DIR} yamlcanon yamlroundtrip
    DEPENDS ${_oracle_root}/build.sh ${_oracle_root}/yamlcanon/main.go ${_oracle_root}/yamlroundtrip/main.go
    COMMENT "Building the Go YAML oracles")
  add_custom_target(tavo_oracles DEPENDS ${TAVO_ORACLE_DIR}/yamlcanon ${TAVO_ORACLE_DIR}/yamlroundtrip)
endif()

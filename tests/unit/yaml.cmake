# The YAML tests: the unit cases (yaml_test.cpp), the block scanner against libyaml
# (yaml_scanner_test.cpp) and the conformance cases against Go's yaml.v3 through the oracles
# built from tools/oracles.
include(${CMAKE_SOURCE_DIR}/tools/oracles/oracles.cmake)
target_sources(${test} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/yaml_oracle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/yaml_scanner_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/yaml_conformance_test.cpp)
target_link_libraries(${test} PRIVATE tavo_text dep_yaml)
target_compile_definitions(${test} PRIVATE TAVO_ORACLE_DIR="${TAVO_ORACLE_DIR}")
add_dependencies(${test} tavo_oracles)

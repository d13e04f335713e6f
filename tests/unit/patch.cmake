# The builder's tests: unit cases (patch_test.cpp) and what the core's reader, Go yaml.v3,
# makes of the runtime configuration (patch_conformance_test.cpp).
include(${CMAKE_SOURCE_DIR}/tools/oracles/oracles.cmake)
target_sources(${test} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/yaml_oracle.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/patch_conformance_test.cpp)
target_link_libraries(${test} PRIVATE tavo_brand tavo_text tavo_yaml)
target_compile_definitions(${test} PRIVATE TAVO_ORACLE_DIR="${TAVO_ORACLE_DIR}")
add_dependencies(${test} tavo_oracles)
# The profile corpus of tests/fixtures/corpus, built and read back through the oracle.
target_sources(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/patch_corpus_test.cpp)
# The groups of the corpus as the stand-in core's configuration loader computes their members.
target_link_libraries(${test} PRIVATE tavo_json)
add_dependencies(${test} standin_core_loader)
target_compile_definitions(${test} PRIVATE
  TAVO_CORE_LOADER="${CMAKE_BINARY_DIR}/tests/doubles/core/mihomo-config"
  TAVO_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared")
# The TUN, transparent, redirect and LAN settings in every combination, read by yaml.v3 and by
# the same loader (the core's own checks).
target_sources(${test} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit/patch_modes_test.cpp)

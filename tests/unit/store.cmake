# The store tests: primitives (store_test.cpp), envelope and key, records, crash safety.
target_sources(${test} PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/store_testing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/store_crypto_cases.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/store_records_cases.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/store_crash_cases.cpp)
target_link_libraries(${test} PRIVATE tavo_json tavo_text dep_crypto)
target_compile_definitions(${test} PRIVATE TAVO_STORE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/store")

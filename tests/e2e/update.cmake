target_link_libraries(${test} PRIVATE tavo_service_double)

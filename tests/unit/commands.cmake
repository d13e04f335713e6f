# The command table lives in the command layer's library.
target_link_libraries(${test} PRIVATE tavo_app)

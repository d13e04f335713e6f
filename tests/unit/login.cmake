# The login command's helpers live in the command layer.
target_link_libraries(${test} PRIVATE tavo_app)

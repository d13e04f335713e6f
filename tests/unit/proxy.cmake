# The gsettings double (tests/doubles/gsettings) is copied there at configure time.
target_compile_definitions(${test} PRIVATE GSETTINGS_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/gsettings/bin")

# The gsettings double (tests/doubles/gsettings) and the stand-in of the KDE tools
# (tests/doubles/kde) are copied there at configure time.
target_compile_definitions(${test} PRIVATE GSETTINGS_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/gsettings/bin"
                                           KDE_DOUBLE_DIR="${CMAKE_BINARY_DIR}/tests/doubles/kde/bin")

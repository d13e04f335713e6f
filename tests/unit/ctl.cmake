# The controller is played by an in-process cpp-httplib server.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
target_link_libraries(${test} PRIVATE PkgConfig::HTTPLIB Threads::Threads)

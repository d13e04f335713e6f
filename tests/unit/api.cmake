# The API client's tests run against the service double over HTTPS, and use the store for
# the zone cache. The double's TLS goes through the shared OpenSSL (cpp-httplib's); the
# static OpenSSL that the store links is kept out of the executable's exported symbols so
# the two copies never meet.
target_link_libraries(${test} PRIVATE tavo_service_double tavo_store tavo_scrub tavo_json)
target_link_options(${test} PRIVATE -Wl,--exclude-libs,libcrypto.a:libssl.a)
# A hostile "errors" object of 300,000 members is one of the cases: its reading must stay
# linear, so the whole program has a time limit.
# Under an emulator (a router build's tests under qemu-user) everything runs about ten times slower.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 900)
else()
  set_tests_properties(${test_name} PROPERTIES TIMEOUT 90)
endif()

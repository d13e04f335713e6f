# The login tests run the binary against the service double over HTTPS and read the sealed
# files it leaves through the store. The double's TLS goes through the shared OpenSSL
# (cpp-httplib's); the static OpenSSL that the store links is kept out of the executable's
# exported symbols so the two copies never meet.
target_link_libraries(${test} PRIVATE tavo_service_double tavo_store tavo_json util)
target_link_options(${test} PRIVATE -Wl,--exclude-libs,libcrypto.a:libssl.a)

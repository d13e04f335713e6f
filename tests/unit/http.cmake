# The transport's tests run against the service double (HTTP and HTTPS on 127.0.0.1).
target_link_libraries(${test} PRIVATE tavo_service_double tavo_url tavo_text)

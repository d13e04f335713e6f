# The start tests get as far as the controller-port check, which looks at the brand's fixed
# port: never beside a test that runs a core on it.
set_tests_properties(${test_name} PROPERTIES RESOURCE_LOCK core_ports)

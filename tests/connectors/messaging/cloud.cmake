# The Pub/Sub and Kinesis tests serve their loopback stand-ins with cpp-httplib (found by
# tests/CMakeLists.txt).
target_link_libraries(connectors_messaging_tests PRIVATE PkgConfig::HTTPLIB)

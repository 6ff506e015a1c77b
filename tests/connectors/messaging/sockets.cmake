# The WebSocket tests run a Beast server of their own, with TLS for wss. Beast's headers cost
# seconds per file, so that one test file compiles on its own.
find_package(OpenSSL REQUIRED)
target_link_libraries(connectors_messaging_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/sockets_websocket_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The end-to-end WebSocket run serves with plain Beast (no TLS): it too compiles on its own.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/e2e/sockets_websocket_run_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

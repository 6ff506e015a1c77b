# The WebSocket client: Boost.Beast (header-only) over Asio, with OpenSSL for wss. A bridge keeps
# libssl out of the programs' start and Beast's heavy headers in one source.
sorbel_add_bridge(websocket
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/websocket/websocket_bridge/websocket_bridge.cpp
  LIBRARIES OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# NATS stages (snk.nats, src.nats) run on libnats, loaded by the first NATS stage of a process.
pkg_check_modules(LIBNATS REQUIRED IMPORTED_TARGET libnats)
sorbel_add_bridge(nats SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/nats_bridge/nats_bridge.cpp
  LIBRARIES PkgConfig::LIBNATS)

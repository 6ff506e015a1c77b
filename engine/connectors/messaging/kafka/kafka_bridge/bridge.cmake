# The Kafka client (librdkafka) behind the "kafka" bridge: only a Kafka stage loads it.
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
sorbel_add_bridge(kafka
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/kafka/kafka_bridge/kafka_bridge.cpp
  LIBRARIES PkgConfig::RDKAFKA)

# RabbitMQ stages (snk.rabbit, src.rabbit) run on librabbitmq, loaded by the first RabbitMQ
# stage of a process; OpenSSL hands the engine's trust roots to its TLS context.
pkg_check_modules(LIBRABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
sorbel_add_bridge(rabbitmq
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/messaging/rabbitmq_bridge/rabbitmq_bridge.cpp
  LIBRARIES PkgConfig::LIBRABBITMQ OpenSSL::SSL OpenSSL::Crypto)

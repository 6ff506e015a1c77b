# The NATS and RabbitMQ stage tests inspect their brokers with librabbitmq directly; NATS is
# reached through the engine's own bridge.
pkg_check_modules(BROKERS_TEST_RABBITMQ REQUIRED IMPORTED_TARGET librabbitmq)
target_link_libraries(connectors_messaging_tests PRIVATE PkgConfig::BROKERS_TEST_RABBITMQ)

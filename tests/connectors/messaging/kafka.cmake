# The Kafka tests run against librdkafka's mock cluster and write Avro datums with the Avro C
# library, independently of the engine's own decoder.
pkg_check_modules(KAFKA_TEST_RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
pkg_check_modules(KAFKA_TEST_AVRO REQUIRED IMPORTED_TARGET avro-c)
target_link_libraries(connectors_messaging_tests PRIVATE PkgConfig::KAFKA_TEST_RDKAFKA PkgConfig::KAFKA_TEST_AVRO)

# The MongoDB stage tests run the loopback fake server of tests/support/mongo_fake.h, which builds
# and reads its BSON with libbson.
if(NOT TARGET PkgConfig::TEST_LIBBSON)
  pkg_check_modules(TEST_LIBBSON REQUIRED IMPORTED_TARGET libbson-1.0)
endif()
target_link_libraries(connectors_services_tests PRIVATE PkgConfig::TEST_LIBBSON)

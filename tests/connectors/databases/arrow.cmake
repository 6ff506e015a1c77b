# The ADBC and Arrow writer tests: a tiny ADBC driver of their own (arrow_test_driver/), loaded by
# the Arrow writer helper, to reach the failures no real driver shows on demand (a failing
# statement, a stream without a schema, a crash).
add_library(sorbel_adbc_test_driver MODULE
  ${CMAKE_CURRENT_LIST_DIR}/arrow_test_driver/adbc_test_driver.cpp)
set_target_properties(sorbel_adbc_test_driver PROPERTIES PREFIX "lib" OUTPUT_NAME "adbc_test_driver"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/adbc UNITY_BUILD OFF CXX_VISIBILITY_PRESET hidden)
target_include_directories(sorbel_adbc_test_driver PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(connectors_databases_tests sorbel_adbc_test_driver sorbel-arrow-writer)
target_compile_definitions(connectors_databases_tests PRIVATE
  SORBEL_ADBC_TEST_DRIVER="$<TARGET_FILE:sorbel_adbc_test_driver>")

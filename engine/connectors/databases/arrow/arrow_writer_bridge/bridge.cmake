# The Arrow writer helper (engine/connectors/databases/arrow/writer.h): a program of its own, so
# that an ADBC driver, the Oracle client or DuckDB (each loaded at run time: libduckdb.so by its
# ADBC entry, libclntsh.so through our OCI declarations) crashing ends it and never the runner.
# It links no client library; it sits beside the bridges, where the engine finds it.
add_executable(sorbel-arrow-writer
  ${CMAKE_CURRENT_LIST_DIR}/arrow_writer_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adbc_driver_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parquet_writer_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../adbc/driver_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../clickhouse_type_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../oracle/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../oracle/oci.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../oracle/logon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../oracle/arrow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../oracle/export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../../../error.cpp)
set_target_properties(sorbel-arrow-writer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/sorbel
  UNITY_BUILD OFF)
target_include_directories(sorbel-arrow-writer PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(sorbel-arrow-writer PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(sorbel_bridges sorbel-arrow-writer)

# The GizmoSQL (Flight SQL) tests: no GizmoSQL server is packaged, so they talk to a fake Flight
# server of their own (flight_fake/), built on grpc++ and the generated Flight messages the bridge
# uses, with a small Arrow IPC writer over the flatbuffer code the engine's IPC reader is generated
# from. The fake stays out of the unity batches: grpc++'s headers are heavy and their names many.
target_sources(connectors_databases_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flight_fake/flight_fake.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/flight_fake/flight_fake.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/generated/arrow_ipc
             OBJECT_DEPENDS ${CMAKE_BINARY_DIR}/generated/arrow_ipc/arrow_ipc_generated.h)
target_link_libraries(connectors_databases_tests PRIVATE sorbel_flight_proto)
add_dependencies(connectors_databases_tests sorbel_arrow_ipc_header sorbel_flight_bridge sorbel-arrow-writer)
target_compile_definitions(connectors_databases_tests PRIVATE
  SORBEL_FLIGHT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/flight_fixtures")

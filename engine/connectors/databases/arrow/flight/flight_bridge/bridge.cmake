# The Flight SQL client of the GizmoSQL stages (engine/connectors/databases/arrow/flight/sql_client.h).
# gRPC (grpc++ over protobuf-lite) sits behind the "flight" bridge, so that only a GizmoSQL stage
# loads it; the messages come from our own flight.proto, generated here by protoc with the gRPC
# plugin. The Arrow IPC reader in the engine (arrow/ipc_reader.cpp) reads the flatbuffer headers
# through code flatc generates from our arrow_ipc.fbs; flatbuffers' reading side is header-only,
# so the engine links nothing for it.
# grpc++ is asked pkg-config's two questions the link needs, once per build folder:
# pkg_check_modules asks a dozen, and each answer for grpc++ walks some eighty abseil modules
# (about 18 s of every clean configure, more than all the rest of it).
if(NOT DEFINED SORBEL_GRPCPP_CFLAGS OR NOT DEFINED SORBEL_GRPCPP_LIBS)
  foreach(question cflags libs)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --${question} grpc++
      OUTPUT_VARIABLE answer ERROR_VARIABLE why RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config finds no grpc++ (${why}): run scripts/setup.sh")
    endif()
    string(TOUPPER ${question} key)
    set(SORBEL_GRPCPP_${key} "${answer}" CACHE INTERNAL "pkg-config --${question} grpc++")
  endforeach()
endif()
separate_arguments(grpcpp_cflags UNIX_COMMAND "${SORBEL_GRPCPP_CFLAGS}")
separate_arguments(grpcpp_libs UNIX_COMMAND "${SORBEL_GRPCPP_LIBS}")
add_library(sorbel_grpcpp INTERFACE IMPORTED)
target_compile_options(sorbel_grpcpp INTERFACE ${grpcpp_cflags})
target_link_libraries(sorbel_grpcpp INTERFACE ${grpcpp_libs})
pkg_check_modules(FLIGHT_PROTOBUF_LITE REQUIRED IMPORTED_TARGET protobuf-lite)
find_program(SORBEL_PROTOC protoc REQUIRED)
find_program(SORBEL_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(SORBEL_FLATC flatc REQUIRED)

set(SORBEL_FLIGHT_GENERATED ${CMAKE_BINARY_DIR}/generated/flight)
add_custom_command(
  OUTPUT ${SORBEL_FLIGHT_GENERATED}/flight.pb.cc ${SORBEL_FLIGHT_GENERATED}/flight.pb.h
         ${SORBEL_FLIGHT_GENERATED}/flight.grpc.pb.cc ${SORBEL_FLIGHT_GENERATED}/flight.grpc.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SORBEL_FLIGHT_GENERATED}
  COMMAND ${SORBEL_PROTOC} -I${CMAKE_CURRENT_LIST_DIR} --cpp_out=${SORBEL_FLIGHT_GENERATED}
          --grpc_out=${SORBEL_FLIGHT_GENERATED} --plugin=protoc-gen-grpc=${SORBEL_GRPC_CPP_PLUGIN}
          ${CMAKE_CURRENT_LIST_DIR}/flight.proto
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/flight.proto
  COMMENT "Generating the Flight messages and service stub"
  VERBATIM)
# Compiled once, for the bridge and for the tests' fake Flight server alike; position-independent
# for the bridge module, and hidden there, so that no copy of these symbols is seen by another.
add_library(sorbel_flight_proto STATIC ${SORBEL_FLIGHT_GENERATED}/flight.pb.cc ${SORBEL_FLIGHT_GENERATED}/flight.grpc.pb.cc)
set_target_properties(sorbel_flight_proto PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(sorbel_flight_proto SYSTEM PUBLIC ${SORBEL_FLIGHT_GENERATED})
target_compile_options(sorbel_flight_proto PRIVATE -w)
target_link_libraries(sorbel_flight_proto PUBLIC sorbel_grpcpp PkgConfig::FLIGHT_PROTOBUF_LITE)

sorbel_add_bridge(flight
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flight_bridge.cpp
  LIBRARIES sorbel_flight_proto)

# The IPC reader's flatbuffer code: one generated header, included by arrow/ipc_reader.cpp alone.
set(SORBEL_ARROW_IPC_GENERATED ${CMAKE_BINARY_DIR}/generated/arrow_ipc)
add_custom_command(
  OUTPUT ${SORBEL_ARROW_IPC_GENERATED}/arrow_ipc_generated.h
  COMMAND ${SORBEL_FLATC} --cpp -o ${SORBEL_ARROW_IPC_GENERATED} ${CMAKE_CURRENT_LIST_DIR}/../../arrow_ipc.fbs
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../../arrow_ipc.fbs
  COMMENT "Generating the Arrow IPC flatbuffer reader"
  VERBATIM)
add_custom_target(sorbel_arrow_ipc_header DEPENDS ${SORBEL_ARROW_IPC_GENERATED}/arrow_ipc_generated.h)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../../ipc_reader.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON INCLUDE_DIRECTORIES ${SORBEL_ARROW_IPC_GENERATED}
             OBJECT_DEPENDS ${SORBEL_ARROW_IPC_GENERATED}/arrow_ipc_generated.h)
add_dependencies(sorbel_connectors_databases sorbel_arrow_ipc_header)

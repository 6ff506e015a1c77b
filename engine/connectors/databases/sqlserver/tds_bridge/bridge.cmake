# The TDS client (FreeTDS db-lib) behind the "tds" bridge: only a SQL Server or Synapse stage
# loads it. Debian's freetds-dev ships no pkg-config file.
find_path(SYBDB_INCLUDE_DIR sybdb.h REQUIRED)
find_library(SYBDB_LIBRARY sybdb REQUIRED)
sorbel_add_bridge(tds
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tds_bridge.cpp
  LIBRARIES ${SYBDB_LIBRARY})
target_include_directories(sorbel_tds_bridge PRIVATE ${SYBDB_INCLUDE_DIR})

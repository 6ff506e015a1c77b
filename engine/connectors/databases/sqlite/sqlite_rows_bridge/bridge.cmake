# libsqlite3 behind the "sqlite_rows" bridge: only a SQLite stage of the database layer loads it,
# so the programs map no SQLite library at start. It steps rows one at a time, where the
# console's credential-store bridge (console/identity/sqlite_bridge) gathers whole results.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
sorbel_add_bridge(sqlite_rows
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_rows_bridge.cpp
  LIBRARIES PkgConfig::SQLITE3)

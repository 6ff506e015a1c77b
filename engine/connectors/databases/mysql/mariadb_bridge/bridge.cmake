# The MySQL and MariaDB stages of the database layer run on the MariaDB client library behind a
# bridge: libmariadb maps TLS and compression libraries at every start of a program that links it.
pkg_check_modules(LIBMARIADB_BRIDGE REQUIRED IMPORTED_TARGET libmariadb)
sorbel_add_bridge(mariadb SOURCES ${CMAKE_CURRENT_LIST_DIR}/mariadb_bridge.cpp LIBRARIES PkgConfig::LIBMARIADB_BRIDGE)

# The Redis stages (snk.redis, src.redis) run on hiredis, loaded by the first Redis stage of a
# process.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
sorbel_add_bridge(redis SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/connectors/services/redis/redis_bridge/redis_bridge.cpp
  LIBRARIES PkgConfig::HIREDIS)

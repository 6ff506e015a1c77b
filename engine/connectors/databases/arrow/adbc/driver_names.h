#pragma once
// How an ADBC driver setting names its library and init function. Standard C++ only: the Arrow
// writer helper, which loads the driver, compiles this file without the engine.

#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// True when the setting names a file: it holds "/" or a backslash, or ends with ".dll", ".so" or
// ".dylib" (exact case). Otherwise it is a bare name, looked up by the system's library search.
bool adbc_driver_is_path(std::string_view driver);

// The library file of a bare name on this system: "lib{name}.so".
std::string adbc_library_file_name(std::string_view bare_name);

// The init symbol tried first when no entry point is set: the file name (after the last "/" or
// backslash, before the first ".") for a path, the name itself for a bare name; a leading "lib"
// (how this system names every library file) dropped; split at "_" and "-", each piece with its
// first letter upper-cased, joined, "Adbc" in front unless already there, and "Init" behind:
// adbc_driver_sqlite and libadbc_driver_sqlite.so give AdbcDriverSqliteInit, my-driver.so
// AdbcMyDriverInit.
std::string adbc_init_symbol(std::string_view driver);

// The init symbol tried when the derived one is missing.
inline constexpr std::string_view kAdbcFallbackInitSymbol = "AdbcDriverInit";

// Whether a driver is taken for ClickHouse's, whose result types need the query rewritten: the
// entry point is exactly "AdbcClickhouseInit", or the driver text, lower-cased, holds "clickhouse".
bool is_clickhouse_adbc_driver(std::string_view driver, const std::optional<std::string>& entrypoint);

}  // namespace sorbel

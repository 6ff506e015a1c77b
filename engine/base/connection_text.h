#pragma once
// The forms a connection's address takes as text: a URL ("postgresql://h/db",
// "jdbc:sqlserver://h;databaseName=d"), an ODBC or ADO.NET "key=value;..." string, a libpq
// "key=value ..." keyword string, and the scheme words DuckDB's ATTACH and DuckLake catalogs
// write before a connection string of their own ("postgres:dbname=d", "ducklake:postgres:...",
// "md:db?motherduck_token=..."). Read by the secrecy rule (engine/base/secrecy.h), which takes
// credentials out of such texts, and by asset naming, which finds the place they name. Pure
// functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// "scheme://...", where the scheme starts with a letter and may be compound ("jdbc:sqlserver").
bool is_url_form(std::string_view text);

// Starts with "key=": the key holds ASCII letters, digits, spaces ("User Id"), "_", "." and "-",
// and at least one letter. An ODBC or ADO.NET string when it holds ";", else a libpq string.
bool is_keyword_form(std::string_view text);

// The pieces of a "key=value;..." string, split at ";" outside quoted values: an ODBC value in
// braces ("}}" is a brace inside it) and an ADO.NET value in double or single quotes (a doubled
// quote is a quote inside it) may hold ";". Views into `text`; empty pieces kept.
std::vector<std::string_view> odbc_pieces(std::string_view text);

// True for a scheme word that opens a connection string of its own when ":" follows it:
// postgres, postgresql, mysql, sqlite, ducklake, duckdb, md and motherduck, in any case.
bool is_connection_scheme(std::string_view word);

// The end of the chain of connection scheme prefixes ("ducklake:postgres:") that starts at
// `at` of `text`; `at` itself when none starts there. A word followed by "://" is a URL's
// scheme, not such a prefix.
std::size_t connection_prefix_end(std::string_view text, std::size_t at = 0);

// The "key=value" pairs of a keyword string as libpq's conninfo_parse reads them (and the MySQL
// layer its connect text): blanks around "=", a value bare (up to a blank) or in single quotes,
// a backslash taking the next character as it is in either; keys lower-cased, in order. `readable`
// is false for a text the client refuses (a key without "=", an empty key, an unclosed quote),
// whose pairs are then those before the fault.
struct ConninfoPairs {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool readable = true;
};
ConninfoPairs conninfo_pairs(std::string_view text);

}  // namespace sorbel

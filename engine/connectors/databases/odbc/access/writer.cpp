/*
 * Holds what the Access stages need around the ODBC bridge: connection strings, quoted names,
 * column types, new database files and typed insert parameters. The sink picks a column type with
 * access_column_type and later has access_write_rows turn each row of texts into parameters, so
 * the two must agree on how a DuckDB type is handled. The parsers reject text that is not wholly a
 * value rather than reading a part of it. The one piece of shared state is the replaceable
 * connection-string function, guarded by a mutex.
 */
#include "engine/connectors/databases/odbc/access/writer.h"

#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/connectors/databases/odbc/reader.h"

namespace sorbel {

namespace {

// A function-local static is built on first use, and the language makes that safe across threads,
// so there is no dependence on the start-up order of other globals.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}

AccessConnectionSeam& seam() {
  static AccessConnectionSeam s;
  return s;
}

// Changes ASCII letters only, which is enough for comparing type names with the literals below.
std::string access_upper_trimmed(std::string_view type) {
  std::string t(trim_view(type));
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12a" stops early, an out-of-range value sets ec, and an
  // empty text is refused.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars accepts no leading plus, so one is removed. A digit must follow, or "+-5" would be
  // read as -5.
  if (text.starts_with("+")) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  return parse_whole<std::int32_t>(text);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  return parse_whole<std::uint16_t>(text);
}

std::optional<double> parse_double(std::string_view text) {
  // The plus is left in place before a second sign, so that from_chars fails on "+-1" instead of
  // reading -1.
  if (text.starts_with("+") && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Gives at least one piece, even for an empty text, so callers may read the first without a check.
// Empty pieces are kept: "a,,b" gives three.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// year, month, day, hour, minute, second of a date, time or timestamp text.
bool parse_timestamp(std::string_view text, bool time_only, std::uint16_t (&out)[6]) {
  // A time alone is given the date 1899-12-30, the day Access counts as zero.
  std::string_view date = "1899-12-30", time = text;
  if (!time_only) {
    std::size_t space = text.find(' ');
    date = text.substr(0, space);
    // A date without a time part becomes midnight.
    time = space == std::string_view::npos ? std::string_view("00:00:00") : text.substr(space + 1);
  }
  // Fractions of a second are cut off, not rounded: 03:04:05.678 gives 5 seconds.
  time = time.substr(0, time.find('.'));
  auto d = split_on(date, '-');
  auto t = split_on(time, ':');
  if (d.size() < 3 || t.size() < 3) return false;
  std::string_view pieces[6] = {d[0], d[1], d[2], t[0], t[1], t[2]};
  for (int i = 0; i < 6; ++i) {
    // An empty piece or one with extra characters fails here, so a trailing offset or a date that
    // begins with a minus is refused.
    auto v = parse_u16(pieces[i]);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

std::u16string utf16_of(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A byte that begins no complete sequence keeps this replacement character and moves on by one
    // byte, so the loop ends on every input.
    char32_t cp = 0xFFFD;
    int n = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 6 && i + 1 < s.size()) { cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f); n = 2; }
    else if ((c >> 4) == 14 && i + 2 < s.size()) { cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f); n = 3; }
    else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3f) << 12) | ((s[i + 2] & 0x3f) << 6) | (s[i + 3] & 0x3f);
      n = 4;
    }
    i += n;
    // Characters past FFFF need a surrogate pair. For 1F600, subtracting 10000 leaves F600; its
    // upper bits 3D give D83D and its lower ten bits 200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

// Braces are added only where the value would otherwise be split or trimmed, and a closing brace
// inside is doubled so it does not end the value. The value a;b}c becomes {a;b}}c}.
std::string escape_odbc_value(std::string_view value) {
  bool brace = value.find_first_of(";{}") != std::string_view::npos || value.starts_with(' ') ||
               value.ends_with(' ');
  if (!brace) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string access_connection_string(std::string_view path, const std::optional<std::string>& password,
                                     bool extended_sql, const AccessDriverChoice& choice) {
  std::string out;
  if (choice.dsn) {
    // Upper case: the MDB Tools driver matches its keywords case-sensitively, which ODBC's own
    // rule (and Microsoft's driver) does not need.
    out = fmt::format("DSN={};", escape_odbc_value(*choice.dsn));
    // With an empty path the entry is left out, so that the file set in the data source itself
    // applies.
    if (!path.empty()) out += fmt::format("DBQ={};", escape_odbc_value(path));
  } else if (choice.driver) {
    std::string driver;
    // The name is always put in braces below, so only its closing braces need doubling.
    for (char c : *choice.driver) {
      driver.push_back(c);
      if (c == '}') driver.push_back('}');
    }
    out = fmt::format("Driver={{{}}};DBQ={};", driver, escape_odbc_value(path));
  } else {
    out = fmt::format("Driver={{{}}};Dbq={};", kAccessDriverName, escape_odbc_value(path));
  }
  if (password) out += fmt::format("PWD={};", escape_odbc_value(*password));
  if (extended_sql) out += "ExtendedAnsiSQL=1;";
  return out;
}

void set_access_connection_seam(AccessConnectionSeam s) {
  std::lock_guard lock(seam_mutex());
  seam() = std::move(s);
}

std::string access_stage_connection_string(std::string_view path, const std::optional<std::string>& password,
                                           bool extended_sql, const AccessDriverChoice& choice) {
  if (!choice.dsn && !choice.driver) {
    // The lock is held during the call as well, so the function must not call
    // set_access_connection_seam: the mutex is not recursive. It is asked only when the node chose
    // neither a data source nor a driver.
    std::lock_guard lock(seam_mutex());
    if (seam()) return seam()(path, password, extended_sql);
  }
  return access_connection_string(path, password, extended_sql, choice);
}

// Access names are quoted with brackets, which leave no room for a bracket inside the name, so
// such a name is refused rather than changed.
Result<std::string> access_quote_name(std::string_view name) {
  if (trim_view(name).empty() || name.find_first_of("[]") != std::string_view::npos)
    return std::unexpected(EngineError::config(fmt::format(
        "access: {} cannot be an Access name: it is empty or holds a bracket", debug_quoted(name))));
  return fmt::format("[{}]", name);
}

std::string access_column_type(std::string_view duckdb_type, std::size_t longest) {
  const std::string t = access_upper_trimmed(duckdb_type);
  if (t.starts_with("DECIMAL(") && t.ends_with(")")) {
    // 8 is the length of "DECIMAL(" and 9 adds the closing parenthesis: DECIMAL(10,2) has 13
    // characters, leaving the four of "10,2".
    auto parts = split_on(std::string_view(t).substr(8, t.size() - 9), ',');
    std::uint64_t precision = parse_whole<std::uint64_t>(trim_view(parts[0])).value_or(0);
    if (precision == 0) precision = 1;
    // Access decimals hold at most 28 digits, so DECIMAL(38,10) becomes DECIMAL(28,10). The scale
    // is limited after the precision because it may not exceed it.
    if (precision > 28) precision = 28;
    std::uint64_t scale = parts.size() > 1 ? parse_whole<std::uint64_t>(trim_view(parts[1])).value_or(0) : 0;
    if (scale > precision) scale = precision;
    return fmt::format("DECIMAL({},{})", precision, scale);
  }
  if (t == "BOOLEAN") return "YESNO";
  // Each integer goes to a type that holds its range: UTINYINT ends at 255 and fits 16 signed
  // bits, while USMALLINT reaches 65535 and needs 32. UINTEGER and wider go to a decimal.
  if (t == "TINYINT" || t == "SMALLINT" || t == "UTINYINT") return "SMALLINT";
  if (t == "USMALLINT" || t == "INTEGER") return "INTEGER";
  if (t == "UINTEGER" || t == "BIGINT" || t == "UBIGINT" || t == "HUGEINT" || t == "UHUGEINT") return "DECIMAL(28,0)";
  if (t == "FLOAT" || t == "REAL") return "REAL";
  if (t == "DOUBLE") return "DOUBLE";
  if (t == "DATE" || t == "TIME" || t.starts_with("TIMESTAMP")) return "DATETIME";
  // Every type not named above is stored as text, and 255 characters is the most a short text
  // column takes.
  return longest > 255 ? "LONGTEXT" : "TEXT(255)";
}

Result<void> create_access_database(std::string_view path) {
  TRY_ASSIGN(const OdbcBridge* bridge, odbc_bridge());
  const std::filesystem::path target{std::string(path)};
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has no parent, and create_directories would report an error for an empty
  // path.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(
          EngineError::query(fmt::format("access: create {}: {}", parent.string(), ec.message())));
  }
  std::string lower(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The ending picks the file format: .mdb in any letter case gets the older one, every other name
  // the newer.
  const char* keyword = lower.ends_with(".mdb") ? "CREATE_DBV4" : "CREATE_DBV12";
  std::string reason;
  int outcome = bridge->config_data_source(std::string(kAccessDriverName),
                                           fmt::format("{}=\"{}\" General", keyword, path), &reason);
  // 0 is success and 1 means the installer could not be used; any other outcome is a refusal,
  // whose reason may be empty.
  if (outcome == 0) return {};
  if (outcome == 1)
    return std::unexpected(EngineError::query(
        fmt::format("access: could not create {}: the ODBC installer ({}) is not available", path, reason)));
  return std::unexpected(EngineError::query(fmt::format("access: could not create {}: {}", path,
                                                        reason.empty() ? "the driver gave no reason" : reason)));
}

// Returns one parameter per column in the order of "columns", which must be the order of the
// question marks in the insert. The first value that does not parse fails the whole row.
Result<std::vector<OdbcParam>> access_write_rows(const Json& row,
                                                 const std::vector<std::pair<std::string, std::string>>& columns) {
  std::vector<OdbcParam> params;
  params.reserve(columns.size());
  for (const auto& [name, declared] : columns) {
    std::optional<std::string> value;
    if (row.is_object())
      if (auto it = row.find(name); it != row.end() && it->is_string()) value = it->get<std::string>();
    const std::string type = access_upper_trimmed(declared);
    // Decided by the declared type alone, so a BLOB column is refused even where its value is
    // null.
    if (type.starts_with("BLOB"))
      return std::unexpected(EngineError::config(
          fmt::format("access: column {} is a BLOB, which this sink does not write; drop or cast it", name)));
    // Reads the value, so it may be called only where one is present.
    auto not_a = [&]() {
      return std::unexpected(EngineError::query(
          fmt::format("access: column {}: {} is not a {}", name, debug_quoted(*value), declared)));
    };
    OdbcParam p;
    // An absent or null value sets this flag, and the branches below still give the parameter its
    // column's kind.
    p.null = !value.has_value();
    if (type == "BOOLEAN") {
      p.kind = OdbcParamKind::Bit;
      // "true" in any letter case is 1; every other text is 0.
      if (value) p.integer = iequals_ascii(*value, "true") ? 1 : 0;
    } else if (type == "TINYINT" || type == "SMALLINT" || type == "UTINYINT" || type == "USMALLINT" ||
               type == "INTEGER") {
      p.kind = OdbcParamKind::Integer;
      if (value) {
        auto v = parse_i32(*value);
        if (!v) return not_a();
        p.integer = *v;
      }
    } else if (type == "FLOAT" || type == "REAL" || type == "DOUBLE") {
      p.kind = OdbcParamKind::Double;
      if (value) {
        auto v = parse_double(*value);
        if (!v) return not_a();
        p.real = *v;
      }
    } else if (type == "DATE" || type == "TIME" || type.starts_with("TIMESTAMP")) {
      p.kind = OdbcParamKind::Timestamp;
      if (value && !parse_timestamp(*value, type == "TIME", p.timestamp)) return not_a();
    } else {
      // Decimals and integers wider than 32 bits arrive here too, so their digits are sent as
      // written and never pass through a double.
      p.kind = OdbcParamKind::Text;
      if (value) p.text = utf16_of(*value);
    }
    params.push_back(std::move(p));
  }
  return params;
}

}  // namespace sorbel

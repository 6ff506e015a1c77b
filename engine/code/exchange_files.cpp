/*
 * Gives steps that swap rows with another process their file names, their SQL fragments and their
 * choice between Parquet and Arrow. choose_interchange yields a format word, interchange_format
 * turns that word into the fixed table entry, and the remaining functions build paths and read
 * expressions or count what landed.
 */
#include "engine/code/exchange_files.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/readers/extension_sql.h"

namespace sorbel {

namespace {

// An empty prefix, as the Parquet statements need no LOAD; the Arrow entry carries one because its
// reader and writer come from an extension.
constexpr InterchangeFormat kParquet{"parquet", "parquet", "FORMAT PARQUET", "", "read_parquet"};
constexpr InterchangeFormat kArrow{"arrow", "arrows", "FORMAT ARROWS", "LOAD arrow; ", "read_arrow"};

}  // namespace

const InterchangeFormat& interchange_format(std::string_view word) {
  return word == "arrow" ? kArrow : kParquet;
}

std::string choose_interchange(std::span<const std::string> declared, bool arrow_usable) {
  // The first usable entry decides: {"csv", " Arrow ", "parquet"} gives "arrow", or "parquet" when
  // Arrow is not usable. An empty list gives "parquet".
  for (const std::string& entry : declared) {
    const std::string word = ascii_lower(trim_view(entry));
    if (word == "arrow" && arrow_usable) return "arrow";
    if (word == "parquet") return "parquet";
  }
  return "parquet";
}

bool arrow_interchange_usable(const EngineContext& ctx) {
  // The first call settles the answer for the whole process, a failed probe included; later
  // callers wait for it or reuse it, whatever context they pass.
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [&] {
    usable = run_duckdb_cli(ctx, std::nullopt, extension_load_sql("arrow", true) + "SELECT 1;", false)
                 .has_value();
  });
  return usable;
}

std::string interchange_read_expr(std::string_view format, std::string_view path_literal) {
  return fmt::format("{}('{}')", interchange_format(format).reader, path_literal);
}

std::array<std::filesystem::path, 3> exchange_file_paths(const std::filesystem::path& base,
                                                         std::string_view relation) {
  std::string tag;
  for (std::size_t i = 0; i < relation.size();) {
    const Utf8Char c = utf8_decode(relation, i);
    const bool plain = (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z') ||
                       (c.cp >= '0' && c.cp <= '9') || c.cp == '-';
    // One character gives one output byte: "sales.é-1" becomes "sales__-1". The cast loses
    // nothing, as only ASCII gets that far.
    tag.push_back(plain ? static_cast<char>(c.cp) : '_');
    i += c.len == 0 ? 1 : c.len;
  }
  const std::string name = utf8_lossy(base.filename().string());
  auto beside = [&](const std::string& file) {
    std::filesystem::path p = base;
    p.replace_filename(file);
    return p;
  };
  // For base "/r/run.db" and relation "a.b" the first path is "/r/run.db.py-in-a_b.json".
  return {beside(fmt::format("{}.py-in-{}.json", name, tag)),
          beside(fmt::format("{}.py-out-{}.json", name, tag)),
          beside(fmt::format("{}.py-{}.py", name, tag))};
}

std::string sql_path_literal(const std::filesystem::path& path) {
  std::string out;
  for (char c : utf8_lossy(path.string())) {
    if (c == '\\') out.push_back('/');
    else if (c == '\'') out += "''";
    else out.push_back(c);
  }
  return out;
}

std::uint64_t count_table_rows(const EngineContext& ctx, const std::string& database,
                               std::string_view relation) {
  auto rows = duckdb_query_json_rows(ctx, database,
                                     fmt::format("SELECT COUNT(*) AS n FROM {};", quote_ident(relation)));
  // A failed query, an empty answer and a missing or negative count all become 0, so a 0 does not
  // prove that the table is empty.
  if (!rows || rows->empty()) return 0;
  const Json& first = rows->front().get();
  auto it = first.find("n");
  if (it == first.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace sorbel

/*
 * Builds the DuckDB SELECT text that reads delimited and fixed-width files, from a node's
 * properties and its declared columns. Properties that cannot be honoured come back as an error
 * text instead of SQL. Tab-separated input takes the CSV path with the delimiter overridden. Where
 * DuckDB's own conversion is not wanted, a column is read as text and converted in a REPLACE list
 * around the reader. Fixed-width files are read as whole lines and cut up with substr.
 */
#include "engine/base/reach/stage_reach.h"
#include "engine/base/reach/stage_scan.h"
#include "engine/builders/delimited_read.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/builders/builder_helpers.h"
#include "engine/base/utf8.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/csv_shape.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

using builders::trim_unicode;

// Works on a copy, so the caller's properties keep their own delimiter. Assigning by key to a JSON
// array or scalar would throw, hence the object test.
Json with_tab_delimiter(const Json& props) {
  Json copy = props;
  if (copy.is_object()) copy["delimiter"] = "\t";
  return copy;
}

// First character (UTF-8 sequence) of a text, or `fallback` when the text is empty.
std::string first_char(const std::optional<std::string>& text, std::string_view fallback) {
  if (!text || text->empty()) return std::string(fallback);
  // Cuts by decoded length, not by byte, so a multi-byte delimiter such as "§" stays whole; "||"
  // is reduced to "|".
  return text->substr(0, utf8_decode(*text, 0).len);
}

std::string_view strip_all(std::string_view s, std::string_view q) {
  // Every text starts with the empty string, and removing nothing never ends, so without this test
  // an empty quote would loop forever.
  if (q.empty()) return s;
  while (s.starts_with(q)) s.remove_prefix(q.size());
  while (s.ends_with(q)) s.remove_suffix(q.size());
  return s;
}

// The column names of the file's header line, so that declared columns the file does not have
// are left out of the types option (DuckDB refuses a types entry for a missing column).
std::optional<std::set<std::string>> probe_csv_header(const Json& props) {
  auto text = csv_header_line(props);
  if (!text) return std::nullopt;
  std::string_view line(*text);
  // A delimiter set in the properties wins, then the one detected from the header, then a comma.
  std::string delim =
      first_char(json_get_string(props, "delimiter"), csv_header_delimiter(props).value_or(","));
  std::string quote = first_char(json_get_string(props, "quoteChar"), "\"");
  std::set<std::string> names;
  std::string_view fields = line;
  while (true) {
    std::size_t at = fields.find(delim);
    std::string_view field = fields.substr(0, at);
    // Trims outside the quotes, strips them, then trims inside.
    field = trim_unicode(strip_all(trim_unicode(field), quote));
    if (!field.empty()) names.emplace(field);
    if (at == std::string_view::npos) break;
    fields.remove_prefix(at + delim.size());
  }
  // No names counts as no header known, so the caller keeps its declared columns instead of
  // dropping them all.
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace

std::expected<std::string, std::string> build_csv_source_sql(const Json& props,
                                                             const std::vector<Column>& declared) {
  // readOptions go into the reader call as written, so anything that is not a plain option
  // is refused here rather than left out silently.
  if (auto refusal = csv_read_option_error(props)) return std::unexpected(*refusal);
  // The refusals run before the options are gathered or the header is probed, so a refused node
  // never gets as far as SQL.
  if (auto refusal = csv_delimiter_refusal(props)) return std::unexpected(*refusal);
  std::vector<std::string> options = csv_core_options(props);
  if (auto f = json_get_string(props, "dateFormat"); f && !f->empty())
    options.push_back(fmt::format("dateformat='{}'", escape_sql_literal(*f)));
  if (auto f = json_get_string(props, "timestampFormat"); f && !f->empty())
    options.push_back(fmt::format("timestampformat='{}'", escape_sql_literal(*f)));

  std::optional<std::set<std::string>> header;
  // The header matters only for filtering declared columns, so the probe is skipped when there are
  // none.
  if (!declared.empty()) header = probe_csv_header(props);

  std::vector<std::string> entries, replaces;
  for (const auto& c : declared) {
    // Skipping here keeps the column out of both lists: REPLACE, like the types option, fails on a
    // column the file does not have. With no header known, nothing is filtered.
    if (header && !header->contains(c.name)) continue;
    bool dated = c.type == ColumnType::Date || c.type == ColumnType::Timestamp;
    if (c.type == ColumnType::Decimal) {
      // DuckDB's reader rounds a number into the DECIMAL it is given without a word: the text is
      // read and converted only where the type holds it unchanged.
      entries.push_back(fmt::format("'{}': 'VARCHAR'", escape_sql_literal(c.name)));
      replaces.push_back(fmt::format("{} AS {}", decimal_from_text_sql(quote_ident(c.name), c, "", false),
                                     quote_ident(c.name)));
    } else if (dated && c.format && !c.format->empty()) {
      // A column with its own format cannot use the reader's single dateformat for the whole file.
      // It is read as text and parsed afterwards, and text that does not match the format becomes
      // NULL.
      entries.push_back(fmt::format("'{}': 'VARCHAR'", escape_sql_literal(c.name)));
      replaces.push_back(fmt::format("try_strptime({}, '{}')::{} AS {}", quote_ident(c.name),
                                     escape_sql_literal(*c.format),
                                     column_duckdb_type(c), quote_ident(c.name)));
    } else {
      entries.push_back(fmt::format("'{}': '{}'", escape_sql_literal(c.name), column_duckdb_type(c)));
    }
  }
  if (!entries.empty()) {
    if (!prop_bool(props, "hasHeader", true)) {
      // Without a header there are no names to match, so the declared columns define the file by
      // position and detection is turned off. With a header, types only overrides the named
      // columns and DuckDB still detects the others.
      options.push_back(fmt::format("columns = {{{}}}", fmt::join(entries, ", ")));
      options.push_back("auto_detect=false");
    } else {
      options.push_back(fmt::format("types = {{{}}}", fmt::join(entries, ", ")));
    }
  }
  if (!replaces.empty()) {
    return fmt::format("SELECT * REPLACE ({}) FROM read_csv_auto({})", fmt::join(replaces, ", "),
                       fmt::join(options, ", "));
  }
  // Looks for the option by its exact text, so the spelling pushed above and the one here must
  // change together.
  const bool guesses = std::find(options.begin(), options.end(), "auto_detect=false") == options.end();
  return scan_select(ScanReader::Csv, "read_csv_auto", "*", json_get_string(props, "path").value_or(""),
                     fmt::format("{}", fmt::join(options, ", ")), guesses);
}

std::expected<std::string, std::string> build_tsv_source_sql(const Json& props,
                                                             const std::vector<Column>& declared) {
  return build_csv_source_sql(with_tab_delimiter(props), declared);
}

std::expected<std::string, std::string> build_delimited_source_sql(
    const Json& props, const std::vector<Column>& declared, bool tsv) {
  return tsv ? build_tsv_source_sql(props, declared) : build_csv_source_sql(props, declared);
}

std::expected<std::string, std::string> build_typed_csv_read_sql(
    const Json& props, const std::vector<Column>& declared, bool tsv) {
  std::vector<std::string> items, conditions;
  for (const auto& c : columns_with_node_formats(props, declared)) {
    if (auto cast = typed_column_cast(c)) {
      items.push_back(std::move(cast->select));
      conditions.push_back(std::move(cast->condition));
    }
  }
  // With no column needing a checked cast there is nothing to replace or filter, and an empty
  // REPLACE () would not parse, so the ordinary read is used.
  if (items.empty()) return build_delimited_source_sql(props, declared, tsv);
  if (auto refusal = csv_read_option_error(props)) return std::unexpected(*refusal);
  // This path does not pass through build_csv_source_sql, so it repeats both refusals. For TSV the
  // check must see the tab, not whatever delimiter the properties hold.
  if (auto refusal = csv_delimiter_refusal(tsv ? with_tab_delimiter(props) : props)) return std::unexpected(*refusal);
  // A row passes only when none of the columns' conditions holds, since one true condition makes
  // the OR true and the NOT false.
  return fmt::format("SELECT * REPLACE ({}) FROM read_csv_auto({}) WHERE NOT ({})",
                     fmt::join(items, ", "), fmt::join(csv_read_options(props, declared, tsv), ", "),
                     fmt::join(conditions, " OR "));
}

std::expected<std::string, std::string> build_fixed_width_sql(const Json& props,
                                                              const std::vector<Column>& declared) {
  auto path = json_get_string(props, "path");
  if (!path || path->empty()) return std::unexpected(std::string("Fixed-width source: path required"));

  struct Spec {
    std::string name;
    std::int64_t start;
    std::int64_t width;
  };
  std::optional<std::vector<Spec>> specs;
  // The array itself or the text holding it, as the form stores it.
  auto positions = prop_record_list_forms(props, "columns");
  if (!positions) return std::unexpected(fmt::format("Fixed-width source: {}", positions.error()));
  // A columns array takes precedence over columnWidths even when it is empty; that case ends at
  // the "at least one column" error further down.
  if (*positions) {
    specs.emplace();
    for (const Json& item : **positions) {
      auto name = json_get_string(item, "name").value_or("col");
      auto start = value_as_i64(find_prop(item, "start")).value_or(1);
      auto width = value_as_i64(find_prop(item, "width")).value_or(1);
      specs->push_back({std::move(name), start, width});
    }
  } else if (auto widths = json_get_string(props, "columnWidths");
             widths && !trim_unicode(*widths).empty()) {
    std::vector<Spec> accepted;
    // Starts count from 1, as substr does, and each accepted width moves the next one along:
    // 10,20,8 gives starts 1, 11 and 31.
    std::int64_t start = 1;
    std::size_t index = 0, from = 0;
    while (from <= widths->size()) {
      std::size_t comma = widths->find(',', from);
      if (comma == std::string::npos) comma = widths->size();
      std::string_view piece = trim_unicode(std::string_view(*widths).substr(from, comma - from));
      std::uint64_t w = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), w);
      // The whole piece must be a positive whole number: "10x" stops short of the end, and "-5"
      // fails because the target is unsigned.
      bool ok = !piece.empty() && ec == std::errc() && p == piece.data() + piece.size() && w > 0;
      if (ok) {
        std::string name =
            index < declared.size() ? declared[index].name : fmt::format("col{}", index + 1);
        accepted.push_back({std::move(name), start, static_cast<std::int64_t>(w)});
        start += static_cast<std::int64_t>(w);
      }
      // Advances for rejected pieces too, so names stay tied to the position in the list.
      ++index;
      from = comma + 1;
    }
    // Left unset when no width was accepted, which leads to the error that explains both ways to
    // give the layout.
    if (!accepted.empty()) specs = std::move(accepted);
  }
  if (!specs) {
    return std::unexpected(std::string(
        "Fixed-width source: set columnWidths (e.g. 10,20,8), or a columns array of {name, "
        "start, width} each"));
  }
  if (specs->empty())
    return std::unexpected(std::string("Fixed-width source: at least one column required"));

  bool trim = prop_bool(props, "trim", true);
  std::vector<std::string> items;
  for (const auto& s : *specs) {
    std::string cut = fmt::format("substr(line, {}, {})", s.start, s.width);
    // Only padding on the right is removed; leading spaces stay in the value.
    if (trim) cut = fmt::format("rtrim({})", cut);
    items.push_back(fmt::format("{} AS {}", cut, quote_ident(s.name)));
  }
  // The bell character, chr(7), is a delimiter not expected in text, so each line arrives whole in
  // column0. header = false keeps the first line as data, and all_varchar stops type detection
  // from altering it, such as dropping leading zeros.
  return fmt::format(
      "WITH _lines AS (SELECT column0 AS line FROM read_csv_auto({}, delim = chr(7), header = "
      "false, all_varchar = true)) SELECT {} FROM _lines",
      file_literal(*path, ReachAccess::Read, "path"), fmt::join(items, ", "));
}

}  // namespace sorbel

// Column-set builders: type casts, added columns, renames (with mapping files) and drops.

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/base/reach/stage_reach.h"
#include "engine/builders/builder_helpers.h"
#include "engine/builders/columns/lineage.h"
#include "engine/builders/relational/builders.h"
#include "engine/builders/relational/helpers.h"
#include "engine/context/policy.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/base/sql/text.h"
#include "engine/base/files/workspace_containment.h"

namespace sorbel {

namespace {

using builders::fail;
using builders::missing_main;

namespace fs = std::filesystem;

using builders::join_quoted;
using builders::main_input_relation;
using builders::trim_unicode;


// ---- The shape of a type text ----------------------------------------------------------------

bool is_word_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the ASCII blank counts as space here. A tab or line break inside a type text stops the
// parse short, and is_type_name then refuses the text.
void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// Moves i past one word. On failure i stays where it was, which lets parse_type probe for a
// further word without losing its place.
bool parse_word(std::string_view s, std::size_t& i) {
  if (i >= s.size() || !is_word_start(s[i])) return false;
  while (i < s.size() && is_word_char(s[i])) ++i;
  return true;
}

// type := word (blank word)* [ "(" arg ("," arg)* ")" ] ( "[" digits "]" )*
// arg  := digits | type        (member types of STRUCT, MAP and UNION are "name TYPE")
bool parse_type(std::string_view s, std::size_t& i, int depth) {
  // Member types recurse into this function, so the limit bounds the stack a hostilely deep or
  // mistaken text can use. The outermost type has depth 0, so nine nested levels pass and the
  // tenth is refused.
  if (depth > 8) return false;
  skip_blanks(s, i);
  if (!parse_word(s, i)) return false;
  // Takes multi-word names such as TIMESTAMP WITH TIME ZONE, and also the "name TYPE" members of a
  // STRUCT, which look the same to this loop. The probe runs on j, and i moves only once another
  // word has really been read.
  while (true) {
    std::size_t j = i;
    skip_blanks(s, j);
    if (j == i || !parse_word(s, j)) break;
    i = j;
  }
  skip_blanks(s, i);
  if (i < s.size() && s[i] == '(') {
    ++i;
    // For "DECIMAL(18,4)" the first pass reads 18, the loop condition steps over the comma through
    // ++i, and the second pass reads 4 and stops at the closing parenthesis. Every pass must read
    // an argument, so "DECIMAL()" and "DECIMAL(18,)" both fail in the nested parse_type. Digits
    // carry no sign or fraction, and quoted member names are refused because a quote cannot start
    // a word.
    do {
      skip_blanks(s, i);
      if (i < s.size() && is_digit(s[i])) {
        while (i < s.size() && is_digit(s[i])) ++i;
      } else if (!parse_type(s, i, depth + 1)) {
        return false;
      }
      skip_blanks(s, i);
    } while (i < s.size() && s[i] == ',' && ++i);
    if (i >= s.size() || s[i] != ')') return false;
    ++i;
  }
  // Any number of list suffixes may follow, with or without a length: "INTEGER[]" and
  // "INTEGER[3][]" both pass. Blanks are accepted between the brackets' pairs but not inside one.
  while (true) {
    skip_blanks(s, i);
    if (i >= s.size() || s[i] != '[') break;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i >= s.size() || s[i] != ']') return false;
    ++i;
  }
  // True means only that a type was read up to i. Text may remain after it, and the caller decides
  // whether that is allowed.
  return true;
}

// ---- Mapping files ---------------------------------------------------------------------------

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Each end is stripped on its own and of every quote it has, so an unpaired quote goes too.
  // Doubled quotes in the middle of a name are left as they are.
  return std::string(s);
}

// The lines are views into `text`, so the caller's text must outlive them. A carriage return
// before the newline stays part of its line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound is inclusive so that the text after the last newline is always a line, even when
  // empty: "a\n" gives "a" and "", and an empty text gives one empty line. After the last line
  // start becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A relative mapping path is read from the workspace; either way the file must lie inside it
// (after symbolic links are followed), so a pipeline cannot read arbitrary files of the host
// through a rename node, and must not be one of its protected files: the mapping's names go into
// the SQL that compiling and checking the pipeline show, to anyone who may check one.
std::expected<fs::path, std::string> mapping_file_path(const std::string& written) {
  // current_path is evaluated even when the workspace variable is set, because value_or takes its
  // argument eagerly. The error-code overload keeps a vanished current folder from throwing here.
  std::error_code ec;
  fs::path base = policy_workspace_from_env().value_or(fs::current_path(ec));
  auto inside = resolve_inside_workspace(base, written);
  if (inside) {
    // The protected-file test compares paths, so the workspace is given in canonical form, free of
    // symbolic links. If it cannot be resolved, the base as written is used and the test still
    // runs.
    std::error_code canonical_ec;
    const fs::path workspace = fs::canonical(base, canonical_ec);
    if (auto kind = protected_file_kind(canonical_ec ? base : workspace, *inside))
      return fail(fmt::format("Rename: mapping file '{}' holds {}, which is not read as a mapping", written,
                              protected_file_contents(*kind)));
    return *inside;
  }
  // An escaping path gets its own message; every other fault is reported as not found.
  if (inside.error().fault == ContainmentFault::Escapes)
    return fail(fmt::format("Rename: mapping file '{}' is outside the workspace", written));
  // Nothing is opened at a path that was not proven to lie inside the workspace.
  return fail(fmt::format("Rename: could not read mapping file '{}': not found", written));
}

std::expected<std::string, std::string> read_mapping_file(const std::string& written) {
  auto path = mapping_file_path(written);
  if (!path) return fail(path.error());
  std::error_code ec;
  // On some platforms a folder opens as a stream without error and fails only when read, so it is
  // turned away first with a clear message.
  if (fs::is_directory(*path, ec))
    return fail(fmt::format("Rename: could not read mapping file '{}': {}", written, "is a folder"));
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    return fail(fmt::format("Rename: could not read mapping file '{}': {}", written,
                            std::generic_category().message(errno)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad())
    return fail(fmt::format("Rename: could not read mapping file '{}': {}", written, "read error"));
  // An empty file arrives here as an empty string, not as an error. build_rename_sql rejects it
  // later, when it yields no mapping.
  std::string text = buf.str();
  // Without this, a UTF-8 byte order mark would become part of the first old name in a CSV or YAML
  // mapping, and a CSV header line would no longer be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// Nothing means the text is not JSON. The parser is told not to throw on bad syntax and returns a
// discarded value instead, while the catch covers any other exception.
std::optional<Json> parse_json_text(const std::string& text) {
  try {
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- Types and casts -------------------------------------------------------------------------

std::string cast_target_type(std::string_view word) {
  // Words are matched whole, so "decimal" becomes DECIMAL(18,4) while "decimal(10,2)" matches
  // nothing and falls through to the last line as DECIMAL(10,2). The same fall-through passes
  // arbitrary text, which is why the result needs is_type_name before it goes into SQL.
  std::string w = ascii_lower(word);
  if (w == "string" || w == "varchar" || w == "text") return "VARCHAR";
  if (w == "int32" || w == "int" || w == "integer") return "INTEGER";
  if (w == "int64" || w == "bigint") return "BIGINT";
  if (w == "float32" || w == "real" || w == "float") return "REAL";
  if (w == "float64" || w == "double") return "DOUBLE";
  if (w == "bool" || w == "boolean") return "BOOLEAN";
  if (w == "date") return "DATE";
  if (w == "timestamp") return "TIMESTAMP";
  if (w == "time") return "TIME";
  if (w == "decimal") return "DECIMAL(18,4)";
  if (w == "json") return "JSON";
  if (w == "binary" || w == "blob") return "BLOB";
  if (w == "geometry") return "GEOMETRY";
  return ascii_upper(w);
}

// The parse must also reach the end of the text. For "INTEGER) x" it succeeds after INTEGER but
// stops at the parenthesis, so the result is false. Blanks around the type are allowed; an empty
// text is not a type.
bool is_type_name(std::string_view type) {
  std::size_t i = 0;
  if (!parse_type(type, i, 0)) return false;
  skip_blanks(type, i);
  return i == type.size();
}

BuilderResult cast_added_column(std::string_view cast_function, std::string_view expression,
                                const std::optional<std::string>& type) {
  // With no type the expression keeps whatever type DuckDB gives it, and cast_function plays no
  // part.
  if (!type || trim_unicode(*type).empty()) return std::string(expression);
  std::string t = cast_target_type(trim_unicode(*type));
  // The type is written into the SQL without quotes, so only a text of the right shape may pass.
  // With "TRY_CAST", "(a + 1)" and " int " the result is TRY_CAST((a + 1) AS INTEGER).
  if (!is_type_name(t)) return fail(fmt::format("the type '{}' is not a DuckDB type name", *type));
  return fmt::format("{}({} AS {})", cast_function, expression, t);
}

// A cast function other than CAST selects try_strptime, which gives NULL for a value that does not
// fit the format where strptime raises an error. Both produce a timestamp, so the trailing ::
// conversion is what cuts a date down to its day. The format stands inside single quotes and is
// escaped for that.
std::string strptime_cast_item(std::string_view cast_function, std::string_view column,
                               std::string_view lower_type_word, std::string_view format) {
  return fmt::format("{}({}, '{}')::{} AS {}", cast_function == "CAST" ? "strptime" : "try_strptime",
                     quote_ident(column), escape_sql_literal(format),
                     lower_type_word.starts_with("timestamp") ? "TIMESTAMP" : "DATE",
                     quote_ident(column));
}

// Columns come from the list when it holds entries, otherwise from the node's own name, expression
// and type. Both routes go through add_item, so they share the same checks and the same cast
// function.
BuilderResult build_added_columns_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  // `additions` is the list's other key, read only when `columns` is not there at all. The
  // list is the array or the text holding it (the console's form keeps the text); a blank text
  // is an empty list.
  const char* list_key = find_prop(props, "columns") != nullptr ? "columns" : "additions";
  // Three outcomes are told apart: an error for a malformed list, no list at all, and a list that
  // may be empty. The last two both lead to the single-column form below.
  auto list = prop_record_list_forms(props, list_key);
  if (!list) return fail(fmt::format("Add Column: {}", list.error()));
  // Only the exact word "fail" makes a bad value stop the query. Anything else, including no
  // setting, uses TRY_CAST, which turns such a value into NULL.
  std::string_view cast_fn = json_get_string(props, "onError") == "fail" ? "CAST" : "TRY_CAST";

  std::vector<std::string> items;
  // Returns nothing on success and the error text on failure, the reverse of BuilderResult. The
  // callers therefore treat a returned value as the failure.
  auto add_item = [&](const std::string& name, std::optional<std::string_view> expr,
                      const std::optional<std::string>& type) -> std::optional<std::string> {
    auto operand = expr ? expression_operand("the expression", *expr) : std::string("NULL");
    if (!operand) return fmt::format("Add Column '{}': {}", name, operand.error());
    auto sql = cast_added_column(cast_fn, *operand, type);
    if (!sql) return fmt::format("Add Column '{}': {}", name, sql.error());
    items.push_back(fmt::format("{} AS {}", *sql, quote_ident(name)));
    return std::nullopt;
  };
  // Every entry adds its column or fails the build: one passed over, or added under a made-up
  // name, would leave the sink without the column it was given.
  if (*list) {
    // The index is kept for the error text, so that an entry without a name can still be pointed
    // out to the author.
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const Json& entry = (**list)[i];
      std::optional<std::string> name = prop_non_blank_text(entry, "name");
      if (!name)
        return fail(fmt::format("Add Column: {}", list_entry_error(list_key, i, "names no column (give \"name\" as a text)")));
      // `expr` is the older spelling, read only when `expression` is not there at all.
      std::optional<std::string> expr =
          prop_non_blank_text(entry, find_prop(entry, "expression") != nullptr ? "expression" : "expr");
      if (!expr)
        return fail(fmt::format("Add Column: {}", list_entry_error(list_key, i, fmt::format(
                                    "('{}') has no expression (give \"expression\" as a text)", *name))));
      // The expression is SQL the pipeline author wrote for this column.
      if (auto bad = add_item(*name, std::string_view(*expr), json_get_string(entry, "type")))
        return fail(*bad);
    }
  }
  // A bad entry has already returned, so no items here means the list was absent or empty. Without
  // a usable name either, the node passes its input through unchanged.
  if (items.empty()) {
    auto name = json_get_string(props, "name");
    if (!name || trim_unicode(*name).empty()) return fmt::format("SELECT * FROM {}", quote_ident(*input));
    auto expr = json_get_string(props, "expression");
    // Unlike in the list, `expr` is also tried when `expression` is there but holds no text.
    if (!expr) expr = json_get_string(props, "expr");
    // body is a view into the string held by expr, so expr must stay alive and unchanged until
    // add_item has run.
    std::string_view body = expr ? trim_unicode(*expr) : std::string_view();
    if (body.empty()) {
      return fail(fmt::format(
          "Add Column '{}' has no expression; enter one (e.g. amount * 1.08) or remove the node", *name));
    }
    if (auto bad = add_item(*name, body, json_get_string(props, "type"))) return fail(*bad);
  }
  // New columns follow all input columns, in list order. An entry named tax with expression amount
  // * 2 and type double adds TRY_CAST((amount * 2) AS DOUBLE) AS "tax".
  return fmt::format("SELECT *, {} FROM {}", fmt::join(items, ", "), quote_ident(*input));
}

// Like the added columns, casts come from a list or, when that gives none, from the node's single
// column. Both go through item_of, and the result replaces columns in place.
BuilderResult build_cast_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  // `columns` is the list's other key, read only when `casts` is not there at all; the list is
  // the array or the text holding it (the form's text area keeps the text).
  const char* list_key = find_prop(props, "casts") != nullptr ? "casts" : "columns";
  auto entries = prop_record_list_forms(props, list_key);
  if (!entries) return fail(fmt::format("Cast: {}", entries.error()));
  std::string node_fn = json_get_string(props, "onError") == "fail" ? "CAST" : "TRY_CAST";

  // One conversion; an error when the type word does not name a type.
  auto item_of = [](const std::string& column, std::string_view cast_fn, const std::string& word,
                    const std::string& format) -> BuilderResult {
    // A format matters only for dates and timestamps; for other types it is ignored. This branch
    // needs no is_type_name check, because strptime_cast_item writes only DATE or TIMESTAMP and
    // never the author's word.
    std::string lower = ascii_lower(word);
    if (!format.empty() && (lower == "date" || lower.starts_with("timestamp")))
      return strptime_cast_item(cast_fn, column, lower, format);
    std::string type = cast_target_type(word);
    if (!is_type_name(type)) {
      return fail(fmt::format("Cast: the target type '{}' of column '{}' is not a DuckDB type name",
                              word, column));
    }
    return fmt::format("{}({} AS {}) AS {}", cast_fn, quote_ident(column), type, quote_ident(column));
  };

  std::vector<std::string> items;
  std::set<std::string> seen;
  // Every entry converts its column or fails the build: one passed over would leave its column
  // in the type it came in.
  if (*entries) {
    for (std::size_t i = 0; i < (*entries)->size(); ++i) {
      const Json& entry = (**entries)[i];
      std::string column = prop_unicode_trimmed_text(entry, "column").value_or("");
      if (column.empty())
        return fail(fmt::format("Cast: {}", list_entry_error(list_key, i, "names no column (give \"column\" as a text)")));
      // REPLACE may name a column only once, so a repeated column is reported here with its name
      // instead of failing when the query runs.
      if (!seen.insert(column).second)
        return fail(fmt::format("Cast: column '{}' appears in two cast entries; remove one", column));
      // An entry's own onError overrides the node's setting. An absent or unknown word leaves the
      // node's choice in force.
      std::string cast_fn = node_fn;
      if (auto on_error = json_get_string(entry, "onError")) {
        if (*on_error == "fail") cast_fn = "CAST";
        else if (*on_error == "null" || *on_error == "reject") cast_fn = "TRY_CAST";
      }
      const char* type_key = entry.contains("targetType") ? "targetType" : "type";
      const Json* type = find_prop(entry, type_key);
      if (type != nullptr && !type->is_string())
        return fail(fmt::format("Cast: {}", list_entry_error(list_key, i, fmt::format(
                                    "('{}') gives its {} as something other than a text", column, type_key))));
      // An entry without a type converts to VARCHAR. A type of the wrong JSON kind was refused
      // above and does not fall back to this default.
      std::string word = type != nullptr ? type->get<std::string>() : std::string("VARCHAR");
      auto item = item_of(column, cast_fn, word, prop_unicode_trimmed_text(entry, "format").value_or(""));
      if (!item) return item;
      items.push_back(std::move(*item));
    }
  }
  if (items.empty()) {
    std::string column = prop_unicode_trimmed_text(props, "column").value_or("");
    if (!column.empty()) {
      // The single form has the same default by another route: "string" becomes VARCHAR in
      // cast_target_type.
      auto word = json_get_string(props, "targetType");
      if (!word) word = json_get_string(props, "type");
      auto item = item_of(column, node_fn, word.value_or("string"),
                          prop_unicode_trimmed_text(props, "format").value_or(""));
      if (!item) return item;
      items.push_back(std::move(*item));
    }
  }
  // REPLACE keeps each converted column's name and position and passes the others through
  // untouched.
  if (!items.empty())
    return fmt::format("SELECT * REPLACE ({}) FROM {}", fmt::join(items, ", "), quote_ident(*input));
  return fmt::format("SELECT * FROM {}", quote_ident(*input));
}

// ---- Renames and drops -----------------------------------------------------------------------

std::optional<RenamePair> rename_pair_of_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  // The first key present decides, whatever its value. An item with "from": null and "source": "a"
  // therefore gives no pair, as `source` is not consulted.
  auto first_present = [&](std::initializer_list<const char*> keys) -> const Json* {
    for (const char* k : keys)
      if (auto it = item.find(k); it != item.end()) return &*it;
    return nullptr;
  };
  const Json* old_name = first_present({"from", "source", "old"});
  const Json* new_name = first_present({"to", "target", "new"});
  if (old_name == nullptr || new_name == nullptr || !old_name->is_string() || !new_name->is_string())
    return std::nullopt;
  return RenamePair{old_name->get<std::string>(), new_name->get<std::string>()};
}

std::vector<RenamePair> string_entries_of_object(const Json& object) {
  std::vector<RenamePair> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
  return out;
}

std::optional<std::vector<RenamePair>> rename_pairs_from_json(const Json& value) {
  // Every top-level object is read as {old: new}. A lone {"from": "a", "to": "b"} thus renames
  // column from to a and column to to b; the from/to spelling works only inside an array.
  if (value.is_object()) return string_entries_of_object(value);
  if (!value.is_array()) return std::nullopt;
  std::vector<RenamePair> out;
  // Items that give no pair are skipped. The result may be an empty list, which is distinct from
  // the nothing returned for a value of the wrong kind.
  for (const auto& item : value)
    if (auto pair = rename_pair_of_item(item)) out.push_back(std::move(*pair));
  return out;
}

std::vector<RenamePair> rename_pairs_from_csv(std::string_view text) {
  std::vector<RenamePair> out;
  auto lines = text_lines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = trim_unicode(lines[n]);
    if (line.empty()) continue;
    // Only the first comma splits the line, so "a,b,c" renames a to "b,c". Lines without a comma,
    // or with an empty side, are skipped.
    auto comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    std::string old_name = strip_quotes(trim_unicode(line.substr(0, comma)));
    std::string new_name = strip_quotes(trim_unicode(line.substr(comma + 1)));
    if (old_name.empty() || new_name.empty()) continue;
    // The header is looked for on the file's very first line only, and n counts blank lines too.
    // After a leading blank line, "old,new" would be taken as a pair. The test looks at the old
    // name alone, so a real column called source cannot be renamed from the first line.
    if (n == 0) {
      std::string head = ascii_lower(old_name);
      if (head == "old" || head == "from" || head == "source") continue;
    }
    out.emplace_back(std::move(old_name), std::move(new_name));
  }
  return out;
}

// This reads a flat line format, not full YAML: indentation is trimmed away and nesting has no
// meaning.
std::vector<RenamePair> rename_pairs_from_yaml(std::string_view text) {
  std::vector<RenamePair> out;
  for (std::string_view raw : text_lines(text)) {
    std::string_view line = trim_unicode(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // The first colon splits the line, so "a: b: c" renames a to "b: c".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string old_name = strip_quotes(trim_unicode(line.substr(0, colon)));
    std::string new_name = strip_quotes(trim_unicode(line.substr(colon + 1)));
    // A line such as "columns:" has no new name and is skipped, so pairs indented beneath such a
    // heading are still found.
    if (old_name.empty() || new_name.empty()) continue;
    out.emplace_back(std::move(old_name), std::move(new_name));
  }
  return out;
}

BuilderResult build_rename_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto named = rename_pairs_of(props);
  if (!named) return fail(fmt::format("Rename: {}", named.error()));
  std::vector<RenamePair> pairs = std::move(*named);

  std::string file = prop_unicode_trimmed_text(props, "mappingFile").value_or("");
  if (!file.empty()) {
    // The path is declared before the read is tried, so it is declared even when the read then
    // fails.
    declare_path(file, ReachAccess::Read, ReachShape::File, "mappingFile");
    // Pairs written in the node win over the file's. If the node renames a to x and the file has a
    // to y and b to z, only b to z is added. Within the file, the first pair for an old name wins.
    std::set<std::string> old_names;
    for (const auto& p : pairs) old_names.insert(p.first);
    auto text = read_mapping_file(file);
    if (!text) return fail(text.error());
    std::string ext = ascii_lower(fs::path(file).extension().string());
    std::vector<RenamePair> from_file;
    if (ext == ".json") {
      auto value = parse_json_text(*text);
      auto got = value ? rename_pairs_from_json(*value) : std::nullopt;
      if (!got) return fail("Rename: JSON mapping must be an object {old:new} or array of {from,to}");
      from_file = std::move(*got);
    } else if (ext == ".csv") {
      from_file = rename_pairs_from_csv(*text);
    } else if (ext == ".yaml" || ext == ".yml") {
      from_file = rename_pairs_from_yaml(*text);
    } else {
      // With another extension or none, the content decides: JSON is tried first, and text that is
      // not a JSON object or array is read as CSV. A JSON value of the right kind but without
      // pairs is not retried as CSV and ends in the error below.
      auto value = parse_json_text(*text);
      auto got = value ? rename_pairs_from_json(*value) : std::nullopt;
      from_file = got ? std::move(*got) : rename_pairs_from_csv(*text);
    }
    // A file that was named but gives nothing fails the build, even if the node has pairs of its
    // own.
    if (from_file.empty())
      return fail(fmt::format("Rename: mapping file '{}' yielded no old->new pairs", file));
    for (auto& p : from_file) {
      if (!old_names.insert(p.first).second) continue;
      pairs.push_back(std::move(p));
    }
  }
  std::string rel = quote_ident(*input);
  if (pairs.empty()) return fmt::format("SELECT * FROM {}", rel);
  std::vector<std::string> olds, items;
  for (const auto& [from, to] : pairs) {
    olds.push_back(quote_ident(from));
    items.push_back(fmt::format("{}.{} AS {}", rel, quote_ident(from), quote_ident(to)));
  }
  // The old columns are excluded and added back under their new names, so renamed columns move
  // behind the untouched ones. Renaming a to x on input t gives SELECT "t".* EXCLUDE ("a"),
  // "t"."a" AS "x" FROM "t". Since each item reads from the input by its qualified name, swapping
  // a and b works in one step.
  return fmt::format("SELECT {}.* EXCLUDE ({}), {} FROM {}", rel, fmt::join(olds, ", "),
                     fmt::join(items, ", "), rel);
}

BuilderResult build_drop_sql(const Json& props, const NodeInputs& inputs) {
  auto input = main_input_relation(inputs);
  if (!input) return missing_main();
  auto names = prop_list_forms(props, "columns");
  // `drop` is read only when `columns` yields no list.
  if (!names) names = prop_list_forms(props, "drop");
  // An empty list passes the input through, because EXCLUDE with empty parentheses is not valid
  // SQL.
  if (!names || names->empty()) return fmt::format("SELECT * FROM {}", quote_ident(*input));
  return fmt::format("SELECT * EXCLUDE ({}) FROM {}", join_quoted(*names), quote_ident(*input));
}

}  // namespace sorbel

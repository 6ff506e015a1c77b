#include "engine/exec/scan_tally.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "engine/base/file_text.h"
#include "engine/base/sql_lexer.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/exec/stage_probes.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Table functions whose count costs a full parse of the file: the ones worth a profile.
constexpr std::array<std::string_view, 6> kTextFileReaders = {
    "read_csv", "read_csv_auto", "read_json", "read_json_auto", "read_ndjson", "read_ndjson_auto"};

// Operators that read their whole input before they finish, so that the scan below them ran to
// its end. A limit, a join (whose empty side may skip the other) or a top-N (which pushes a
// filter into the scan as it goes) is not among them.
constexpr std::array<std::string_view, 8> kWholeInputOperators = {
    "PROJECTION",   "FILTER",        "COPY_TO_FILE",          "BATCH_COPY_TO_FILE",
    "HASH_GROUP_BY", "ORDER_BY",     "PERFECT_HASH_GROUP_BY", "UNGROUPED_AGGREGATE"};

// What a file scan reports about itself when nothing was pushed into it.
constexpr std::array<std::string_view, 5> kPlainScanInfo = {
    "Function", "Projections", "Estimated Cardinality", "Total Files Read", "Filename(s)"};

constexpr std::uintmax_t kMaxProfileBytes = 16u << 20;

bool contains(auto const& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Where the first ";" outside quotes and comments is; npos when none.
std::size_t first_statement_end(std::string_view sql) {
  for (std::size_t i = 0; i < sql.size();) {
    if (auto span = sql_span_at(sql, i)) {
      i = span->end;
      continue;
    }
    if (sql[i] == ';') return i;
    ++i;
  }
  return std::string_view::npos;
}

// The body after "CREATE OR REPLACE VIEW <relation> AS " when the stage's SQL is that one
// statement and nothing else; none otherwise.
std::optional<std::string_view> plain_view_body(const PlanStage& stage) {
  if (stage.native || stage.is_sink() || stage.no_relation || stage.sql_alias || stage.cache_output)
    return std::nullopt;
  const std::string head = fmt::format("CREATE OR REPLACE VIEW {} AS ", quote_ident(stage.node_id));
  std::string_view sql = trim_view(stage.sql);
  if (!sql.starts_with(head)) return std::nullopt;
  sql.remove_prefix(head.size());
  if (first_statement_end(sql) != std::string_view::npos) return std::nullopt;
  return sql;
}

// Whether `body` is "SELECT * FROM <text-file reader>(...)" and nothing more.
bool is_text_file_scan(std::string_view body) {
  constexpr std::string_view kSelect = "SELECT * FROM ";
  if (!body.starts_with(kSelect)) return false;
  body.remove_prefix(kSelect.size());
  std::size_t open = body.find('(');
  if (open == std::string_view::npos || !contains(kTextFileReaders, body.substr(0, open)))
    return false;
  int depth = 0;
  for (std::size_t i = open; i < body.size();) {
    if (auto span = sql_span_at(body, i)) {
      i = span->end;
      continue;
    }
    if (body[i] == '(') ++depth;
    if (body[i] == ')' && --depth == 0) return trim_view(body.substr(i + 1)).empty();
    ++i;
  }
  return false;
}

bool is_word_byte(char c) { return sql_ident_byte(c); }

// Whether `text` names `relation` as a whole word, in any letter case. Over-eager on purpose
// (a mention in a string or comment counts too): a reader missed would make a wrong count, a
// reader too many only costs the separate count.
bool mentions(std::string_view text, const std::string& lowered_relation) {
  if (lowered_relation.empty()) return false;
  std::string lowered = ascii_lower(text);
  for (std::size_t at = lowered.find(lowered_relation); at != std::string::npos;
       at = lowered.find(lowered_relation, at + 1)) {
    std::size_t end = at + lowered_relation.size();
    bool starts = at == 0 || !is_word_byte(lowered[at - 1]);
    bool ends = end >= lowered.size() || !is_word_byte(lowered[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool stage_mentions(const PlanStage& stage, const std::string& lowered_relation) {
  auto names = [&](const std::optional<std::string>& field) {
    return field && ascii_lower(*field) == lowered_relation;
  };
  if (names(stage.input_relation) || names(stage.main_input) || names(stage.cache_input))
    return true;
  if (mentions(stage.sql, lowered_relation)) return true;
  return stage.native && mentions(stage.native->settings->dump(), lowered_relation);
}

// The one stage after `after` that mentions `relation`; none when none or several do.
std::optional<std::size_t> only_reader(const std::vector<PlanStage>& stages, std::size_t after,
                                       const std::string& relation) {
  const std::string lowered = ascii_lower(relation);
  std::optional<std::size_t> found;
  for (std::size_t k = after + 1; k < stages.size(); ++k) {
    if (!stage_mentions(stages[k], lowered)) continue;
    if (found) return std::nullopt;
    found = k;
  }
  return found;
}

// Components whose stages the script neither counts nor previews.
bool unprobed(const PlanStage& stage) {
  return stage.component_id == "ctl.switch" || stage.component_id == "xf.assert";
}

}  // namespace

std::vector<ScanTally> plan_scan_tallies(const std::vector<PlanStage>& stages,
                                         const std::vector<std::string>& readback_inputs,
                                         bool capture_previews, bool count_all_columns) {
  std::vector<ScanTally> out;
  if (capture_previews || count_all_columns) return out;
  auto read_back = [&](const std::string& relation) { return contains(readback_inputs, relation); };
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const PlanStage& source = stages[i];
    auto body = plain_view_body(source);
    if (!body || !is_text_file_scan(*body) || read_back(source.node_id)) continue;

    // Follow the chain of plain views down to the statement that first reads the source.
    std::optional<ScanTally> tally;
    std::size_t at = i;
    while (!tally) {
      auto next = only_reader(stages, at, stages[at].node_id);
      if (!next) break;
      const PlanStage& reader = stages[*next];
      if (unprobed(reader)) break;
      if (reader.is_sink()) {
        if (reader.main_input != stages[at].node_id) break;
        tally = ScanTally{i, *next, false};
        break;
      }
      if (!plain_view_body(reader)) break;
      // A view counted on its own is counted by a statement that reads the source whole.
      if (!read_back(reader.node_id)) tally = ScanTally{i, *next, true};
      at = *next;
    }
    if (tally) out.push_back(*tally);
  }
  return out;
}

fs::path scan_profile_path(const fs::path& marker_dir, std::size_t source) {
  return marker_dir / fmt::format("{}_scan.json", source);
}

std::string scan_profile_begin_sql(const fs::path& profile) {
  // The output file can be named only once the JSON format is on.
  return fmt::format("PRAGMA enable_profiling='json';\nSET profiling_output='{}';\n",
                     sql_path_text(profile));
}

std::string scan_profile_end_sql() { return "PRAGMA disable_profiling;\n"; }

std::optional<std::uint64_t> scan_tally_count(const fs::path& profile) {
  struct stat st {};
  if (::stat(profile.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxProfileBytes)
    return std::nullopt;
  auto text = read_file_bytes(profile);
  if (!text) return std::nullopt;
  nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;

  // The profile is the query's node over one chain of operators down to the scan.
  const nlohmann::json* node = &root;
  for (int depth = 0;; ++depth) {
    if (depth > 1000) return std::nullopt;
    auto children = node->find("children");
    if (children == node->end() || !children->is_array()) return std::nullopt;
    if (children->size() != 1) return std::nullopt;
    node = &(*children)[0];
    if (!node->is_object()) return std::nullopt;
    auto type = node->find("operator_type");
    if (type == node->end() || !type->is_string()) return std::nullopt;
    const std::string& word = type->get_ref<const std::string&>();
    if (word == "TABLE_SCAN") break;
    if (!contains(kWholeInputOperators, word)) return std::nullopt;
  }

  auto leaf_children = node->find("children");
  if (leaf_children != node->end() && !leaf_children->empty()) return std::nullopt;
  auto info = node->find("extra_info");
  if (info == node->end() || !info->is_object()) return std::nullopt;
  for (const auto& [key, value] : info->items())
    if (!contains(kPlainScanInfo, key)) return std::nullopt;
  auto function = info->find("Function");
  if (function == info->end() || !function->is_string() ||
      !contains(kTextFileReaders, ascii_lower(function->get_ref<const std::string&>())))
    return std::nullopt;
  auto rows = node->find("operator_cardinality");
  if (rows == node->end() || !rows->is_number_unsigned()) return std::nullopt;
  return rows->get<std::uint64_t>();
}

}  // namespace sorbel

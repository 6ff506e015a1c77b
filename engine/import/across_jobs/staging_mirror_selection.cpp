#include "engine/import/across_jobs/staging_mirror_selection.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/import/across_jobs/snowflake_mirror.h"

namespace sorbel {
namespace {

const Json* node_property(const PipelineNode& node, std::string_view key) {
  if (!node.data.properties) return nullptr;
  const Json& props = node.data.properties->get();
  if (!props.is_object()) return nullptr;
  auto it = props.find(key);
  return it == props.end() ? nullptr : &*it;
}

std::vector<std::string_view> blank_separated_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode(text, i);
    if (is_unicode_space(ch.cp)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += ch.len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

bool is_table_reference_text(std::string_view ref) {
  if (ref.empty()) return false;
  for (std::size_t i = 0; i < ref.size();) {
    const Utf8Char ch = utf8_decode(ref, i);
    const bool allowed = is_unicode_alnum(ch.cp) || ch.cp == U'"' || ch.cp == U'$' || ch.cp == U'.' ||
                         ch.cp == U'_' || ch.cp == U'{' || ch.cp == U'}';
    if (!allowed) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace

std::vector<std::string> snowflake_source_tables(const PipelineNode& node) {
  if (!node.data.properties) return {};
  const Json* query = node_property(node, "query");
  const bool has_query = query && query->is_string() && !is_unicode_blank(query->get_ref<const std::string&>());
  if (!has_query) {
    const Json* table = node_property(node, "tableName");
    if (!table || !table->is_string()) return {};
    std::string_view name = trim_unicode(table->get_ref<const std::string&>());
    if (name.empty()) return {};
    return {std::string(name)};
  }
  const std::vector<std::string_view> tokens = blank_separated_tokens(query->get_ref<const std::string&>());
  std::vector<std::string> tables;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!iequals_ascii(tokens[i], "from") && !iequals_ascii(tokens[i], "join")) continue;
    std::string_view ref = tokens[i + 1];
    if (ref.starts_with('(')) return {};
    while (!ref.empty() && (ref.back() == ',' || ref.back() == ';' || ref.back() == ')')) ref.remove_suffix(1);
    ref = trim_unicode(ref);
    if (!is_table_reference_text(ref)) return {};
    tables.emplace_back(ref);
  }
  return tables;
}

void collect_snowflake_tables(const TalendJob& job, SnowflakeTableUse& use) {
  for (const PipelineNode& node : job.nodes) {
    if (node.data.componentId == "snk.snowflake") {
      if (auto table = node_table_name(node)) {
        use.written.insert(*table);
        ++use.writer_counts[*table];
      }
    } else if (node.data.componentId == "src.snowflake") {
      if (auto tables = snowflake_source_tables(node); !tables.empty()) use.read_lists.push_back(std::move(tables));
    }
  }
  for (const TalendJob& body : job.bodies) collect_snowflake_tables(body, use);
}

std::set<std::string> tables_with_several_writers(const SnowflakeTableUse& use) {
  std::set<std::string> out;
  for (const auto& [table, count] : use.writer_counts)
    if (count > 1) out.insert(table);
  return out;
}

std::set<std::string> select_staging_mirror(std::span<TalendJob* const> jobs) {
  SnowflakeTableUse use;
  for (const TalendJob* job : jobs) collect_snowflake_tables(*job, use);
  if (use.written.empty()) return {};
  const std::set<std::string> several = tables_with_several_writers(use);
  std::set<std::string> candidates;
  for (const auto& list : use.read_lists)
    for (const std::string& table : list)
      if (use.written.contains(table) && !several.contains(table)) candidates.insert(table);
  // A source that joins a staging table with one that stays in the warehouse keeps the
  // staging table there too; dropping it can make another source mixed, hence the repetition.
  for (;;) {
    std::set<std::string> drop;
    for (const auto& list : use.read_lists) {
      const bool some_in = std::any_of(list.begin(), list.end(), [&](const auto& t) { return candidates.contains(t); });
      const bool some_out = std::any_of(list.begin(), list.end(), [&](const auto& t) { return !candidates.contains(t); });
      if (!some_in || !some_out) continue;
      for (const std::string& t : list)
        if (candidates.contains(t)) drop.insert(t);
    }
    if (drop.empty()) break;
    for (const std::string& t : drop) candidates.erase(t);
  }
  return candidates;
}

std::vector<std::pair<std::string, std::vector<std::string>>> snowflake_source_reads(const std::vector<PipelineNode>& nodes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const PipelineNode& node : nodes)
    if (node.data.componentId == "src.snowflake")
      if (auto tables = snowflake_source_tables(node); !tables.empty()) out.emplace_back(node.id, std::move(tables));
  return out;
}

std::vector<std::pair<std::string, std::string>> mirrored_snowflake_sinks(const std::vector<PipelineNode>& nodes,
                                                                          const std::set<std::string>& mirror) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PipelineNode& node : nodes)
    if (node.data.componentId == "snk.snowflake")
      if (auto table = node_table_name(node); table && mirror.contains(*table)) out.emplace_back(node.id, *table);
  return out;
}

bool is_kept_mirror_source_key(std::string_view key) {
  return !one_of(key, {"account", "database", "schema", "warehouse", "role", "user", "pat", "query", "tableName"});
}

}  // namespace sorbel

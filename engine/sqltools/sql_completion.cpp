#include "engine/sqltools/sql_completion.h"

#include <algorithm>

#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::string_view kKeywords[] = {
    "SELECT", "FROM", "WHERE", "GROUP BY", "ORDER BY", "HAVING", "LIMIT", "JOIN",
    "LEFT JOIN", "INNER JOIN", "ON", "AS", "AND", "OR", "NOT", "NULL", "IS NULL",
    "IS NOT NULL", "CASE", "WHEN", "THEN", "ELSE", "END", "DISTINCT", "UNION ALL", "WITH",
    "QUALIFY", "OVER", "PARTITION BY", "CAST", "COALESCE"};

constexpr std::size_t kDefaultLimit = 12;

const char* kind_name(CompletionKind k) {
  switch (k) {
    case CompletionKind::Column: return "column";
    case CompletionKind::Function: return "function";
    case CompletionKind::Keyword: return "keyword";
    case CompletionKind::Parameter: return "parameter";
    case CompletionKind::Relation: return "relation";
  }
  return "keyword";
}

// Whether the code point may be part of a typed word. Letters and digits of any script count;
// the punctuation and symbol blocks that commonly follow a word do not.
bool is_word_code_point(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '$' || cp == '_' || cp == '{';
  if (cp <= 0xBF || cp == 0xD7 || cp == 0xF7) return false;         // Latin-1 punctuation, signs
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;                   // punctuation, symbols, arrows
  if (cp >= 0x3000 && cp <= 0x303F) return false;                   // CJK punctuation
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;                   // full-width punctuation
  return true;
}

// Start of the word that ends at `cursor`, walking back one UTF-8 sequence at a time.
std::size_t prefix_start(std::string_view text, std::size_t cursor) {
  std::size_t i = cursor;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto lead = static_cast<unsigned char>(text[start]);
    char32_t cp = lead;
    std::size_t len = i - start;
    if (lead >= 0xC0 && len > 1) {
      cp = lead & (lead >= 0xF0 ? 0x07 : lead >= 0xE0 ? 0x0F : 0x1F);
      for (std::size_t k = start + 1; k < i; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    }
    if (!is_word_code_point(cp)) break;
    i = start;
  }
  return i;
}

std::optional<std::size_t> last_of(std::string_view text, std::initializer_list<std::string_view> marks) {
  std::optional<std::size_t> best;
  for (std::string_view m : marks) {
    std::size_t at = text.rfind(m);
    if (at != std::string_view::npos && (!best || at > *best)) best = at;
  }
  return best;
}

struct Candidate {
  Completion completion;
  int score;
};

}  // namespace

bool in_table_position(std::string_view before_cursor) {
  std::string upper = ascii_upper(before_cursor);
  auto table = last_of(upper, {" FROM ", "\nFROM ", " JOIN "});
  auto other = last_of(upper, {" WHERE ", " SELECT ", "\nSELECT ", " ON ", " GROUP BY ", " ORDER BY "});
  return table && (!other || *table > *other);
}

std::optional<int> completion_score(std::string_view label, std::string_view prefix,
                                    CompletionKind kind, bool table_position) {
  int weight = 0;
  switch (kind) {
    case CompletionKind::Column: weight = table_position ? 20 : 0; break;
    case CompletionKind::Function: weight = 30; break;
    case CompletionKind::Keyword: weight = 400; break;
    case CompletionKind::Parameter: weight = 10; break;
    case CompletionKind::Relation: weight = table_position ? 0 : 20; break;
  }
  if (!prefix.empty()) {
    if (label.starts_with(prefix)) return weight;
    std::string l = ascii_lower(label), p = ascii_lower(prefix);
    if (l.starts_with(p)) return weight + 1;
    if (l.find(p) != std::string::npos) return weight + 5;
    return std::nullopt;
  }
  if (table_position) {
    if (kind == CompletionKind::Relation) return 0;
    return std::nullopt;
  }
  switch (kind) {
    case CompletionKind::Column: return 0;
    case CompletionKind::Parameter: return 1;
    case CompletionKind::Keyword: return 2;
    default: return std::nullopt;
  }
}

std::vector<Completion> complete_node_sql(const EngineContext& ctx, const PipelineDoc& doc,
                                          std::string_view node_id, const UpstreamSchemas& upstream,
                                          std::optional<std::size_t> cursor,
                                          std::optional<std::size_t> limit) {
  std::string text;
  for (const PipelineNode& n : doc.nodes) {
    if (n.id != node_id) continue;
    text = node_sql_text(n).value_or("");
    break;
  }
  const std::size_t max = std::max<std::size_t>(limit.value_or(kDefaultLimit), 1);
  std::size_t at = std::min(cursor.value_or(0), text.size());
  // A cursor inside a multi-byte character stands before that character.
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const std::string prefix = text.substr(prefix_start(text, at), at - prefix_start(text, at));

  std::vector<Completion> out;
  if (prefix.starts_with("${") || prefix == "$") {
    std::string_view rest = prefix;
    while (rest.starts_with('$')) rest.remove_prefix(1);
    while (rest.starts_with('{')) rest.remove_prefix(1);
    const std::string wanted = ascii_lower(rest);
    for (const auto& [name, spec] : doc.parameters) {
      if (out.size() >= max) break;
      if (!ascii_lower(name).starts_with(wanted)) continue;
      out.push_back({"${" + name + "}", "parameter", "pipeline parameter"});
    }
    return out;
  }

  const bool table = in_table_position(std::string_view(text).substr(0, at));
  std::vector<Candidate> found;
  auto offer = [&](std::string_view label, std::string insert, CompletionKind kind,
                   std::optional<std::string> detail, int bonus) {
    auto score = completion_score(label, prefix, kind, table);
    if (!score) return;
    found.push_back({{std::move(insert), kind_name(kind), std::move(detail)}, *score + bonus});
  };

  // Every declared column of every input relation, relations and columns in their order.
  for (const auto& [relation, columns] : upstream)
    for (const Column& c : columns)
      offer(c.name, c.name, CompletionKind::Column, column_type_variant_name(c.type), 0);
  offer("input", "input", CompletionKind::Relation, "upstream", 0);
  for (const auto& [relation, columns] : upstream)
    offer(relation, relation, CompletionKind::Relation, "upstream", 0);
  for (const auto& [name, spec] : doc.parameters)
    offer(name, "${" + name + "}", CompletionKind::Parameter, "pipeline parameter", 0);
  // With nothing typed no function matches, so the DuckDB program is only started once a
  // word is being typed.
  if (!prefix.empty())
    for (const std::string& f : list_duckdb_functions(ctx))
      offer(f, f + "(", CompletionKind::Function, std::nullopt, 0);
  for (std::size_t i = 0; i < std::size(kKeywords); ++i)
    offer(kKeywords[i], std::string(kKeywords[i]), CompletionKind::Keyword, std::nullopt,
          static_cast<int>(i));

  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.completion.text < b.completion.text;
  });
  for (std::size_t i = 0; i < found.size() && i < max; ++i) out.push_back(std::move(found[i].completion));
  return out;
}

}  // namespace sorbel

#include "engine/plan/plan_rewrites.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/plan/plan_helpers.h"
#include "engine/readers/extension_sql.h"

namespace sorbel {
namespace {

constexpr std::string_view kSnapshotStepKind = "snapshot_attached_source";

bool fits_shared_session(const PlanStage& stage) {
  if (stage.shared_session_source) {
    if (stage.native && stage.native->kind != kSnapshotStepKind) return false;
    if (!stage.native && !is_plain_sql_stage(stage)) return false;
  } else if (!is_plain_sql_stage(stage)) {
    return false;
  }
  const StageLimits& limits = stage.limits;
  return limits.retry_attempts <= 1 && !limits.time_limit_ms &&
         !(stage.sink && stage.sink->mode == "error") && !limits.continue_on_failure;
}

}  // namespace

void rewrite_for_shared_session(std::vector<PlanStage>& stages) {
  if (stages.size() < 2) return;
  if (std::none_of(stages.begin(), stages.end(),
                   [](const PlanStage& s) { return s.shared_session_source; }))
    return;
  if (!std::all_of(stages.begin(), stages.end(), fits_shared_session)) return;

  for (auto& stage : stages) {
    if (!stage.shared_session_source) continue;
    constexpr std::string_view kTable = "CREATE OR REPLACE TABLE ";
    if (auto at = stage.sql.find(kTable); at != std::string::npos)
      stage.sql.replace(at, kTable.size(), "CREATE OR REPLACE VIEW ");
    // The view reads through the attachment, so it has to stay open for later stages.
    if (auto at = stage.sql.rfind("DETACH sorbel_src"); at != std::string::npos) {
      stage.sql.resize(at);
      while (!stage.sql.empty() && (stage.sql.back() == ' ' || stage.sql.back() == ';'))
        stage.sql.pop_back();
    }
    stage.native.reset();
  }
}

// Why tables: DuckDB binds a view by binding the views it reads, so a chain of k views costs k
// binds at every stage that touches its end (a chain of n nodes costs n^2 in all), and past a
// few hundred levels the nested expression passes DuckDB's max_expression_depth and the run
// fails. Raising that limit would let the chain run but keep the quadratic binding; a table
// every kMaxViewChainDepth levels bounds every bind, costs one copy of the rows per that many
// nodes, and leaves the rows themselves unchanged. The chain failed near 500 views under the
// default limit of 1000, so 32 stays far below it while a copy every 32 nodes costs little.
void cap_view_chain(PlanStage& stage, const NodeInputs& inputs, bool view_requested,
                    std::map<std::string, std::uint64_t>& depths) {
  if (stage.native || stage.no_relation) return;
  const std::string view_prefix = fmt::format("CREATE OR REPLACE VIEW {} AS ", quote_ident(stage.node_id));
  if (!stage.sql.starts_with(view_prefix)) return;
  std::uint64_t deepest = 0;
  for (const auto& [port, relations] : inputs)
    for (const auto& relation : relations)
      if (auto it = depths.find(relation); it != depths.end()) deepest = std::max(deepest, it->second);
  if (deepest + 1 <= kMaxViewChainDepth || view_requested) {
    depths[stage.node_id] = deepest + 1;
    return;
  }
  constexpr std::string_view kView = "CREATE OR REPLACE VIEW ";
  stage.sql.replace(0, kView.size(), "CREATE OR REPLACE TABLE ");
}

void propagate_spatial(std::vector<PlanStage>& stages,
                       const std::vector<const PipelineEdge*>& data_edges) {
  constexpr std::string_view kLoad = "LOAD spatial";
  std::set<std::string> loads;
  for (const auto& stage : stages)
    if (stage.sql.find(kLoad) != std::string::npos) loads.insert(stage.node_id);
  if (loads.empty()) return;
  // Everything downstream of a stage that loads the extension: one walk over an adjacency
  // list, so a long chain is not rescanned once per level.
  std::unordered_map<std::string_view, std::vector<std::string_view>> targets;
  for (const auto* edge : data_edges) targets[edge->source].push_back(edge->target);
  std::vector<std::string_view> pending(loads.begin(), loads.end());
  while (!pending.empty()) {
    std::string_view id = pending.back();
    pending.pop_back();
    auto next = targets.find(id);
    if (next == targets.end()) continue;
    for (std::string_view target : next->second)
      if (loads.emplace(target).second) pending.push_back(target);
  }
  const std::string prefix = extension_load_sql("spatial", false);
  for (auto& stage : stages) {
    if (loads.contains(stage.node_id) && stage.sql.find(kLoad) == std::string::npos)
      stage.sql = prefix + stage.sql;
  }
}

// A reference "${name}" to a variable in `text`, at or after `from`: its place and the name;
// none when no variable of `names` is referred to there.
struct VarRef {
  std::size_t begin = 0, end = 0;
  std::string name;
};
std::optional<VarRef> next_var_ref(std::string_view text, std::size_t from, const std::set<std::string>& names) {
  for (std::size_t at = text.find("${", from); at != std::string_view::npos; at = text.find("${", at + 1)) {
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name(trim_view(text.substr(at + 2, close - at - 2)));
    if (names.contains(name)) return VarRef{at, close + 1, std::move(name)};
  }
  return std::nullopt;
}

std::string var_value(const std::string& name) {
  return fmt::format("(SELECT v FROM {})", quote_ident(setvar_relation_name(name)));
}

// The references in a quoted text closed and reopened around each subquery, written as the
// author wrote it ("E'", "$tag$"), the empty pieces left out: 'Hello ${who}!' is 'Hello ' ||
// (SELECT ...) || '!'. None when a reference cannot be taken out of it: in a name, in a string
// that nothing escapes in, or where a piece would not stay the text it was.
std::optional<std::string> split_quoted(std::string_view sql, const SqlToken& t, const std::set<std::string>& names) {
  const bool literal = (t.kind == SqlTokenKind::String && t.doubled_close) || t.kind == SqlTokenKind::DollarString;
  if (!literal || !t.closed) return std::nullopt;
  const std::string_view open = sql.substr(t.begin, t.inside - t.begin);
  const std::string_view body = sql.substr(t.inside, t.end - t.close.size() - t.inside);
  std::vector<std::string> parts;
  auto piece = [&](std::string_view text) {
    if (text.empty()) return true;
    // A piece ending in a backslash that escapes would take the closing quote with it; one that
    // holds the dollar delimiter once closed would end early.
    std::size_t backslashes = 0;
    while (t.backslash && backslashes < text.size() && text[text.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) return false;
    const std::string whole = std::string(text) + std::string(t.close);
    if (t.kind == SqlTokenKind::DollarString && whole.find(t.close) != text.size()) return false;
    parts.push_back(std::string(open) + whole);
    return true;
  };
  std::size_t copied = 0;
  bool found = false;
  for (auto ref = next_var_ref(body, 0, names); ref; ref = next_var_ref(body, ref->end, names)) {
    if (!piece(body.substr(copied, ref->begin - copied))) return std::nullopt;
    parts.push_back(var_value(ref->name));
    copied = ref->end;
    found = true;
  }
  if (!found || !piece(body.substr(copied))) return std::nullopt;
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " || ") + part;
  return out;
}

// One left-to-right reading of the SQL by DuckDB's rules: a reference in code becomes the
// subquery, one inside a string literal splits the literal around it (split_quoted), one in a
// comment or a quoted name stays as written. The query's own text is never touched.
std::string inline_refs_in(std::string_view sql, const std::set<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  std::size_t code = 0;  // where the SQL code not yet written begins
  auto write_code = [&](std::size_t end) {
    std::string_view text = sql.substr(code, end - code);
    std::size_t copied = 0;
    for (auto ref = next_var_ref(text, 0, names); ref; ref = next_var_ref(text, ref->end, names)) {
      out.append(text.substr(copied, ref->begin - copied));
      out += var_value(ref->name);
      copied = ref->end;
    }
    out.append(text.substr(copied));
    code = end;
  };
  SqlLexer lexer(sql);
  while (auto t = lexer.next()) {
    if (!is_sql_quoted(t->kind) && !is_sql_comment(t->kind)) continue;
    write_code(t->begin);
    const std::string_view whole = sql.substr(t->begin, t->end - t->begin);
    if (auto split = is_sql_quoted(t->kind) ? split_quoted(sql, *t, names) : std::nullopt) {
      out += *split;
    } else {
      out.append(whole);
    }
    code = t->end;
  }
  write_code(sql.size());
  return out;
}

void inline_setvar_refs(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes) {
  const std::set<std::string> names = setvar_names(nodes);
  if (names.empty()) return;
  for (auto& stage : stages) {
    if (stage.component_id == "ctl.setvar" || stage.sql.find("${") == std::string::npos) continue;
    stage.sql = inline_refs_in(stage.sql, names);
    // A file whose name now comes from a variable is no longer one quoted name the run could
    // stage in a partial file; DuckDB's own answer to such a write target stands.
    if (stage.local_target &&
        stage.sql.find(fmt::format("TO '{}'", escape_sql_literal(*stage.local_target))) ==
            std::string::npos)
      stage.local_target.reset();
  }
}

}  // namespace sorbel

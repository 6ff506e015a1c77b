#include "engine/plan/plan_rewrites.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// One left-to-right scan. A reference inside a quoted literal closes the literal before the
// subquery and reopens it after; when the reference starts or ends the literal, the empty piece
// is left out rather than written and removed afterwards, so text of the query's own (such as a
// literal ending in an escaped quote before ||) is never touched.
std::string inline_refs_in(std::string_view sql, const std::set<std::string>& names) {
  std::string out;
  out.reserve(sql.size());
  bool in_quotes = false;
  std::size_t literal_start = 0;  // where the current literal's text begins in `out`
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (c == '\'') {
      // A quote right after a closing quote is the second half of an escaped quote: the
      // literal goes on.
      bool escaped = !in_quotes && i > 0 && sql[i - 1] == '\'';
      in_quotes = !in_quotes;
      out.push_back(c);
      if (in_quotes && !escaped) literal_start = out.size();
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < sql.size() && sql[i + 1] == '{') {
      std::size_t close = sql.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string name(trim_view(sql.substr(i + 2, close - i - 2)));
        if (names.contains(name)) {
          std::string value =
              fmt::format("(SELECT v FROM {})", quote_ident(setvar_relation_name(name)));
          std::size_t next = close + 1;
          if (!in_quotes) {
            out += value;
          } else {
            if (out.size() == literal_start) {
              out.pop_back();  // the opening quote of a literal with nothing before the reference
            } else {
              out += "' || ";
            }
            out += value;
            bool closes = next < sql.size() && sql[next] == '\'' &&
                          (next + 1 >= sql.size() || sql[next + 1] != '\'');
            if (closes) {
              in_quotes = false;
              ++next;
            } else {
              out += " || '";
              literal_start = out.size();
            }
          }
          i = next;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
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

#pragma once
// Small pieces the plan builder, the node compiler and the run preparation share: property
// texts, the naming of ctl.setvar variables, a node's main input and tests on compiled stages.
// The column checks and rename pairs live with the other column rules in plan_columns.h.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The text trimmed, when it is present, not blank, and not `other` in another ASCII letter
// case. A node's alias that only repeats its id is no alias.
std::optional<std::string> json_str_if_not(const std::optional<std::string>& text,
                                           std::string_view other);

// The environment variable trimmed; absent when unset, not valid UTF-8, or blank.
std::optional<std::string> env_text(std::string_view name);

// "sorbel_var__" + name: the relation that holds a ctl.setvar variable's value. With the empty
// name, the prefix every such relation shares.
std::string setvar_relation_name(std::string_view name);

// Variable names assigned by the document's "ctl.setvar" nodes (exact component id), each the
// trimmed non-blank text of the property "name"; ascending byte order, each once.
std::set<std::string> setvar_names(const std::vector<PipelineNode>& nodes);

// For each row (a JSON object) whose "table_name" is a text starting with `prefix`, the rest of
// that text, in row order. Rows of any other shape are passed over.
std::vector<std::string> table_names_after_prefix(const std::vector<JsonValue>& rows,
                                                  std::string_view prefix);


// A stage DuckDB runs as it is: no native step, and not the Excel sink (which writes through an
// extension that cannot share a session).
bool is_plain_sql_stage(const PlanStage& stage);

// Whether the text still uses the old per-node counter placeholders (…_NB_LINE}, …_NB_FILE},
// …_DURATION}).
bool uses_legacy_counters(std::string_view text);

// The keep rule of a plan run with reused outputs: sinks always run; other stages run unless
// their relation is among the skipped ones.
bool keep_stage(const std::set<std::string>& skipped, const PlanStage& stage);

// The positions (from 0) of the stages that carry a DuckLake publish group, ascending. The
// group's sinks commit together: one transaction opens before the first of these stages and
// closes after the last, so every stage in between runs inside it too.
std::vector<std::size_t> publish_group_positions(const std::vector<PlanStage>& stages);

}  // namespace sorbel

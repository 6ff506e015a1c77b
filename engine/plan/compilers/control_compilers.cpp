/*
 * Turns one control-flow node into a plan stage made of SQL, native settings or both.
 * compile_control_step looks the component up in the family tables, checks the main input where
 * the family demands one, clears the native settings and calls the step's function. The
 * conditional split has a path of its own. Steps that hand rows on do so through a view named
 * after the node, and several leave an empty status view when nothing is wired in. The only state
 * kept between compiles is a counter that keeps return file names apart.
 */
#include "engine/base/sql/json_lines.h"
#include "engine/base/sql/kept_parquet.h"
#include "engine/plan/compilers/control_compilers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

#include "engine/builders/builder_helpers.h"
#include "engine/doc/node_props.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/plan/compilers/native_reach.h"
#include "engine/base/sql/text.h"
#include "engine/context/engine_settings.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/plan_helpers.h"
#include "engine/readers/setup_sql.h"
#include "engine/readers/sink_sql.h"
#include "engine/base/text.h"
#include "engine/doc/select_spellings.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;
using Counts = std::map<std::string, std::uint64_t>;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Tests presence only: a key that holds null or a number counts too. A caller that picks between
// two keys by this alone does not move on to the second when the first has an unusable value.
bool has_key(const Json& props, std::string_view key) {
  return props.is_object() && props.contains(std::string(key));
}

bool blank(std::string_view text) { return trim_view(text).empty(); }

// A view, not a table: no rows are copied, and the input relation must still exist when a later
// node reads this one.
std::string alias_view_sql(std::string_view node_id, std::string_view input) {
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {}", quote_ident(node_id),
                     quote_ident(input));
}

// WHERE 1=0 keeps the view empty, so the word is never seen as a row. What matters is that a
// relation with the node's name exists and later SQL that selects from it still binds.
std::string status_view_sql(std::string_view node_id, std::string_view word) {
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT '{}' AS status WHERE 1=0",
                     quote_ident(node_id), escape_sql_literal(word));
}

// For steps whose input is optional: the word is used only when nothing is wired in.
std::string pass_or_status(const PipelineNode& node, const std::optional<std::string>& main,
                           std::string_view word) {
  return main ? alias_view_sql(node.id, *main) : status_view_sql(node.id, word);
}

// Clamps instead of wrapping round, which would turn a huge wait into a short one. The test
// divides, so it cannot overflow itself, and a == 0 is excluded first to avoid dividing by zero.
// With b = 3600000, a = 5124095576030 still fits and one more gives kMaxU64.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

// A non-negative JSON integer, or a JSON text that trims to a decimal unsigned 64-bit number.
std::optional<std::uint64_t> loose_u64(const Json& value) {
  // Tested before the signed case because is_number_integer is true for unsigned values as well;
  // numbers above the signed 64-bit maximum would otherwise be read through int64.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string_view t = trim_view(value.get_ref<const std::string&>());
    // Without this an all-space text would skip the loop and come out as 0.
    if (t.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : t) {
      // One foreign character refuses the whole text: "+5", "3.5" and "1 000" give no number, not
      // a partial one.
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Checks before multiplying. With out = 1844674407370955161, a digit 5 gives (kMaxU64 - 5) /
      // 10, equal to out, and is accepted as the largest value; a digit 6 lowers the limit by one
      // and is refused.
      if (out > (kMaxU64 - digit) / 10) return std::nullopt;
      out = out * 10 + digit;
    }
    return out;
  }
  // Floats land here even when whole, such as 3.0, along with booleans, null, arrays and objects.
  return std::nullopt;
}

// ----- conditional split -----

Result<void> compile_switch(const PipelineNode& node, const Json& props, const NodeInputs& inputs,
                            const Counts& counts, PlanStage& stage) {
  auto main = main_input_relation(inputs);
  if (!main) {
    return config_error(compile_error_text(node, "ctl.switch", missing_input_error("ctl.switch")));
  }
  std::vector<std::string> conditions;
  // Blank or non-text conditions are dropped without an error, and the cases are numbered after
  // that. With the conditions "" and "a > 1", the second one becomes case 1, so case numbers
  // follow the kept conditions and not their places in the properties.
  auto keep = [&](const Json& v) {
    if (v.is_string() && !blank(v.get_ref<const std::string&>())) conditions.push_back(v.get<std::string>());
  };
  // Two shapes are accepted: an array of objects that each carry a "value", or an object whose
  // values are the conditions, taken in the object's own iteration order.
  if (const Json* branches = find_prop(props, "branches")) {
    if (branches->is_array()) {
      for (const auto& item : *branches) {
        if (item.is_object() && item.contains("value")) keep(item["value"]);
      }
    } else if (branches->is_object()) {
      for (const auto& [key, value] : branches->items()) keep(value);
    }
  }
  // The cut comes after the blanks are gone, so blanks do not use up a place. A fourth condition
  // is ignored, and rows that match only that one go to the default relation.
  if (conditions.size() > 3) conditions.resize(3);
  if (conditions.empty()) {
    return config_error(
        compile_error_text(node, "ctl.switch", "Switch needs at least one branch condition"));
  }
  // Each condition is the author's SQL, put in parentheses: one that would close them is refused.
  for (auto& c : conditions) {
    // The wrapped form replaces the original in place, so the predicates and negations below are
    // all built from the checked text.
    auto operand = expression_operand("branch condition", c);
    if (!operand) return config_error(compile_error_text(node, "ctl.switch", operand.error()));
    c = std::move(*operand);
  }
  bool forced = current_engine_settings().force_views;
  std::string input = quote_ident(*main);
  // COALESCE makes a NULL condition count as "no match". A plain NOT would leave NULL as NULL, and
  // such a row would be missing from both its case and the default relation.
  auto negation = [](const std::string& c) { return fmt::format("NOT COALESCE({}, FALSE)", c); };
  std::vector<std::string> statements;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    std::string predicate = fmt::format("COALESCE({}, FALSE)", conditions[i]);
    // First match wins: a case also excludes the conditions before it. For a > 1 and b > 2, case 2
    // takes rows where b > 2 holds and a > 1 does not, so a row with a = 5 and b = 5 is in case 1
    // only.
    if (i > 0) {
      std::vector<std::string> earlier;
      for (std::size_t j = 0; j < i; ++j) earlier.push_back(negation(conditions[j]));
      predicate = fmt::format("{} AND {}", predicate, fmt::join(earlier, " AND "));
    }
    // Other nodes read a case by this name: node "s" gives "s__case_1", "s__case_2" and so on. The
    // number comes from the condition's position, so skipping an unread case below does not rename
    // the others.
    std::string relation = fmt::format("{}__case_{}", node.id, i + 1);
    auto it = counts.find(relation);
    bool read = it != counts.end() && it->second > 0;
    // A case nobody reads gets no relation, unless views are forced by the settings. Its condition
    // is still negated in the later cases and in the default.
    if (!read && !forced) continue;
    statements.push_back(fmt::format("CREATE OR REPLACE {} {} AS SELECT * FROM {} WHERE {}",
                                     materialization_kind(counts, forced, relation),
                                     quote_ident(relation), input, predicate));
  }
  std::vector<std::string> all_negated;
  for (const auto& c : conditions) all_negated.push_back(negation(c));
  std::string default_relation = fmt::format("{}__default", node.id);
  // The default relation is written whether or not it is read, so the list of statements is never
  // empty. It takes the rows that matched none of the kept conditions.
  statements.push_back(fmt::format("CREATE OR REPLACE {} {} AS SELECT * FROM {} WHERE {}",
                                   materialization_kind(counts, forced, default_relation),
                                   quote_ident(default_relation), input,
                                   fmt::join(all_negated, " AND ")));
  stage.sql = build_setup_sql("ctl.switch", props) + fmt::format("{}", fmt::join(statements, "; "));
  // The dispatcher clears the native settings only for the steps in its tables, so the split has
  // to do it here.
  stage.native.reset();
  stage.input_relation = *main;
  // The case outputs are the relations; nothing is named after the node itself, so the loop
  // must not count or preview one.
  stage.no_relation = true;
  return {};
}

// ----- wait, throttle, checkpoint, dead-letter -----

Result<void> compile_wait(const PipelineNode& node, std::string_view component_id,
                          const Json& props, const std::optional<std::string>& main,
                          PlanStage& stage) {
  // A missing or unusable duration counts as 0, which sets no wait and leaves a plain
  // pass-through.
  std::uint64_t duration = value_as_u64(find_prop(props, "duration")).value_or(0);
  // Seconds are the default, and a unit that is not listed is read as seconds too. A duration of 5
  // gives 5000 ms, and with "minutes" 300000 ms.
  std::uint64_t factor = 1000;
  if (auto unit = json_get_string(props, "unit")) {
    if (*unit == "milliseconds" || *unit == "ms") factor = 1;
    else if (*unit == "minutes") factor = 60000;
    else if (*unit == "hours") factor = 3600000;
  }
  std::uint64_t ms = saturating_mul(duration, factor);
  if (ms != 0) stage.limits.wait_ms = ms;
  // main is dereferenced without a test here and in the other three steps of this family;
  // needs_main in the family table makes the dispatcher refuse a missing input first.
  stage.sql = alias_view_sql(node.id, *main);
  return {};
}

// The rate becomes a single wait of 1000 / rate milliseconds, the time one row takes at that rate;
// the number of rows plays no part. A rate of 50 gives 20 ms, and a rate of 3 gives 333 ms.
Result<void> compile_throttle(const PipelineNode& node, std::string_view component_id,
                              const Json& props, const std::optional<std::string>& main,
                              PlanStage& stage) {
  std::optional<double> rate;
  // "rowsPerSecond" is looked at only when "rate" is not a number. A rate of 0 is a number, so it
  // ends the search and sets no wait.
  if (const Json* r = find_prop(props, "rate"); r && r->is_number()) {
    rate = r->get<double>();
  } else if (const Json* r2 = find_prop(props, "rowsPerSecond"); r2 && r2->is_number()) {
    rate = r2->get<double>();
  }
  if (rate && *rate > 0) {
    // At least 1 ms: a rate of 4000 works out at 0.25, which the integer cast would cut to 0.
    double ms = std::max(1000.0 / *rate, 1.0);
    // Casting a double beyond the 64-bit range is undefined in C++, so a tiny rate is clamped
    // first. As a double the literal is exactly 2^64, hence >= and not >.
    stage.limits.wait_ms = ms >= 18446744073709551615.0 ? kMaxU64 : static_cast<std::uint64_t>(ms);
  }
  stage.sql = alias_view_sql(node.id, *main);
  return {};
}

// Emits two statements: the pass-through view for later nodes, then a copy that writes the input
// to the storage path. The copy reads the input relation itself, not the view.
Result<void> compile_checkpoint(const PipelineNode& node, std::string_view component_id,
                                const Json& props, const std::optional<std::string>& main,
                                PlanStage& stage) {
  // The key is also handed to file_literal, so the write is tied to the property that really named
  // the path.
  const char* key = has_key(props, "storage") ? "storage" : "path";
  std::optional<std::string> storage = json_get_string(props, key);
  if (!storage || storage->empty()) {
    return config_error(fmt::format("{}: checkpoint storage path required", component_id));
  }
  // A local checkpoint is written through the run's partial file, never "tmp_<name>" beside it.
  stage.local_target = local_copy_target(*storage);
  // The copy keeps every value and type: a HUGEINT or INTERVAL column, which Parquet as DuckDB
  // writes it would change, is written as text with its type in the file's metadata.
  stage.sql = fmt::format("{};\n{}", alias_view_sql(node.id, *main),
                          kept_parquet_copy_script_of(*main, file_literal(*storage, ReachAccess::Write, key),
                                                   stage.local_target ? ", USE_TMP_FILE false" : ""));
  return {};
}

// The end of a branch: the SQL is a single COPY and no relation is named after the node. The sink
// record carries the destination for whoever handles the write.
Result<void> compile_deadletter(const PipelineNode& node, std::string_view component_id,
                                const Json& props, const std::optional<std::string>& main,
                                PlanStage& stage) {
  const char* key = has_key(props, "destination") ? "destination" : "path";
  std::optional<std::string> destination = json_get_string(props, key);
  if (!destination || destination->empty()) {
    return config_error(fmt::format("{}: dead letter destination required", component_id));
  }
  // The format is compared exactly, letter case included. Anything other than "parquet" or "csv",
  // such as a misspelt name, is written as JSON lines without an error.
  std::string format = json_get_string(props, "format").value_or("json");
  // A local file is written through the run's partial file, never "tmp_<name>" beside it.
  stage.local_target = local_copy_target(*destination);
  // The leading comma lets this be appended to an existing option list. The JSON lines helper is
  // given the bare option instead.
  const char* tmp = stage.local_target ? ", USE_TMP_FILE false" : "";
  const std::string target = file_literal(*destination, ReachAccess::Write, key);
  if (format == "parquet") {
    // The rows that failed keep every value and type too (kept_parquet.h).
    stage.sql = kept_parquet_copy_script_of(*main, target, fmt::format(", COMPRESSION 'ZSTD'{}", tmp));
  } else if (format == "csv") {
    stage.sql = fmt::format("COPY (SELECT * FROM {}) TO {} (FORMAT CSV, HEADER true{})", quote_ident(*main), target, tmp);
  } else {
    // One object a line, every digit kept (json_lines.h).
    stage.sql = json_lines_copy_sql(*main, target, false, stage.local_target ? "USE_TMP_FILE false" : "");
  }
  stage.input_relation = *main;
  stage.main_input = *main;
  // emplace starts from a fresh record, so a missing or empty "mode" leaves the default of
  // SinkWrite. The path is the destination as written, not the quoted SQL literal.
  SinkWrite& sink = stage.sink.emplace();
  sink.path = *destination;
  if (auto mode = json_get_string(props, "mode"); mode && !mode->empty()) sink.mode = *mode;
  return {};
}

// ----- variable, marker, log, die, file, run events -----

Result<void> compile_setvar(const PipelineNode& node, std::string_view component_id,
                            const Json& props, const std::optional<std::string>& main,
                            PlanStage& stage) {
  auto name = json_get_string(props, "name");
  if (!name || blank(*name)) {
    return config_error(fmt::format(
        "{}: `name` is required - it is the name later steps write as ${{name}}", component_id));
  }
  auto value = json_get_string(props, "value");
  if (!value || blank(*value)) {
    return config_error(fmt::format(
        "{}: `value` is required - it is the expression that produces the value", component_id));
  }
  // The table name is derived from the trimmed name, so " day " and "day" refer to the same
  // variable.
  std::string relation = quote_ident(setvar_relation_name(trim_view(*name)));
  std::string expr(trim_view(*value));
  // A table, not a view, so the expression is worked out once and later readers see the same
  // value. With an input it may use that input's columns. LIMIT 1 without an order takes whichever
  // row DuckDB yields first, and an empty input gives no row at all unless the expression is an
  // aggregate.
  std::string statement =
      main ? fmt::format("CREATE OR REPLACE TABLE {} AS SELECT ({}) AS v FROM {} LIMIT 1",
                         relation, expr, quote_ident(*main))
           : fmt::format("CREATE OR REPLACE TABLE {} AS SELECT ({}) AS v", relation, expr);
  // Two relations result: the variable's table, and the node's own view, which carries the input's
  // rows on or stays empty.
  stage.sql = fmt::format("{};\n{}", statement, pass_or_status(node, main, "set"));
  if (main) stage.input_relation = *main;
  return {};
}

// Does not look at main: even with an input wired in, the node's relation is the empty status view
// and no rows pass through. The unused parameters are there because the step table needs one
// signature.
Result<void> compile_anchor(const PipelineNode& node, std::string_view component_id,
                            const Json& props, const std::optional<std::string>& main,
                            PlanStage& stage) {
  stage.sql = status_view_sql(node.id, "anchor");
  return {};
}

Result<void> compile_log(const PipelineNode& node, std::string_view component_id,
                         const Json& props, const std::optional<std::string>& main,
                         PlanStage& stage) {
  // Both message steps share this function; the component id alone decides the level and the
  // fallback message.
  bool warn = component_id == "ctl.warn";
  auto message = json_get_string(props, "message");
  Json settings{{"level", warn ? "warn" : "info"},
                {"message", message && !blank(*message) ? *message
                                                        : std::string(warn ? "warning" : "log")}};
  stage.native = NativeStage{kLogStepKind, JsonValue(std::move(settings))};
  stage.sql = pass_or_status(node, main, "logged");
  if (main) stage.input_relation = *main;
  return {};
}

Result<void> compile_die(const PipelineNode& node, std::string_view component_id,
                         const Json& props, const std::optional<std::string>& main,
                         PlanStage& stage) {
  auto message = json_get_string(props, "message");
  // A "condition" that is a text wins even when blank, and a blank one means "always". So an empty
  // "condition" next to a filled "dieIf" stops the run without "dieIf" being looked at.
  std::optional<std::string> condition =
      has_key(props, "condition") && json_get_string(props, "condition") ? json_get_string(props, "condition")
                                                                   : json_get_string(props, "dieIf");
  // The condition travels as plain text; nothing is evaluated while compiling.
  Json settings{
      {"message", message && !blank(*message) ? *message : std::string("Pipeline stopped by Die")},
      {"condition", condition && !blank(*condition) ? *condition : std::string("always")}};
  stage.native = NativeStage{kDieStepKind, JsonValue(std::move(settings))};
  stage.sql = pass_or_status(node, main, "die");
  if (main) stage.input_relation = *main;
  return {};
}

Result<void> compile_file(const PipelineNode& node, std::string_view component_id,
                          const Json& props, const std::optional<std::string>& main,
                          PlanStage& stage) {
  auto op_text = json_get_string(props, "op");
  const std::string written = op_text && !op_text->empty() ? *op_text : std::string("copy");
  const auto chosen = select_choice(component_id, "op", written, {"copy", "move", "delete", "archive"});
  // When the choice is not recognised, op holds the respelled text and serves only the message
  // below. Past that check it is one of the four names, so the comparisons further down need no
  // fallback.
  const std::string op = chosen.value_or(spelled_as(select_spelling(component_id, "op"), written));
  if (!chosen) {
    return config_error(compile_error_text(
        node, component_id,
        fmt::format("unknown op {} - expected \"copy\", \"move\", \"delete\" or \"archive\"", Json(op).dump())));
  }
  auto source = json_get_string(props, "source");
  if (!source || source->empty()) return config_error(compile_error_text(node, component_id, "source required"));
  // Only a delete may go on with an empty destination, which then stays in the settings as an
  // empty text.
  std::string destination = json_get_string(props, "destination").value_or("");
  if (op != "delete" && destination.empty()) {
    return config_error(compile_error_text(node, component_id, fmt::format("destination required for {}", op)));
  }
  // A move renames the source, which may be a folder, and a delete unlinks it: both remove it.
  // The destination is declared whenever it is given, as every path field of a node is.
  if (op == "move") {
    declare_local_path(*source, ReachAccess::Remove, ReachShape::Folder, "source");
    declare_local_path(destination, ReachAccess::Write, ReachShape::Folder, "destination");
  } else {
    declare_local_path(*source, op == "delete" ? ReachAccess::Remove : ReachAccess::Read, ReachShape::File, "source");
    declare_local_path(destination, ReachAccess::Write, ReachShape::File, "destination");
  }
  // Only real JSON booleans count. A text "false" is ignored and the defaults hold: overwrite is
  // on and failOnError is off.
  const Json* overwrite = find_prop(props, "overwrite");
  const Json* fail = find_prop(props, "failOnError");
  Json settings{{"op", op},
                {"source", *source},
                {"destination", destination},
                {"overwrite", overwrite && overwrite->is_boolean() ? overwrite->get<bool>() : true},
                {"failOnError", fail && fail->is_boolean() ? fail->get<bool>() : false}};
  stage.native = NativeStage{kFileStepKind, JsonValue(std::move(settings))};
  // The stage starts as a copy of the common one, so the SQL is emptied explicitly and the work is
  // left to the native settings.
  stage.sql.clear();
  // The file step leaves no relation behind.
  stage.no_relation = true;
  return {};
}

// Takes no settings and ignores any input. Unlike the file step it does not set no_relation.
Result<void> compile_runevents(const PipelineNode& node, std::string_view component_id,
                               const Json& props, const std::optional<std::string>& main,
                               PlanStage& stage) {
  stage.native = NativeStage{kRunEventsStepKind, JsonValue(Json::object())};
  stage.sql.clear();
  return {};
}

// ----- sub-pipeline, loop and fallback steps -----

// A pipeline a step runs, and the key that named it.
struct PipelineRef {
  std::string ref;
  // Only a view of the name passed to ref_prop. The callers pass string literals, which outlive
  // the struct.
  std::string_view key;
};

// The first key when it is present as a text, else the second; a present but blank first key
// is an error rather than a reason to look further. The pipeline is a file the step reads
// (judged like any other read, whoever the sub-pipeline runner finds it beside), and so is a
// second key the catalog marks as a path while the first one wins.
std::optional<PipelineRef> ref_prop(const Json& props, std::string_view first, std::string_view second,
                                    bool second_is_path_field = false) {
  std::optional<PipelineRef> found;
  if (auto v = json_get_string(props, first)) {
    // Returns before any path is declared, so a refused node adds no reads.
    if (blank(*v)) return std::nullopt;
    found = PipelineRef{std::move(*v), first};
    if (second_is_path_field)
      if (auto other = json_get_string(props, second))
        declare_local_path(*other, ReachAccess::Read, ReachShape::File, second);
  } else if (auto v2 = json_get_string(props, second); v2 && !blank(*v2)) {
    found = PipelineRef{std::move(*v2), second};
  }
  if (found) declare_local_path(found->ref, ReachAccess::Read, ReachShape::File, found->key);
  return found;
}

// The node's "contextVariables" as the [name, value] pairs a child run is handed.
Json context_variable_pairs(const Json& props) {
  // Pairs in an array keep their order and any repeated name, which an object would not. With no
  // variables the array is empty, and the callers then leave "params" out.
  Json pairs = Json::array();
  for (auto& [k, v] : prop_key_value_pairs(props, "contextVariables")) pairs.push_back(Json::array({k, v}));
  return pairs;
}

Result<void> compile_sub_pipeline(const PipelineNode& node, std::string_view component_id,
                                  const Json& props, const std::optional<std::string>& main,
                                  PlanStage& stage) {
  auto ref = ref_prop(props, "pipelineRef", "path", /*second_is_path_field=*/true);
  if (!ref) {
    return config_error(fmt::format("{}: pipelineRef (path to a pipeline file) required", component_id));
  }
  auto params = prop_key_value_pairs(props, "contextVariables");
  // The two lists are not merged: "parameters" is read only when "contextVariables" gives nothing.
  if (params.empty()) params = prop_key_value_pairs(props, "parameters");
  std::optional<std::string> return_file;
  if (prop_bool(props, "returnsRows", false)) {
    return_file = next_return_file_path(node.id);
    // The child learns the file's path from this extra parameter, and the view below reads the
    // same path. The parameter is added after the choice between the two lists; added earlier, it
    // would make the list non-empty and hide "parameters".
    params.emplace_back("SORBEL_RETURN", *return_file);
  }
  bool passes = prop_bool(props, "passesRows", false);
  if (passes && !main) {
    return config_error(fmt::format(
        "{}: passesRows is on but nothing is connected upstream, so there are no rows to pass - "
        "connect an input or turn passesRows off",
        component_id));
  }
  // The input is recorded only when its rows go to the child. With passesRows off, a wired input
  // may still show through the node's view below.
  if (passes) stage.input_relation = *main;
  if (return_file) {
    // DuckDB resolves read_parquet when it creates the view, so the file has to exist before this
    // SQL runs. Returned rows replace the input's rows under the node's name, even when passesRows
    // is on.
    stage.sql = fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM read_parquet('{}')",
                            quote_ident(node.id), escape_sql_literal(*return_file));
  } else {
    stage.sql = pass_or_status(node, main, "triggered");
  }
  Json pairs = Json::array();
  for (auto& [k, v] : params) pairs.push_back(Json::array({k, v}));
  stage.native = NativeStage{kSubPipelineStepKind,
                             JsonValue(Json{{"pipeline_ref", ref->ref},
                                            {"params", std::move(pairs)},
                                            {"passes_rows", passes}})};
  return {};
}

Result<void> compile_iterate(const PipelineNode& node, std::string_view component_id,
                             const Json& props, const std::optional<std::string>& main,
                             PlanStage& stage) {
  auto ref = ref_prop(props, "pipelineRef", "iteratePipelineRef");
  if (!ref) return config_error(fmt::format("{}: pipelineRef required", component_id));
  // Presence decides, not usability: with "count" null and "iterations" 5, null is taken and the
  // node is refused.
  const Json* raw = has_key(props, "count")        ? &props["count"]
                    : has_key(props, "iterations") ? &props["iterations"]
                                                   : nullptr;
  // Texts are accepted as well, so " 12 " gives 12, while -1, "3.5" and 3.0 are refused.
  std::optional<std::uint64_t> count = raw ? loose_u64(*raw) : std::nullopt;
  if (!count || *count == 0) {
    return config_error(fmt::format("{}: count (positive integer) required", component_id));
  }
  stage.sql = pass_or_status(node, main, "iterated");
  Json settings{{"pipeline_ref", ref->ref}, {"count", *count}};
  if (Json params = context_variable_pairs(props); !params.empty()) settings["params"] = std::move(params);
  stage.native = NativeStage{kIterateStepKind, JsonValue(std::move(settings))};
  return {};
}

Result<void> compile_foreach(const PipelineNode& node, std::string_view component_id,
                             const Json& props, const std::optional<std::string>& main,
                             PlanStage& stage) {
  auto ref = ref_prop(props, "pipelineRef", "foreachPipelineRef");
  // The reference is checked before the input, so a node that lacks both reports the reference.
  if (!ref) return config_error(fmt::format("{}: pipelineRef required", component_id));
  if (!main) return config_error(missing_main_input_error(node));
  Json settings{{"pipeline_ref", ref->ref}};
  if (Json params = context_variable_pairs(props); !params.empty()) settings["params"] = std::move(params);
  if (auto key = json_get_string(props, "itemKey"); key && !blank(*key)) settings["item_key"] = *key;
  bool queue = false;
  if (auto dispatch = json_get_string(props, "dispatch")) {
    // Only "queue" turns the queue on, whatever its letter case or surrounding spaces. Other texts
    // leave it off without an error.
    queue = ascii_lower(std::string(trim_view(*dispatch))) == "queue";
  }
  std::uint64_t concurrency = 1;
  if (const Json* c = find_prop(props, "concurrency")) {
    // More lenient than the count of an iterate step: a value that is 0 or cannot be read becomes
    // 1 instead of failing the compile.
    concurrency = loose_u64(*c).value_or(1);
    if (concurrency == 0) concurrency = 1;
  }
  std::uint64_t max_attempts = prop_unicode_u64_or_zero(props, "maxAttempts");
  std::uint64_t initial = prop_unicode_u64_or_zero(props, "retryInitialSeconds");
  // Retry settings are sent only for queue dispatch and only when attempts or the first delay are
  // given; "retryMaxSeconds" alone is not enough. With just maxAttempts 3, the block holds
  // "fixed", 0, 0 and 3.
  if (queue && (max_attempts != 0 || initial != 0)) {
    auto backoff = json_get_string(props, "retryBackoff");
    settings["queue_retry"] = Json{{"backoff", backoff && !blank(*backoff) ? *backoff : std::string("fixed")},
                                   {"initialSeconds", initial},
                                   {"maxSeconds", prop_unicode_u64_or_zero(props, "retryMaxSeconds")},
                                   {"maxAttempts", max_attempts}};
  }
  settings["concurrency"] = concurrency;
  settings["queue_dispatch"] = queue;
  stage.sql = alias_view_sql(node.id, *main);
  stage.input_relation = *main;
  stage.native = NativeStage{kForeachStepKind, JsonValue(std::move(settings))};
  return {};
}

// Only records which pipeline to fall back on. The node's own SQL passes the input along, or
// leaves the empty status view.
Result<void> compile_try(const PipelineNode& node, std::string_view component_id,
                         const Json& props, const std::optional<std::string>& main,
                         PlanStage& stage) {
  auto fallback = ref_prop(props, "fallbackPipelineRef", "fallbackPath");
  if (!fallback) {
    return config_error(fmt::format(
        "{}: fallbackPipelineRef (path to a recovery pipeline) required", component_id));
  }
  stage.sql = pass_or_status(node, main, "try-installed");
  stage.native = NativeStage{kTryStepKind, JsonValue(Json{{"fallback", fallback->ref}})};
  return {};
}

// The plan builder attaches the branches.
Result<void> compile_parallelize(const PipelineNode& node, std::string_view component_id,
                                 const Json& props, const std::optional<std::string>& main,
                                 PlanStage& stage) {
  if (!main) return config_error(missing_main_input_error(node));
  stage.sql = alias_view_sql(node.id, *main);
  stage.input_relation = *main;
  return {};
}

// One control step's compiler. `main` is the relation wired into "main", when there is one;
// the stage's native settings are already cleared.
using ControlStepFn = Result<void> (*)(const PipelineNode& node, std::string_view component_id,
                                       const Json& props, const std::optional<std::string>& main,
                                       PlanStage& stage);

// To add a step, put its id and function in exactly one table. The function may dereference main
// untested only in a family marked needs_main.
struct ControlStepEntry {
  std::string_view id;
  ControlStepFn compile;
};

// Steps that pass their input through after a pause, or write it out: all read a main input.
constexpr ControlStepEntry kWaitFamily[] = {
    {"ctl.wait", compile_wait},
    {"ctl.throttle", compile_throttle},
    {"ctl.checkpoint", compile_checkpoint},
    {"ctl.deadletter", compile_deadletter},
};

// Variables, markers, messages, file operations and run events; an input is optional.
constexpr ControlStepEntry kSimpleSteps[] = {
    {"ctl.setvar", compile_setvar},
    {"ctl.anchor", compile_anchor},
    {"ctl.log", compile_log},
    {"ctl.warn", compile_log},
    {"ctl.die", compile_die},
    {"ctl.file", compile_file},
    {"src.runevents", compile_runevents},
};

// Steps that run other pipelines or branches; each decides itself whether it needs an input.
constexpr ControlStepEntry kChildSteps[] = {
    {"ctl.runpipeline", compile_sub_pipeline},
    {"ctl.trigger", compile_sub_pipeline},
    {"ctl.runjob", compile_sub_pipeline},
    {"ctl.iterate", compile_iterate},
    {"ctl.foreach", compile_foreach},
    {"ctl.try", compile_try},
    {"ctl.parallelize", compile_parallelize},
};

struct ControlFamily {
  std::span<const ControlStepEntry> steps;
  bool needs_main;  // a missing main input fails before the step reads any setting
};

constexpr ControlFamily kControlFamilies[] = {
    {kWaitFamily, true},
    {kSimpleSteps, false},
    {kChildSteps, false},
};

// The family pointer refers to the constant table below namespace scope, so it stays valid for the
// life of the program.
struct FoundControlStep {
  const ControlFamily* family;
  ControlStepFn compile;
};

// A plain scan in table order; no id appears twice, so the order does not affect the result.
// "ctl.switch" is in no table and yields nothing here.
std::optional<FoundControlStep> find_control_step(std::string_view id) {
  for (const ControlFamily& family : kControlFamilies)
    for (const ControlStepEntry& entry : family.steps)
      if (entry.id == id) return FoundControlStep{&family, entry.compile};
  return std::nullopt;
}

// Shared by all compiles in the process, and atomic so that compiles on different threads do not
// draw the same number.
std::atomic<std::uint64_t> g_return_files{0};

}  // namespace

// Only makes up a name; no file is created. Bytes other than ASCII letters and digits become "_",
// so "a/b-1" gives "a_b_1" and a multi-byte character gives one "_" per byte.
std::string next_return_file_path(std::string_view node_id) {
  std::string safe;
  for (char c : node_id) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    safe.push_back(keep ? c : '_');
  }
  // Different ids can reduce to the same text, as "a-b" and "a_b" do. This number separates them
  // within a process, and the process id in the name separates processes that run side by side.
  std::uint64_t n = g_return_files.fetch_add(1);
  std::error_code ec;
  // The error_code form reports failure instead of throwing; /tmp is then used.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string path = utf8_lossy(
      (tmp / fmt::format("sorbel-return-{}-{}-{}.parquet", ::getpid(), n, safe)).string());
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The conditional split is compiled apart from the tables: it alone reads the consumer counts.
bool is_compiled_control_step(std::string_view id) {
  return id == "ctl.switch" || find_control_step(id).has_value();
}

// Three outcomes: false when the component is not a control step, true when the stage was filled,
// or the step's error. The caller's stage changes only in the second case.
Result<bool> compile_control_step(const PipelineNode& node, std::string_view component_id,
                                  const NodeInputs& inputs, const Counts& consumer_counts,
                                  PlanStage& stage) {
  // Has to come first: the lookup further down is dereferenced without a test and relies on the id
  // being known here.
  if (!is_compiled_control_step(component_id)) return false;
  const Json& props = node_props(node);
  // Work on a copy so that a failing compile leaves the caller's stage untouched.
  PlanStage out = stage;
  if (component_id == "ctl.switch") {
    TRY(compile_switch(node, props, inputs, consumer_counts, out));
  } else {
    FoundControlStep step = *find_control_step(component_id);
    auto main = main_input_relation(inputs);
    if (step.family->needs_main && !main) return config_error(missing_main_input_error(node));
    // Cleared before the step runs, so SQL-only steps do not inherit native settings from the
    // copied stage, and steps that need some set their own afterwards.
    out.native.reset();
    TRY(step.compile(node, component_id, props, main, out));
  }
  stage = std::move(out);
  return true;
}

// Without counts no case of a conditional split looks read, so unless views are forced only its
// default relation is made.
Result<bool> compile_control_step(const PipelineNode& node, std::string_view component_id,
                                  const NodeInputs& inputs, PlanStage& stage) {
  static const Counts kNone;
  return compile_control_step(node, component_id, inputs, kNone, stage);
}

Result<PlanStage> compile_control_stage(const NodeCompileArgs& args) {
  PlanStage stage = args.common;
  TRY_ASSIGN(bool compiled_here,
             compile_control_step(args.node, args.component_id, args.inputs, args.consumer_counts, stage));
  // An id that no table knows becomes an error here, where the function above reports it as a
  // plain false.
  if (!compiled_here) return std::unexpected(not_in_build_error(args.component_id));
  return stage;
}

}  // namespace sorbel

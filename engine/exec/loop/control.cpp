// The control steps the run loop runs itself: child pipelines (sub-pipeline, iterate, foreach),
// parallel branches, log messages and conditional stops.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/member_readers.h"
#include "engine/base/sql/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/exec/loop/dispatch_batch.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/exec/loop/internal.h"
#include "engine/exec/loop/native.h"
#include "engine/exec/loop/parallel_branches.h"
#include "engine/exec/duckdb/readbacks.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/loop/sub_pipeline.h"
#include "engine/plan/compilers/control_compilers.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

using VariableSet = SubPipelineVars;

const Json& settings_of(const PlanStage& stage) {
  static const Json kEmpty = Json::object();
  return stage.native ? stage.native->settings.get() : kEmpty;
}

std::uint64_t setting_u64(const Json& settings, const char* key, std::uint64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return fallback;
}

bool setting_bool(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

// The relation a step reads: its main input, else its own relation.
std::string input_relation_of(const PlanStage& stage) {
  if (stage.input_relation) return *stage.input_relation;
  if (stage.main_input) return *stage.main_input;
  return stage.node_id;
}

std::optional<std::string> counted_relation(const PlanStage& stage) {
  if (stage.input_relation) return stage.input_relation;
  return stage.main_input;
}

// A fresh file in the run's private folder, named after the stage, ending in ".parquet".
fs::path stage_parquet_file(const std::string& database, const std::string& node_id) {
  fs::path file = spill_temp_path(node_id, fs::path(database).parent_path());
  file.replace_extension(".parquet");
  return file;
}

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The copy of a step's input rows for its children: every value and type kept (kept_parquet.h),
// so that a HUGEINT or an INTERVAL reaches the child as it was.
Result<std::string> copy_to_parquet_sql(const EngineContext& ctx, const std::string& database,
                                        const std::string& relation, const std::string& path_text) {
  return kept_parquet_copy_of(ctx, database, fmt::format("SELECT * FROM {}", quote_ident(relation)),
                              escape_sql_literal(path_text));
}

Result<void> copy_rows_for_children(const EngineContext& ctx, const std::string& database,
                                    const std::string& relation, const std::string& path_text) {
  TRY_ASSIGN(std::string copy, copy_to_parquet_sql(ctx, database, relation, path_text));
  TRY(run_duckdb_cli(ctx, database, copy, false));
  return {};
}

// A copy of the run handle with a variable holder of its own, filled with the run's current
// variables. The child's variables are laid over this private holder, so a step never swaps
// the run's shared set, whichever thread it runs on (a parallel branch runs its own steps on
// a branch thread with the same shared set).
EngineContext with_own_vars(const EngineContext& ctx) {
  EngineContext own = clone_engine_context(ctx);
  auto holder = std::make_shared<Locked<std::map<std::string, std::string>>>();
  if (ctx.vars) {
    std::lock_guard lock(ctx.vars->mu);
    holder->value = ctx.vars->value;
  }
  own.vars = std::move(holder);
  return own;
}

// ----- sub-pipeline and iterate -----

// Whether `value` names a file directly inside the run's private folder, the folder of its
// database, where the engine puts the files it hands a child (the rows it passes, the file the
// child returns rows in).
bool in_run_folder(const std::string& database, const std::string& value) {
  const fs::path file = fs::path(value).lexically_normal();
  const fs::path folder = fs::path(database).parent_path().lexically_normal();
  if (!file.is_absolute() || folder.empty()) return false;
  for (const fs::path& part : fs::path(value))
    if (part == "..") return false;
  return file.parent_path() == folder;
}

// The [name, value] pairs of the step's "params" (its context variables) into `vars`, over what
// is there.
void add_handed_params(const Json& settings, VariableSet& vars) {
  if (auto it = settings.find("params"); it != settings.end() && it->is_array()) {
    for (const auto& pair : *it) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        vars[pair[0].get<std::string>()] = pair[1].get<std::string>();
      }
    }
  }
}

Result<void> sub_pipeline_body(const EngineContext& run_ctx, const std::string& database,
                               const PlanStage& stage, bool has_setvar) {
  EngineContext ctx = with_own_vars(run_ctx);
  const Json& settings = settings_of(stage);
  std::string ref = json_member_text(settings, "pipeline_ref");
  VariableSet vars = base_variable_set(ctx, database, has_setvar);
  add_handed_params(settings, vars);
  // The file the child returns rows in, once the run has placed it in its private folder, is
  // the engine's; one the node names itself is a value like the others.
  std::set<std::string> engine_files;
  if (auto it = vars.find("SORBEL_RETURN"); it != vars.end() && in_run_folder(database, it->second))
    engine_files.insert("SORBEL_RETURN");
  if (!setting_bool(settings, "passes_rows")) return run_sub_pipeline(ctx, ref, vars, std::nullopt, engine_files);

  fs::path file = stage_parquet_file(database, stage.node_id);
  std::string text = forward_slashes(file.string());
  vars["SORBEL_INPUT"] = text;
  engine_files.insert("SORBEL_INPUT");
  ctx.kept_parquet_inputs.push_back(text);
  Result<void> outcome;
  if (auto copied = copy_rows_for_children(ctx, database, input_relation_of(stage), text); !copied) {
    outcome = std::unexpected(copied.error());
  } else {
    outcome = run_sub_pipeline(ctx, ref, vars, std::nullopt, engine_files);
  }
  std::error_code ec;
  fs::remove(file, ec);
  return outcome;
}

Result<void> run_sub_pipeline_step(const EngineContext& ctx, const std::string& database,
                                   const PlanStage& stage, bool has_setvar) {
  auto outcome = sub_pipeline_body(ctx, database, stage, has_setvar);
  if (outcome) return {};
  return query_error(fmt::format("ctl.runjob({}): {}", json_member_text(settings_of(stage), "pipeline_ref"),
                                 outcome.error().display()));
}

Result<void> run_iterate_step(const EngineContext& ctx, const std::string& database,
                              const PlanStage& stage, bool has_setvar) {
  const Json& settings = settings_of(stage);
  std::string ref = json_member_text(settings, "pipeline_ref");
  std::uint64_t count = setting_u64(settings, "count", 1);
  VariableSet base = base_variable_set(ctx, database, has_setvar);
  add_handed_params(settings, base);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (ctx.cancelled()) return cancelled_error();
    VariableSet vars = base;
    vars["ITER_INDEX"] = std::to_string(i);
    if (auto r = run_sub_pipeline(with_own_vars(ctx), ref, vars, std::nullopt); !r) {
      return query_error(fmt::format("ctl.iterate({})[iteration {}]: {}", ref, i, r.error().display()));
    }
  }
  return {};
}

// ----- foreach -----

struct ForeachRow {
  VariableSet variables;
  std::optional<std::string> item;
};

std::string column_value_text(const Json& value) {
  if (is_exact_json_number(value)) return std::string(exact_json_number_text(value));
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The rows of `relation` with every column as the text its item variable holds: a list, struct,
// map or union as DuckDB's compact JSON text (to_json), any other value as DuckDB prints it
// (12345678901234567.89 for a DECIMAL(38,2), 1.50 for a DECIMAL(5,2), every digit of a HUGEINT
// or UBIGINT, an INTERVAL's microseconds), and NULL as NULL. Read as JSON numbers, the values
// would come back as doubles. One query, whatever the column types.
std::string foreach_item_texts_sql(const std::string& relation) {
  return fmt::format(
      "SELECT CASE WHEN regexp_matches(typeof(COLUMNS(*)), '^(STRUCT|MAP|UNION)\\(|\\]$') "
      "THEN CAST(to_json(COLUMNS(*)) AS VARCHAR) ELSE CAST(COLUMNS(*) AS VARCHAR) END FROM {}",
      quote_ident(relation));
}

Result<void> run_foreach_step(const EngineContext& ctx, const std::string& database,
                              const PlanStage& stage, bool has_setvar) {
  const Json& settings = settings_of(stage);
  std::string ref = json_member_text(settings, "pipeline_ref");
  auto upstream = duckdb_query_json_rows(ctx, database, foreach_item_texts_sql(input_relation_of(stage)));
  if (!upstream) {
    return query_error(
        fmt::format("ctl.foreach({}): can't read upstream: {}", ref, upstream.error().display()));
  }
  VariableSet base = base_variable_set(ctx, database, has_setvar);
  add_handed_params(settings, base);
  std::optional<std::string> item_key;
  if (auto it = settings.find("item_key"); it != settings.end() && it->is_string()) {
    item_key = "ITER_ITEM_" + unicode_upper(trim_view(it->get<std::string>()));
  }
  std::vector<ForeachRow> rows;
  rows.reserve(upstream->size());
  for (std::size_t i = 0; i < upstream->size(); ++i) {
    ForeachRow row{base, std::nullopt};
    row.variables["ITER_INDEX"] = std::to_string(i);
    const Json& record = (*upstream)[i].get();
    if (record.is_object()) {
      for (const auto& [column, value] : record.items()) {
        row.variables["ITER_ITEM_" + unicode_upper(column)] = column_value_text(value);
      }
    }
    if (item_key) {
      if (auto it = row.variables.find(*item_key); it != row.variables.end()) row.item = it->second;
    }
    rows.push_back(std::move(row));
  }

  if (setting_bool(settings, "queue_dispatch")) {
    std::vector<DispatchItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) items.push_back(DispatchItem{row.variables, row.item});
    std::optional<RetryPolicy> retry;
    if (auto it = settings.find("queue_retry"); it != settings.end() && it->is_object()) {
      RetryPolicy p;
      p.maxAttempts = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(setting_u64(*it, "maxAttempts", 0), UINT32_MAX));
      p.backoff = json_member_text(*it, "backoff");
      p.initialSeconds = setting_u64(*it, "initialSeconds", 0);
      p.maxSeconds = setting_u64(*it, "maxSeconds", 0);
      retry = std::move(p);
    }
    auto queued = dispatch_queue_batch(stage.node_id, ref, items, retry, ctx.below_admin);
    if (!queued) return query_error(fmt::format("ctl.foreach({}): {}", ref, queued.error().display()));
    std::fprintf(stderr, "sorbel: %s\n", queued->c_str());
    return {};
  }

  std::uint64_t concurrency = setting_u64(settings, "concurrency", 1);
  if (concurrency <= 1) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (ctx.cancelled()) return cancelled_error();
      if (auto r = run_sub_pipeline(with_own_vars(ctx), ref, rows[i].variables, rows[i].item); !r) {
        return query_error(fmt::format("ctl.foreach({})[row {}]: {}", ref, i, r.error().display()));
      }
    }
    return {};
  }

  // Waves: each row runs on a thread of its own with its own copy of the run handle and its own
  // variable holder, so rows running at the same time never see each other's variables.
  std::size_t wave = static_cast<std::size_t>(std::min<std::uint64_t>(concurrency, rows.size()));
  if (wave == 0) wave = 1;
  for (std::size_t start = 0; start < rows.size(); start += wave) {
    if (ctx.cancelled()) return cancelled_error();
    std::size_t end = std::min(rows.size(), start + wave);
    struct Slot {
      std::optional<std::expected<void, SubPipelineFailure>> outcome;
      bool panicked = false;
    };
    std::vector<Slot> slots(end - start);
    std::vector<std::thread> threads;
    threads.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      SubPipelineWork work;
      work.ctx = clone_engine_context(ctx);
      work.name = ref;
      auto idx = rows[i].variables.find("ITER_INDEX");
      work.iteration = idx != rows[i].variables.end() ? idx->second : std::string();
      work.label = rows[i].item;
      work.vars = rows[i].variables;
      Slot* slot = &slots[i - start];
      try {
        threads.emplace_back([slot, work = std::move(work)]() mutable {
          try {
            slot->outcome = run_sub_pipeline_on_thread(std::move(work));
          } catch (...) {
            slot->panicked = true;
          }
        });
      } catch (const std::exception& e) {
        // A thread that cannot be started fails the row; rows already started are joined.
        slot->outcome = std::unexpected(SubPipelineFailure{
            std::to_string(i), EngineError::other(fmt::format("could not start a row thread: {}", e.what()))});
      }
    }
    for (auto& t : threads) t.join();
    for (const auto& slot : slots) {
      if (slot.panicked) return query_error(fmt::format("ctl.foreach({}): a child thread panicked", ref));
      if (slot.outcome && !*slot.outcome) {
        const auto& failure = slot.outcome->error();
        return query_error(fmt::format("ctl.foreach({})[row {}]: {}", ref, failure.first,
                                       failure.second.display()));
      }
    }
  }
  return {};
}

// ----- parallelize -----

Result<void> run_parallelize_step(const EngineContext& ctx, const std::string& database,
                                  const PlanStage& stage, LoopEvents& events,
                                  std::map<std::string, NodeRunStatus>& records) {
  const Json& settings = settings_of(stage);
  std::vector<std::string> branches;
  if (auto it = settings.find("branches"); it != settings.end() && it->is_array()) {
    for (const auto& b : *it) {
      if (b.is_string()) branches.push_back(b.get<std::string>());
    }
  }
  std::uint64_t max_concurrency = setting_u64(settings, "max_concurrency", 0);
  fs::path snapshot = stage_parquet_file(database, stage.node_id);
  std::string text = forward_slashes(snapshot.string());
  Result<std::vector<RunResult>> outcome = std::vector<RunResult>{};
  if (auto copied = copy_rows_for_children(ctx, database, input_relation_of(stage), text); !copied) {
    outcome = std::unexpected(copied.error());
  } else {
    EngineContext branches_ctx = clone_engine_context(ctx);
    branches_ctx.kept_parquet_inputs.push_back(text);
    outcome = run_parallelize(branches_ctx, branches, text, static_cast<std::size_t>(max_concurrency));
  }
  std::error_code ec;
  fs::remove(snapshot, ec);
  if (!outcome) {
    return query_error(fmt::format("ctl.parallelize({}): {}", stage.node_id, outcome.error().display()));
  }
  for (const auto& result : *outcome) {
    for (const auto& [id, record] : result.nodes) {
      if (id == stage.node_id) continue;
      StageFinished finished;
      finished.rows = record.rows;
      finished.node_id = id;
      finished.kind = record.kind.value_or("");
      finished.status = record.status;
      finished.error = record.error;
      finished.sql = record.sql;
      finished.duration_ms = record.duration_ms.value_or(0);
      events.emit(std::move(finished));
      NodeRunStatus copy = record;
      copy.note.reset();
      records[id] = std::move(copy);
    }
  }
  return {};
}

// ----- log and die -----

std::string with_row_count(std::string message, std::uint64_t rows) {
  replace_all(message, "{rows}", std::to_string(rows));
  return message;
}

Result<void> run_log_message_step(const EngineContext& ctx, const std::string& database,
                                  const PlanStage& stage, LoopEvents& events) {
  const Json& settings = settings_of(stage);
  std::uint64_t rows = count_relation_rows(ctx, database, counted_relation(stage));
  std::string level = json_member_text(settings, "level");
  events.emit(LogMessage{stage.node_id, level.empty() ? std::string("info") : level,
                         with_row_count(json_member_text(settings, "message"), rows)});
  return {};
}

Result<void> run_die_step(const EngineContext& ctx, const std::string& database,
                          const PlanStage& stage, LoopEvents& events) {
  const Json& settings = settings_of(stage);
  std::uint64_t rows = count_relation_rows(ctx, database, counted_relation(stage));
  std::string condition = json_member_text(settings, "condition");
  bool fires = condition == "has-rows" ? rows > 0 : condition == "no-rows" ? rows == 0 : true;
  if (!fires) return {};
  std::string text = with_row_count(json_member_text(settings, "message"), rows);
  events.emit(LogMessage{stage.node_id, "error", text});
  return query_error(fmt::format("ctl.die: {}", text));
}

}  // namespace

std::map<std::string, std::string> base_variable_set(const EngineContext& ctx,
                                                     const std::string& database, bool has_setvar) {
  if (!has_setvar) return {};
  return read_setvar_values(ctx, database);
}

Result<void> run_control_arm(const LoopSetup& setup, const PlanStage& stage, LoopState& state,
                             LoopEvents& events) {
  if (!stage.native) return {};
  const NativeKind* kind = find_native_kind(stage.native->kind);
  if (kind == nullptr || !is_control_kind(*kind)) return {};
  const EngineContext& ctx = setup.ctx;
  Result<void> outcome;
  switch (kind->index) {
    case 3: outcome = run_sub_pipeline_step(ctx, setup.database, stage, setup.has_setvar); break;
    case 5: outcome = run_iterate_step(ctx, setup.database, stage, setup.has_setvar); break;
    case 6: outcome = run_foreach_step(ctx, setup.database, stage, setup.has_setvar); break;
    case 7: outcome = run_parallelize_step(ctx, setup.database, stage, events, state.records); break;
    case 8: outcome = run_log_message_step(ctx, setup.database, stage, events); break;
    case 9: outcome = run_die_step(ctx, setup.database, stage, events); break;
    default: break;  // ctl.try only installs its fallback once its stage has succeeded
  }
  // A child run stopped by the run's own cancel reports a failed child; the run itself was
  // cancelled, which is what it must report.
  if (!outcome && ctx.cancelled()) return cancelled_error();
  return outcome;
}

}  // namespace sorbel

/*
 * Measures an input relation (row count, per-column figures, optional group counts) and compares
 * each rule's metric with the median of the profiles accepted earlier. The findings become a table
 * named after the node, and the violations among them decide the outcome: an error in gate mode, a
 * summary text in any other. The profile is a flat JSON object whose keys are built the same way
 * when it is filled and when a rule looks its metric up, so the two places must change together.
 * Table and observed file are written before the outcome is decided, so a failing gate still
 * leaves its evidence behind. The extended history is only queued as pending state.
 */
#include "engine/exec/steps/quality_baseline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/state/state_piece.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// One configured check. A limit that is not set never fires, so a rule without limits still yields
// a row but cannot be violated.
struct BaselineRule {
  std::string metric = "row_count";
  std::optional<std::string> column;
  // The first two are percentages of the baseline; the other three are absolute amounts in the
  // metric's own unit.
  std::optional<double> max_decrease_pct, max_increase_pct, max_increase, max_decrease, max_difference;
};

// Accepts a JSON number or a text that is a number from end to end after trimming: "12.5" gives
// 12.5, while "12abc", a blank text and a JSON null give nothing. Callers use the empty result to
// tell "not measured" from 0.
std::optional<double> query_number(const Json& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    std::string text(trim_view(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) return v;
  }
  return std::nullopt;
}

// Stricter than query_number: a limit written as text counts as not set.
std::optional<double> limit_of(const Json& rule, const char* key) {
  auto it = rule.find(key);
  if (it == rule.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

// Makes the stem of the result aliases in the profile query, so "net-price" becomes "net_price".
// It works byte by byte, so a character of two UTF-8 bytes becomes two underscores. The query and
// the code that reads its row must both go through here, or the figures are not found.
std::string identifier_name(std::string_view column) {
  std::string out;
  for (char c : column) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
  }
  return out;
}

// A whole number below 10^15 without decimals; anything else with four.
std::string plain_number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{:.4f}", v);
}

// JSON has no notation for NaN or infinity, so both are written as null, like a value that is
// absent.
Json finite_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return Json(nullptr);
  return Json(*v);
}

// Takes a copy because it sorts. An even count averages the two middle values: 100, 120, 130 and
// 150 give (120 + 130) / 2 = 125. No values give no median, which the caller reports as a missing
// baseline.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Builds one finding. Its nine keys match the columns of the empty table created further down, so
// a new key has to be added there too.
Json result_row(std::string_view metric, const std::optional<std::string>& column, const std::optional<std::string>& group,
                std::optional<double> baseline, std::optional<double> current, std::optional<double> change,
                std::optional<double> change_pct, std::string_view status, std::string detail) {
  Json row = Json::object();
  row["metric"] = std::string(metric);
  row["column"] = column ? Json(*column) : Json(nullptr);
  row["group"] = group ? Json(*group) : Json(nullptr);
  row["baseline_value"] = finite_or_null(baseline);
  row["current_value"] = finite_or_null(current);
  row["change"] = finite_or_null(change);
  row["change_pct"] = finite_or_null(change_pct);
  row["status"] = std::string(status);
  row["detail"] = std::move(detail);
  return row;
}

// Entries that are not text are skipped, and a missing or mistyped setting gives an empty list.
std::vector<std::string> text_list(const Json& s, const char* key) {
  std::vector<std::string> out;
  if (auto it = s.find(key); it != s.end() && it->is_array())
    for (const Json& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

// Runs the numbered steps in order. An error from a query or from writing the result table ends
// the step at once, before any state is written or queued.
Result<std::string> run_quality_baseline(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string node_id = json_get_string(s, "node_id").value_or(std::string(call.relation));
  auto input_name = json_get_string(s, "input_relation");
  if (!input_name) return config_error(fmt::format("{}: the stage's settings carry no input", node_id));
  const std::vector<std::string> configured = text_list(s, "columns");
  const std::vector<std::string> group_by = text_list(s, "group_by");
  std::vector<BaselineRule> rules;
  if (auto it = s.find("rules"); it != s.end() && it->is_array()) {
    for (const Json& r : *it) {
      BaselineRule rule;
      // An entry that is not an object still counts as a rule: it takes the defaults, which is
      // row_count without limits.
      if (!r.is_object()) {
        rules.push_back(rule);
        continue;
      }
      if (auto m = json_get_string(r, "metric")) rule.metric = *m;
      rule.column = json_get_string(r, "column");
      rule.max_decrease_pct = limit_of(r, "maxDecreasePct");
      rule.max_increase_pct = limit_of(r, "maxIncreasePct");
      rule.max_increase = limit_of(r, "maxIncrease");
      rule.max_decrease = limit_of(r, "maxDecrease");
      rule.max_difference = limit_of(r, "maxDifference");
      rules.push_back(std::move(rule));
    }
  }
  const std::string mode = json_get_string(s, "mode").value_or("gate");
  // Zero, a negative number or anything that is not an unsigned integer leaves the default of 7,
  // so at least one profile is always kept when the history is trimmed.
  std::uint64_t history = 7;
  if (auto it = s.find("history"); it != s.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0)
    history = it->get<std::uint64_t>();
  bool require_groups = false;
  if (auto it = s.find("require_existing_groups"); it != s.end() && it->is_boolean()) require_groups = it->get<bool>();
  const std::optional<std::string> pipeline =
      call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();

  // Goes in front of each of the three queries that read the input; the statements that write the
  // result table do without it.
  const std::string prefix(call.secrets_sql);
  const std::string input = quote_ident(*input_name);

  // 1. Columns.
  TRY_ASSIGN(auto described, duckdb_query_json_rows(call.ctx, call.database,
                                                    fmt::format("{}DESCRIBE SELECT * FROM {}", prefix, input)));
  std::vector<std::string> input_columns;
  for (const JsonValue& row : described)
    if (auto name = row->is_object() ? json_get_string(row.get(), "column_name") : std::nullopt)
      input_columns.push_back(*name);
  std::vector<std::string> columns;
  if (configured.empty()) {
    columns = input_columns;
  } else {
    // A configured column the input lacks is left out, since naming it in the profile query would
    // make the whole query fail. A rule on such a column finds no current value and ends as
    // "unknown".
    for (const std::string& c : configured)
      if (std::find(input_columns.begin(), input_columns.end(), c) != input_columns.end()) columns.push_back(c);
  }

  // 2-3. Profile.
  std::string select = "COUNT(*) AS row_count";
  // Adds five aggregates per column. The casts are TRY_CAST so that a value that is no number
  // gives NULL instead of an error; for the mean each value is cast on its own, so those that do
  // not convert are ignored. The distinct count is an estimate and can move a little between runs
  // on similar data.
  for (const std::string& c : columns) {
    const std::string q = quote_ident(c);
    const std::string n = identifier_name(c);
    select += fmt::format(
        ", COUNT({0}) AS \"{1}__nonnull\", approx_count_distinct({0}) AS \"{1}__distinct\", TRY_CAST(MIN({0}) AS "
        "DOUBLE) AS \"{1}__min\", TRY_CAST(MAX({0}) AS DOUBLE) AS \"{1}__max\", TRY_CAST(AVG(TRY_CAST({0} AS "
        "DOUBLE)) AS DOUBLE) AS \"{1}__mean\"",
        q, n);
  }
  TRY_ASSIGN(auto profile_rows, duckdb_query_json_rows(call.ctx, call.database,
                                                       fmt::format("{}SELECT {} FROM {}", prefix, select, input)));
  // Without a usable row every lookup below falls back, which gives a row count of 0.
  const Json first = !profile_rows.empty() && profile_rows[0]->is_object() ? profile_rows[0].get() : Json::object();
  Json profile = Json::object();
  const double row_count = query_number(first, "row_count").value_or(0);
  profile["row_count"] = row_count;
  for (const std::string& c : columns) {
    const std::string n = identifier_name(c);
    const double nonnull = query_number(first, n + "__nonnull").value_or(0);
    // COUNT of a column skips NULLs, so the difference is the number of NULLs: 1000 rows with 950
    // values give 50, and a null_pct of 0.05. That figure is a fraction from 0 to 1, not a
    // percentage.
    const double null_count = std::max(row_count - nonnull, 0.0);
    profile[c + "::null_count"] = null_count;
    profile[c + "::null_pct"] = row_count > 0 ? null_count / row_count : 0.0;
    // A figure that came back NULL gets no key at all, so a rule can tell it from a measured 0.
    for (auto [suffix, metric] : {std::pair{"__distinct", "distinct_count"}, std::pair{"__min", "min"},
                                  std::pair{"__max", "max"}, std::pair{"__mean", "mean"}})
      if (auto v = query_number(first, n + suffix)) profile[c + "::" + metric] = *v;
  }
  // 4. Group counts.
  if (!group_by.empty()) {
    std::string expr;
    // Joins the group columns into one text key. COALESCE is needed because || with a NULL operand
    // gives NULL, which would lose the other parts: region EU with a NULL tier becomes "EU|".
    for (const std::string& g : group_by) {
      if (!expr.empty()) expr += " || '|' || ";
      expr += fmt::format("COALESCE({}::VARCHAR, '')", quote_ident(g));
    }
    TRY_ASSIGN(auto group_rows,
               duckdb_query_json_rows(call.ctx, call.database,
                                      fmt::format("{}SELECT {} AS g, COUNT(*) AS n FROM {} GROUP BY 1", prefix, expr, input)));
    Json groups = Json::object();
    for (const JsonValue& row : group_rows)
      if (auto g = row->is_object() ? json_get_string(row.get(), "g") : std::nullopt)
        groups[*g] = query_number(row.get(), "n").value_or(0);
    // Kept inside the profile so that the accepted history carries the group names along. Being an
    // object, it is never taken for a metric, as the rule lookup accepts numbers only.
    profile["__groups"] = std::move(groups);
  }

  // 5-6. Accepted history.
  std::optional<fs::path> accepted_path;
  // The history has the file name of the node's own state file, in a "baselines" folder beside it.
  // Without a state path there is no history to read and nothing is saved below.
  if (auto node_state = connector_state_path(pipeline, node_id))
    accepted_path = node_state->parent_path() / "baselines" / node_state->filename();
  // The raw text is kept as well as parsed, because the pending piece is later given the text this
  // run started from.
  const std::optional<std::string> read_text = read_state_text(accepted_path);
  std::vector<Json> profiles;
  if (read_text)
    if (auto doc = parse_json_text(*read_text); doc && doc->is_object())
      if (auto it = doc->find("profiles"); it != doc->end() && it->is_array())
        for (const Json& p : *it) profiles.push_back(p);

  // 7-9. Comparison.
  std::vector<Json> rows;
  std::vector<std::string> violations;
  // With no history the rules are not evaluated and no violation can arise, so even gate mode lets
  // this run through.
  if (profiles.empty()) {
    rows.push_back(result_row("baseline", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, "first_run", "no accepted profile yet - this run becomes the first baseline"));
  } else {
    for (const BaselineRule& rule : rules) {
      // Gives "price::mean" for a column rule and plain "row_count" for one without a column, the
      // same form the profile was filled with.
      const std::string key = rule.column ? *rule.column + "::" + rule.metric : rule.metric;
      std::optional<double> current;
      if (auto it = profile.find(key); it != profile.end() && it->is_number()) current = it->get<double>();
      // Profiles that lack this metric, such as those accepted before the column was profiled, are
      // passed over, so the median covers only the runs that measured it.
      std::vector<double> values;
      for (const Json& p : profiles)
        if (p.is_object())
          if (auto it = p.find(key); it != p.end() && it->is_number()) values.push_back(it->get<double>());
      std::optional<double> base = median(values);
      // "unknown" rows are not added to the violations, so a rule that cannot be compared does not
      // fail the gate.
      if (!base) {
        rows.push_back(result_row(rule.metric, rule.column, std::nullopt, std::nullopt, current, std::nullopt,
                                  std::nullopt, "unknown", fmt::format("no baseline for {} in the accepted history", key)));
        continue;
      }
      if (!current) {
        rows.push_back(result_row(rule.metric, rule.column, std::nullopt, base, std::nullopt, std::nullopt,
                                  std::nullopt, "unknown", fmt::format("{} could not be measured on this run", key)));
        continue;
      }
      const std::string label = rule.column ? fmt::format("{} {}", *rule.column, rule.metric) : rule.metric;
      const double b = *base, c = *current, d = c - b;
      const bool nonzero = b != 0.0;  // NaN counts as not 0
      // A baseline of 0 has no percentage change, so the percentage limits are skipped for it
      // while the absolute ones still apply.
      const std::optional<double> pct = nonzero ? std::optional<double>(d / b * 100.0) : std::nullopt;
      std::optional<std::string> fired;
      // The first limit exceeded wins, so a rule adds at most one violation. Landing exactly on a
      // limit passes. With a baseline of 1000, a current value of 700 and a limit of 20, d is -300
      // and pct is -30, and 30 > 20 fires "decreased 30.0% (1000 -> 700), limit 20.0%".
      if (rule.max_decrease_pct && pct && -*pct > *rule.max_decrease_pct)
        fired = fmt::format("{} decreased {:.1f}% ({} -> {}), limit {:.1f}%", label, -*pct, plain_number(b),
                            plain_number(c), *rule.max_decrease_pct);
      else if (rule.max_increase_pct && pct && *pct > *rule.max_increase_pct)
        fired = fmt::format("{} increased {:.1f}% ({} -> {}), limit {:.1f}%", label, *pct, plain_number(b),
                            plain_number(c), *rule.max_increase_pct);
      else if (rule.max_increase && d > *rule.max_increase)
        fired = fmt::format("{} rose by {} ({} -> {}), limit {}", label, plain_number(d), plain_number(b),
                            plain_number(c), plain_number(*rule.max_increase));
      else if (rule.max_decrease && -d > *rule.max_decrease)
        fired = fmt::format("{} fell by {} ({} -> {}), limit {}", label, plain_number(-d), plain_number(b),
                            plain_number(c), plain_number(*rule.max_decrease));
      else if (rule.max_difference && std::fabs(d) > *rule.max_difference)
        fired = fmt::format("{} moved by {} ({} -> {}), limit {}", label, plain_number(std::fabs(d)), plain_number(b),
                            plain_number(c), plain_number(*rule.max_difference));
      if (fired) violations.push_back(*fired);
      rows.push_back(result_row(rule.metric, rule.column, std::nullopt, b, c, d, pct, fired ? "violation" : "ok",
                                fired ? *fired : fmt::format("{} within range", label)));
    }
    if (require_groups && !group_by.empty()) {
      // The union over all kept profiles, so a group seen in just one of them is still expected.
      // The set also reports missing groups in sorted order. Groups that are new in this run are
      // not reported.
      std::set<std::string> baseline_groups;
      for (const Json& p : profiles)
        if (p.is_object())
          if (auto it = p.find("__groups"); it != p.end() && it->is_object())
            for (const auto& [k, v] : it->items()) baseline_groups.insert(k);
      const Json& current_groups = profile["__groups"];
      for (const std::string& g : baseline_groups) {
        if (current_groups.contains(g)) continue;
        std::string detail = fmt::format("group '{}' was in the baseline and is not here", g);
        violations.push_back(detail);
        // The figures stand for presence, not for the group's row count: 1 before and 0 now, hence
        // a change of -1 and -100 percent.
        rows.push_back(result_row("group_present", std::nullopt, g, 1.0, 0.0, -1.0, -100.0, "violation", detail));
      }
    }
  }

  // 10. Output.
  std::vector<JsonValue> landed;
  for (Json& r : rows) landed.emplace_back(std::move(r));
  // Happens when there is a history but no rules are configured and no expected group is missing.
  if (landed.empty()) {
    // DuckDB cannot type an empty result from no rows: the result columns, no rows.
    TRY(run_duckdb_cli(call.ctx, call.database,
                       fmt::format("CREATE OR REPLACE TABLE {} (metric VARCHAR, \"column\" VARCHAR, \"group\" VARCHAR, "
                                   "baseline_value DOUBLE, current_value DOUBLE, change DOUBLE, change_pct DOUBLE, "
                                   "status VARCHAR, detail VARCHAR);",
                                   quote_ident(node_id)),
                       false));
  } else {
    TRY(spill_rows_to_table(call.ctx.duckdb_bin, call.database, node_id, landed, std::nullopt, call.ctx.cancel.get()));
  }

  // 11. State.
  if (accepted_path) {
    fs::path observed = *accepted_path;
    // For a state file named "orders.json" this gives "orders.observed.json" next to it. It is
    // written directly, not as pending state, so it is there for a run that fails the gate too.
    observed.replace_extension("observed.json");
    std::error_code ec;
    fs::create_directories(observed.parent_path(), ec);
    // The observed file is best effort: a folder that cannot be made, or a failed write, does not
    // change the outcome of the step.
    if (!ec) {
      Json doc = Json::object();
      doc["at"] = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                              std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
      // Violations are tested first; "ok" therefore means that a history existed and nothing was
      // violated, though some rules may have been "unknown".
      doc["status"] = !violations.empty() ? "violation" : profiles.empty() ? "first_run" : "ok";
      doc["violations"] = violations;
      doc["profile"] = profile;
      // Replaced whole, so that `baseline accept` never reads half a profile.
      (void)write_file_atomically(observed, json_to_pretty(doc), false);
    }
    std::vector<Json> kept = profiles;
    kept.push_back(profile);
    // Drops the oldest profiles from the front, as new ones are added at the back. With a history
    // of 7 and 7 profiles already kept, the list grows to 8 and the first one goes.
    if (kept.size() > history) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(history));
    Json doc = Json::object();
    doc["profiles"] = Json(kept);
    if (call.pending) {
      StatePiece piece;
      piece.path = *accepted_path;
      expect_state_text(piece, read_text);
      piece.document = std::move(doc);
      push_pending_state(*call.pending, std::move(piece));
    }
  }

  // 12. Outcome.
  if (!violations.empty() && mode == "gate")
    return std::unexpected(EngineError::query(
        fmt::format("baseline: this run does not look like the ones before it. {}", fmt::join(violations, "; "))));
  // Any mode other than "gate" ends here: the step succeeds and the violations appear in its
  // summary.
  if (!violations.empty())
    return fmt::format("baseline: {} finding(s) reported - {}", violations.size(), fmt::join(violations, "; "));
  return fmt::format("baseline: {} rule(s) checked, all within range", rules.size());
}

}  // namespace sorbel

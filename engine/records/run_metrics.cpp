#include "engine/records/run_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/utf8.h"
#include "engine/records/forms/operational_forms.h"
#include "engine/records/run_history.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

struct Section {
  std::string_view name;
  std::string_view help;
};

constexpr Section kSections[] = {
    {"sorbel_run_last_status",
     "1 when the pipeline's most recent run succeeded, 0 when it failed or was cancelled."},
    {"sorbel_run_last_unchanged",
     "1 when the most recent run checked its sources, found nothing changed and wrote nothing. "
     "Such a run is a success, so sorbel_run_last_status is 1 for it too - this is what "
     "separates a poll that is working and finding nothing from one that is ingesting."},
    {"sorbel_run_last_duration_seconds", "Wall-clock duration of the most recent run."},
    {"sorbel_run_last_rows", "Rows written across all sinks in the most recent run."},
    {"sorbel_run_last_timestamp_seconds", "Unix time the most recent run started."},
    {"sorbel_runs_window",
     "Runs by status within the retained history window (not a lifetime counter)."},
    {"sorbel_node_last_duration_seconds",
     "Per-node duration of the most recent run, by component. \"The run got slower\" answered "
     "by which stage, not by polling the UI."},
    {"sorbel_node_last_rows",
     "Rows each node reported in the most recent run. Absent is not zero: a node the run never "
     "reached emits nothing."},
    {"sorbel_metrics_pipelines", "Pipelines contributing a label value to this document."},
    {"sorbel_metrics_pipelines_omitted",
     "Pipelines left out because the label budget was reached. Alert on this being above zero: "
     "those pipelines are not being monitored."},
};

struct Pipeline {
  std::string name;
  std::vector<RunRecord> history;
  std::optional<std::int64_t> newest_at;  // Unix seconds of the newest run's `at`
};

// Milliseconds as seconds: the shortest decimal that reads back as the same double, never in
// exponent form (1500 -> "1.5", 2000 -> "2", 7 -> "0.007").
std::string seconds_text(std::uint64_t ms) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<double>(ms) / 1000.0,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::optional<std::int64_t> unix_seconds(std::string_view at) {
  auto t = utc_time_from_text(at);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t).time_since_epoch().count();
}

std::string pipeline_label(const std::string& name) {
  return fmt::format("pipeline=\"{}\"", escape_prometheus_label(name));
}

std::string node_labels(const std::string& pipeline, const NodeMetric& n) {
  std::string out = fmt::format("{},node=\"{}\"", pipeline_label(pipeline),
                                escape_prometheus_label(n.node));
  if (n.component) out += fmt::format(",component=\"{}\"", escape_prometheus_label(*n.component));
  return out;
}

}  // namespace

std::string escape_prometheus_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

Result<std::string> render_prometheus_metrics(const fs::path& ws, KnownHistory known) {
  const fs::path runs = ws / "runs";
  std::error_code ec;
  fs::directory_iterator it(runs, ec), end;
  if (ec) return other_error(fmt::format("cannot list {}: {}", runs.string(), ec.message()));
  std::vector<Pipeline> pipelines;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    Pipeline entry{p.stem().string(), {}, std::nullopt};
    // A label value must be text.
    if (!is_valid_utf8(entry.name)) continue;
    entry.history = known.records && entry.name == known.pipeline
                        ? *known.records
                        : load_run_history(ws, entry.name);
    if (entry.history.empty()) continue;
    entry.newest_at = unix_seconds(entry.history.back().at);
    pipelines.push_back(std::move(entry));
  }
  // Newest run first (an unreadable time counts as 0); ties by name.
  std::sort(pipelines.begin(), pipelines.end(), [](const Pipeline& a, const Pipeline& b) {
    std::int64_t ta = a.newest_at.value_or(0), tb = b.newest_at.value_or(0);
    if (ta != tb) return ta > tb;
    return a.name < b.name;
  });
  std::size_t omitted = 0;
  if (pipelines.size() > kMetricsPipelineBudget) {
    omitted = pipelines.size() - kMetricsPipelineBudget;
    pipelines.resize(kMetricsPipelineBudget);
  }
  std::string lines[8];
  for (const auto& p : pipelines) {
    const RunRecord& newest = p.history.back();
    const std::string label = pipeline_label(p.name);
    lines[0] += fmt::format("{}{{{}}} {}\n", kSections[0].name, label, newest.status == "ok" ? 1 : 0);
    lines[1] += fmt::format("{}{{{}}} {}\n", kSections[1].name, label, newest.unchanged ? 1 : 0);
    lines[2] += fmt::format("{}{{{}}} {}\n", kSections[2].name, label,
                            seconds_text(newest.duration_ms));
    lines[3] += fmt::format("{}{{{}}} {}\n", kSections[3].name, label, newest.rows);
    if (p.newest_at)
      lines[4] += fmt::format("{}{{{}}} {}\n", kSections[4].name, label, *p.newest_at);
    std::uint64_t ok = 0, error = 0, cancelled = 0, unchanged = 0;
    for (const auto& r : p.history) {
      if (r.status == "ok" && !r.unchanged) ++ok;
      if (r.status == "error") ++error;
      if (r.status == "cancelled") ++cancelled;
      if (r.unchanged) ++unchanged;
    }
    for (auto [bucket, count] : {std::pair<std::string_view, std::uint64_t>{"ok", ok},
                                 {"error", error},
                                 {"cancelled", cancelled},
                                 {"unchanged", unchanged}}) {
      lines[5] += fmt::format("{}{{{},status=\"{}\"}} {}\n", kSections[5].name, label, bucket, count);
    }
    for (const auto& n : newest.nodes) {
      if (n.durationMs)
        lines[6] += fmt::format("{}{{{}}} {}\n", kSections[6].name, node_labels(p.name, n),
                                seconds_text(*n.durationMs));
      if (n.rows)
        lines[7] += fmt::format("{}{{{}}} {}\n", kSections[7].name, node_labels(p.name, n), *n.rows);
    }
  }
  std::string doc;
  auto header = [&](const Section& s) {
    doc += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", s.name, s.help, s.name);
  };
  for (int i = 0; i < 8; ++i) {
    header(kSections[i]);
    doc += lines[i];
  }
  header(kSections[8]);
  doc += fmt::format("{} {}\n", kSections[8].name, pipelines.size());
  header(kSections[9]);
  doc += fmt::format("{} {}\n", kSections[9].name, omitted);
  return doc;
}

Result<void> write_metrics_file(const fs::path& ws, KnownHistory known) {
  TRY_ASSIGN(std::string doc, render_prometheus_metrics(ws, known));
  const fs::path logs = ws / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", logs.string(), ec.message()));
  const fs::path target = logs / "sorbel_metrics.prom";
  if (auto written = write_file_atomically(target, doc, /*sync=*/false); !written)
    return other_error(written.error().message());
  return {};
}

}  // namespace sorbel

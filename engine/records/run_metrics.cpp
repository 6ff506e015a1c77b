#include "engine/records/run_metrics.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/utf8.h"
#include "engine/exec/run_records/store_lock.h"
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

namespace {

constexpr std::size_t kPipelineFamilies = 8;
using PipelineLines = std::array<std::string, kPipelineFamilies>;

// One pipeline's lines of the eight families that carry a pipeline label, from its history.
PipelineLines pipeline_lines(const Pipeline& p) {
  PipelineLines lines;
  const RunRecord& newest = p.history.back();
  const std::string label = pipeline_label(p.name);
  lines[0] += fmt::format("{}{{{}}} {}\n", kSections[0].name, label, newest.status == "ok" ? 1 : 0);
  lines[1] += fmt::format("{}{{{}}} {}\n", kSections[1].name, label, newest.unchanged ? 1 : 0);
  lines[2] += fmt::format("{}{{{}}} {}\n", kSections[2].name, label, seconds_text(newest.duration_ms));
  lines[3] += fmt::format("{}{{{}}} {}\n", kSections[3].name, label, newest.rows);
  if (p.newest_at) lines[4] += fmt::format("{}{{{}}} {}\n", kSections[4].name, label, *p.newest_at);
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
      lines[6] += fmt::format("{}{{{}}} {}\n", kSections[6].name, node_labels(p.name, n), seconds_text(*n.durationMs));
    if (n.rows) lines[7] += fmt::format("{}{{{}}} {}\n", kSections[7].name, node_labels(p.name, n), *n.rows);
  }
  return lines;
}

// A pipeline as the document holds it: its name, the Unix seconds it is ordered by (0 when its
// newest run has no readable start) and its lines.
struct Entry {
  std::string name;
  std::int64_t at = 0;
  PipelineLines lines;
};

// Newest run first (an unreadable time counts as 0); ties by name.
void order_entries(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.name < b.name;
  });
}

std::string document_of(const std::vector<Entry>& entries, std::size_t omitted) {
  std::string doc;
  auto header = [&](const Section& s) {
    doc += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", s.name, s.help, s.name);
  };
  for (std::size_t i = 0; i < kPipelineFamilies; ++i) {
    header(kSections[i]);
    for (const Entry& e : entries) doc += e.lines[i];
  }
  header(kSections[8]);
  doc += fmt::format("{} {}\n", kSections[8].name, entries.size());
  header(kSections[9]);
  doc += fmt::format("{} {}\n", kSections[9].name, omitted);
  return doc;
}

Entry entry_of(Pipeline p) {
  Entry e{p.name, p.newest_at.value_or(0), pipeline_lines(p)};
  return e;
}

// The label value of a sample line's first label, which is "pipeline" in every line of the
// eight pipeline families, as written (still escaped); none for any other line.
std::optional<std::string_view> escaped_pipeline_of(std::string_view line, std::string_view family) {
  if (!line.starts_with(family)) return std::nullopt;
  line.remove_prefix(family.size());
  constexpr std::string_view kOpen = "{pipeline=\"";
  if (!line.starts_with(kOpen)) return std::nullopt;
  line.remove_prefix(kOpen.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == '"') return line.substr(0, i);
  }
  return std::nullopt;
}

std::string unescaped_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      out.push_back(text[i] == 'n' ? '\n' : text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A document this file wrote, cut into its ten sections' sample lines; none for any other text.
std::optional<std::array<std::string_view, std::size(kSections)>> sections_of(std::string_view doc) {
  std::array<std::string_view, std::size(kSections)> bodies;
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    const Section& s = kSections[i];
    const std::string head = fmt::format("# HELP {} {}\n# TYPE {} gauge\n", s.name, s.help, s.name);
    if (!doc.starts_with(head)) return std::nullopt;
    doc.remove_prefix(head.size());
    const std::size_t next = doc.find("# HELP ");
    bodies[i] = doc.substr(0, next);
    doc.remove_prefix(bodies[i].size());
    if (bodies[i].empty() ? false : !bodies[i].ends_with('\n')) return std::nullopt;
  }
  if (!doc.empty()) return std::nullopt;
  return bodies;
}

template <typename F>
bool each_line(std::string_view body, F&& f) {
  while (!body.empty()) {
    const std::size_t nl = body.find('\n');
    if (nl == std::string_view::npos) return false;
    if (!f(body.substr(0, nl + 1))) return false;
    body.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

std::optional<std::string> updated_metrics_document(std::string_view document, KnownHistory known) {
  if (!known.records || known.records->empty() || !is_valid_utf8(known.pipeline)) return std::nullopt;
  auto bodies = sections_of(document);
  if (!bodies) return std::nullopt;
  // Left out pipelines cannot be read back: only a whole render says which they are.
  if ((*bodies)[9] != fmt::format("{} 0\n", kSections[9].name)) return std::nullopt;

  // The pipelines in document order (every one has its line in the first family), each with
  // the start its order follows.
  struct Held {
    std::string_view label;  // as written, escaped
    std::int64_t at = 0;
  };
  std::vector<Held> held;
  std::unordered_map<std::string_view, std::size_t> rank;
  const std::string own_label = escape_prometheus_label(known.pipeline);
  bool own_held = false;
  if (!each_line((*bodies)[0], [&](std::string_view line) {
        auto label = escaped_pipeline_of(line, kSections[0].name);
        if (!label || rank.contains(*label)) return false;
        if (*label == own_label) {
          own_held = true;
          return true;
        }
        rank.emplace(*label, held.size());
        held.push_back(Held{*label, 0});
        return true;
      }))
    return std::nullopt;
  if ((*bodies)[8] != fmt::format("{} {}\n", kSections[8].name, held.size() + (own_held ? 1 : 0)))
    return std::nullopt;
  if (held.size() + 1 > kMetricsPipelineBudget) return std::nullopt;
  if (!each_line((*bodies)[4], [&](std::string_view line) {
        auto label = escaped_pipeline_of(line, kSections[4].name);
        if (!label) return false;
        if (*label == own_label) return true;
        auto it = rank.find(*label);
        if (it == rank.end()) return false;
        const std::string_view digits = line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), held[it->second].at);
        return ec == std::errc() && end == digits.data() + digits.size();
      }))
    return std::nullopt;

  // Where the pipeline goes: before the first held pipeline that sorts after it (newest run
  // first, an unreadable start as 0, ties by name).
  Pipeline own{std::string(known.pipeline), *known.records, unix_seconds(known.records->back().at)};
  const std::int64_t own_at = own.newest_at.value_or(0);
  std::size_t insert_at = held.size();
  for (std::size_t k = 0; k < held.size(); ++k) {
    const Held& h = held[k];
    const bool after = h.at != own_at ? h.at < own_at
                       : h.label.find('\\') == std::string_view::npos ? h.label > known.pipeline
                                                                       : unescaped_label(h.label) > known.pipeline;
    if (after) {
      insert_at = k;
      break;
    }
  }
  const PipelineLines lines = pipeline_lines(own);

  std::string doc;
  doc.reserve(document.size() + 4096);
  for (std::size_t i = 0; i < kPipelineFamilies; ++i) {
    const Section& s = kSections[i];
    doc += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", s.name, s.help, s.name);
    bool placed = false;
    if (!each_line((*bodies)[i], [&](std::string_view line) {
          auto label = escaped_pipeline_of(line, s.name);
          if (!label) return false;
          if (*label == own_label) return true;
          auto it = rank.find(*label);
          if (it == rank.end()) return false;
          if (!placed && it->second >= insert_at) {
            doc += lines[i];
            placed = true;
          }
          doc += line;
          return true;
        }))
      return std::nullopt;
    if (!placed) doc += lines[i];
  }
  doc += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", kSections[8].name, kSections[8].help,
                     kSections[8].name, kSections[8].name, held.size() + 1);
  doc += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} 0\n", kSections[9].name, kSections[9].help,
                     kSections[9].name, kSections[9].name);
  return doc;
}

Result<std::string> render_prometheus_metrics(const fs::path& ws, KnownHistory known) {
  const fs::path runs = ws / "runs";
  std::error_code ec;
  fs::directory_iterator it(runs, ec), end;
  if (ec) return other_error(fmt::format("cannot list {}: {}", runs.string(), ec.message()));
  std::vector<Entry> entries;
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
    entries.push_back(entry_of(std::move(entry)));
  }
  order_entries(entries);
  std::size_t omitted = 0;
  if (entries.size() > kMetricsPipelineBudget) {
    omitted = entries.size() - kMetricsPipelineBudget;
    entries.resize(kMetricsPipelineBudget);
  }
  return document_of(entries, omitted);
}

Result<void> write_metrics_file(const fs::path& ws, KnownHistory known) {
  const fs::path logs = ws / "logs";
  const fs::path target = logs / "sorbel_metrics.prom";
  // Two runs ending together would each put their own pipeline into what the other read.
  TRY_ASSIGN(StoreLock lock, acquire_store_lock(ws, "metrics"));
  std::optional<std::string> doc;
  if (known.records)
    if (auto text = read_utf8_text_file(target, kMaxMetricsDocumentBytes)) doc = updated_metrics_document(*text, known);
  if (!doc) {
    TRY_ASSIGN(std::string rendered, render_prometheus_metrics(ws, known));
    doc = std::move(rendered);
  }
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", logs.string(), ec.message()));
  if (auto written = write_file_atomically(target, *doc, /*sync=*/false); !written)
    return other_error(written.error().message());
  return {};
}

}  // namespace sorbel

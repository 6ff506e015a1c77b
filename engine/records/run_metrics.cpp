#include "engine/records/run_metrics.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <utility>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/file_text.h"
#include "engine/base/unique_fd.h"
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

// The number of lines of a section body (every line ends in a newline).
std::size_t line_count(std::string_view body) {
  std::size_t n = 0;
  for (const char* p = body.data(), *end = body.data() + body.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p)
    ++n;
  return n;
}

// The lines of one pipeline in a section body: they begin with `head` (the family name, "{",
// the pipeline label and its closing quote) followed by "}" or ",", and stand together. The
// byte range they take (empty at the end of the body when there are none) and how many there
// are; none when `head` occurs anywhere else, which a document this file wrote never shows.
struct Block {
  std::size_t begin = 0, end = 0, lines = 0;
};
std::optional<Block> pipeline_block(std::string_view body, std::string_view head) {
  auto find = [&](std::size_t from) -> std::size_t {
    if (from >= body.size()) return std::string_view::npos;
    const void* hit = ::memmem(body.data() + from, body.size() - from, head.data(), head.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - body.data()) : std::string_view::npos;
  };
  auto line_of_head_at = [&](std::size_t at) {
    return (at == 0 || body[at - 1] == '\n') && at + head.size() < body.size() &&
           (body[at + head.size()] == '}' || body[at + head.size()] == ',');
  };
  Block block{body.size(), body.size(), 0};
  const std::size_t first = find(0);
  if (first == std::string_view::npos) return block;
  if (!line_of_head_at(first)) return std::nullopt;
  block.begin = block.end = first;
  while (block.end < body.size() && body.compare(block.end, head.size(), head) == 0 && line_of_head_at(block.end)) {
    block.end = body.find('\n', block.end) + 1;
    ++block.lines;
  }
  if (find(block.end) != std::string_view::npos) return std::nullopt;
  return block;
}

// The value of a sample line (its text after the last space, without the newline).
std::string_view sample_value(std::string_view line) {
  const std::size_t space = line.rfind(' ');
  return line.substr(space + 1, line.size() - space - 2);
}

// A document as pieces: views into the document it was made from and into texts of its own.
struct DocumentPieces {
  std::deque<std::string> own;  // never moves what it holds
  std::vector<std::string_view> pieces;
  void add(std::string_view piece) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  void add_own(std::string text) { add(own.emplace_back(std::move(text))); }
  std::string joined() const {
    std::size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    std::string out;
    out.reserve(size);
    for (auto piece : pieces) out.append(piece);
    return out;
  }
};

// updated_metrics_document, as pieces of `document` and new lines.
std::optional<DocumentPieces> updated_metrics_pieces(std::string_view document, KnownHistory known) {
  if (!known.records || known.records->empty() || !is_valid_utf8(known.pipeline)) return std::nullopt;
  auto bodies = sections_of(document);
  if (!bodies) return std::nullopt;
  // The pipelines left out are known by their number alone; which they are is not needed: each
  // is older than every pipeline written, and only the pipeline of `known` changes its place.
  std::size_t omitted = 0;
  {
    const std::string_view body = (*bodies)[9];
    const std::string head = fmt::format("{} ", kSections[9].name);
    if (!body.starts_with(head) || !body.ends_with('\n')) return std::nullopt;
    const std::string_view digits = body.substr(head.size(), body.size() - head.size() - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), omitted);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::nullopt;
  }

  // Every other pipeline's lines are copied as they stand; what is checked is what a document
  // this file wrote always shows: one line per pipeline in the first four families, four in the
  // window family, at most one timestamp each, the count it states, and the pipeline's own
  // lines together in each family.
  const std::string own_label = escape_prometheus_label(known.pipeline);
  std::array<std::string, kPipelineFamilies> heads;
  std::array<Block, kPipelineFamilies> blocks;
  for (std::size_t i = 0; i < kPipelineFamilies; ++i) {
    heads[i] = fmt::format("{}{{pipeline=\"{}\"", kSections[i].name, own_label);
    auto block = pipeline_block((*bodies)[i], heads[i]);
    if (!block) return std::nullopt;
    blocks[i] = *block;
  }
  const bool own_held = blocks[0].lines == 1;
  // The first family names the pipelines, one line each.
  std::size_t pipelines = 0;
  for (std::string_view body = (*bodies)[0]; !body.empty(); ++pipelines) {
    const std::string_view line = body.substr(0, body.find('\n') + 1);
    if (!escaped_pipeline_of(line, kSections[0].name)) return std::nullopt;
    body.remove_prefix(line.size());
  }
  if ((*bodies)[8] != fmt::format("{} {}\n", kSections[8].name, pipelines)) return std::nullopt;
  for (std::size_t i : {1, 2, 3, 5}) {
    const std::size_t per = i == 5 ? 4 : 1;
    if (line_count((*bodies)[i]) != per * pipelines || blocks[i].lines != (own_held ? per : 0)) return std::nullopt;
  }
  if (blocks[0].lines > 1 || line_count((*bodies)[4]) > pipelines || blocks[4].lines > (own_held ? 1 : 0))
    return std::nullopt;
  for (std::size_t i : {6, 7})
    if (!own_held && blocks[i].lines != 0) return std::nullopt;
  const std::size_t held = pipelines - (own_held ? 1 : 0);
  // A document that left pipelines out wrote as many as it could.
  if (pipelines > kMetricsPipelineBudget || (omitted > 0 && pipelines != kMetricsPipelineBudget)) return std::nullopt;
  // Whether the pipeline was counted before, written or left out: a history of more than this
  // run was there (a history that did not read starts again with the run alone).
  const bool counted = own_held || (omitted > 0 && known.records->size() > 1);
  const std::size_t total = pipelines + omitted + (counted ? 0 : 1);
  const bool over = total > kMetricsPipelineBudget;

  // The pipelines that stay before this one: from the top of the order, while a pipeline's
  // newest run is newer (an unreadable start as 0), or as new and its name sorts first. A run
  // just recorded is the newest, so this usually stops at the first.
  Pipeline own{std::string(known.pipeline), *known.records, unix_seconds(known.records->back().at)};
  const std::int64_t own_at = own.newest_at.value_or(0);
  std::vector<std::string_view> before;  // escaped labels, in document order
  {
    std::string_view firsts = (*bodies)[0], stamps = (*bodies)[4];
    // The line at `at`, past the pipeline's own lines; empty at the end.
    auto next_line = [](std::string_view body, const Block& skip, std::size_t& at) -> std::string_view {
      if (at == skip.begin) at = skip.end;
      if (at >= body.size()) return {};
      return body.substr(at, body.find('\n', at) + 1 - at);
    };
    std::size_t at0 = 0, at4 = 0;
    while (true) {
      const std::string_view line = next_line(firsts, blocks[0], at0);
      if (line.empty()) break;
      auto label = escaped_pipeline_of(line, kSections[0].name);
      if (!label) return std::nullopt;
      std::int64_t at = 0;
      const std::string_view stamp = next_line(stamps, blocks[4], at4);
      if (!stamp.empty()) {
        auto stamp_label = escaped_pipeline_of(stamp, kSections[4].name);
        if (!stamp_label) return std::nullopt;
        if (*stamp_label == *label) {
          const std::string_view digits = sample_value(stamp);
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
          if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
          at4 += stamp.size();
        }
      }
      const bool after = at != own_at ? at < own_at
                         : label->find('\\') == std::string_view::npos ? *label > known.pipeline
                                                                        : unescaped_label(*label) > known.pipeline;
      if (after) break;
      before.push_back(*label);
      at0 += line.size();
    }
  }

  // Past the budget the pipeline last in the order is left out. When that is the pipeline of
  // `known` while it was written, a pipeline left out before may be newer: only a whole render
  // says which.
  const bool own_last = before.size() == held;
  if (over && own_held && own_last) return std::nullopt;
  const bool own_written = !over || own_held || !own_last;
  // The pipeline that makes way for it: the last written, whose lines end every family.
  std::array<std::size_t, kPipelineFamilies> ends;
  for (std::size_t i = 0; i < kPipelineFamilies; ++i) ends[i] = (*bodies)[i].size();
  if (over && !own_held && own_written) {
    const std::string_view firsts = (*bodies)[0];
    const std::size_t from = firsts.rfind('\n', firsts.size() - 2);
    const std::string_view last_line = firsts.substr(from == std::string_view::npos ? 0 : from + 1);
    auto last = escaped_pipeline_of(last_line, kSections[0].name);
    if (!last) return std::nullopt;
    for (std::size_t i = 0; i < kPipelineFamilies; ++i) {
      auto block = pipeline_block((*bodies)[i], fmt::format("{}{{pipeline=\"{}\"", kSections[i].name, *last));
      if (!block || block->end != (*bodies)[i].size()) return std::nullopt;
      ends[i] = block->begin;
    }
  }
  const std::size_t written = over ? kMetricsPipelineBudget : held + 1;

  PipelineLines lines = pipeline_lines(own);
  DocumentPieces doc;
  for (std::size_t i = 0; i < kPipelineFamilies; ++i) {
    const Section& s = kSections[i];
    const std::string_view body = (*bodies)[i].substr(0, ends[i]);
    const Block& own_block = blocks[i];
    // Where this pipeline's lines go: after the lines of the pipelines that stay before it, which
    // lead every family in the same order (a pipeline may have no line in some).
    std::size_t place = 0, next = 0;
    while (place < body.size() && next < before.size()) {
      if (place == own_block.begin && own_block.lines > 0) {
        place = own_block.end;
        continue;
      }
      const std::string_view line = body.substr(place, body.find('\n', place) + 1 - place);
      auto label = escaped_pipeline_of(line, s.name);
      if (!label) return std::nullopt;
      while (next < before.size() && before[next] != *label) ++next;
      if (next == before.size()) break;
      place += line.size();
    }
    if (place == own_block.begin) place = own_block.end;
    // The body without this pipeline's old lines, with its new ones at `place`.
    auto copy = [&](std::size_t from, std::size_t to) {
      if (from >= to) return;
      if (own_block.end <= from || own_block.begin >= to) {
        doc.add(body.substr(from, to - from));
        return;
      }
      doc.add(body.substr(from, own_block.begin - from));
      if (own_block.end < to) doc.add(body.substr(own_block.end, to - own_block.end));
    };
    doc.add_own(fmt::format("# HELP {} {}\n# TYPE {} gauge\n", s.name, s.help, s.name));
    copy(0, place);
    if (own_written) doc.add_own(std::move(lines[i]));
    copy(place, body.size());
  }
  doc.add_own(fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", kSections[8].name, kSections[8].help,
                          kSections[8].name, kSections[8].name, written));
  doc.add_own(fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", kSections[9].name, kSections[9].help,
                          kSections[9].name, kSections[9].name, total - written));
  return doc;
}

}  // namespace

std::optional<std::string> updated_metrics_document(std::string_view document, KnownHistory known) {
  auto pieces = updated_metrics_pieces(document, known);
  if (!pieces) return std::nullopt;
  return pieces->joined();
}

Result<std::string> render_prometheus_metrics(const fs::path& ws, KnownHistory known) {
  const fs::path runs = ws / "runs";
  std::error_code ec;
  fs::directory_iterator it(runs, ec), end;
  if (ec) return other_error(fmt::format("cannot list {}: {}", runs.string(), ec.message()));
  std::vector<Entry> entries;
  // The known history stands for its file, which may not be in place yet.
  auto add = [&](Pipeline entry) {
    if (entry.history.empty()) return;
    entry.newest_at = unix_seconds(entry.history.back().at);
    entries.push_back(entry_of(std::move(entry)));
  };
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    Pipeline entry{p.stem().string(), {}, std::nullopt};
    // A label value must be text.
    if (!is_valid_utf8(entry.name)) continue;
    if (known.records && entry.name == known.pipeline) continue;
    entry.history = load_run_history(ws, entry.name);
    add(std::move(entry));
  }
  if (known.records && is_valid_utf8(known.pipeline))
    add(Pipeline{std::string(known.pipeline), *known.records, std::nullopt});
  order_entries(entries);
  std::size_t omitted = 0;
  if (entries.size() > kMetricsPipelineBudget) {
    omitted = entries.size() - kMetricsPipelineBudget;
    entries.resize(kMetricsPipelineBudget);
  }
  return document_of(entries, omitted);
}

namespace {

fs::path metrics_file_path(const fs::path& ws) { return ws / "logs" / "sorbel_metrics.prom"; }

}  // namespace

MetricsFileCopy::MetricsFileCopy(MetricsFileCopy&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      file_(std::exchange(other.file_, std::nullopt)) {}

MetricsFileCopy& MetricsFileCopy::operator=(MetricsFileCopy&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    file_ = std::exchange(other.file_, std::nullopt);
  }
  return *this;
}

MetricsFileCopy::~MetricsFileCopy() { release(); }

void MetricsFileCopy::release() noexcept {
  if (bytes_) ::munmap(bytes_, mapped_);
  bytes_ = nullptr;
  size_ = mapped_ = 0;
  file_.reset();
}

MetricsFileCopy MetricsFileCopy::read(const fs::path& ws) {
  MetricsFileCopy copy;
  // Opened without blocking: a named pipe in the file's place would otherwise hold the open.
  UniqueFd fd(::open(metrics_file_path(ws).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return copy;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxMetricsDocumentBytes)
    return copy;
  // The buffer is faulted in as one call (the pages of a read into fresh memory are otherwise
  // faulted in one at a time, which costs more than the copy), with a byte to spare to see the
  // file's end; a file that has grown since its size was taken is not used.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  const std::size_t mapped = size + 1;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (at == MAP_FAILED) return copy;
  copy.bytes_ = static_cast<char*>(at);
  copy.mapped_ = mapped;
  std::size_t got = 0;
  while (got < mapped) {
    const ssize_t n = ::read(fd.get(), copy.bytes_ + got, mapped - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy.release();
      return copy;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != size || !is_valid_utf8(std::string_view(copy.bytes_, size))) {
    copy.release();
    return copy;
  }
  copy.size_ = size;
  copy.file_ = Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                        st.st_mtim.tv_nsec};
  return copy;
}

std::optional<std::string_view> MetricsFileCopy::text() const {
  if (!file_) return std::nullopt;
  return std::string_view(bytes_, size_);
}

std::optional<std::string_view> MetricsFileCopy::current(const fs::path& ws) const {
  if (!file_) return std::nullopt;
  struct stat st{};
  if (::stat(metrics_file_path(ws).c_str(), &st) != 0) return std::nullopt;
  const Identity now{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                     st.st_mtim.tv_nsec};
  if (now != *file_) return std::nullopt;
  return std::string_view(bytes_, size_);
}

Result<PreparedMetrics> prepare_metrics_file(const fs::path& ws, KnownHistory known, const MetricsFileCopy* early) {
  const fs::path logs = ws / "logs";
  const fs::path target = metrics_file_path(ws);
  // Two runs ending together would each put their own pipeline into what the other read.
  TRY_ASSIGN(StoreLock lock, acquire_store_lock(ws, "metrics"));
  // The current file updated in place, written from its own bytes; or a whole render.
  MetricsFileCopy read_now;
  std::optional<DocumentPieces> doc;
  if (known.records) {
    std::optional<std::string_view> current = early ? early->current(ws) : std::nullopt;
    if (!current) {
      read_now = MetricsFileCopy::read(ws);
      current = read_now.text();
    }
    if (current) doc = updated_metrics_pieces(*current, known);
  }
  if (!doc) {
    TRY_ASSIGN(std::string rendered, render_prometheus_metrics(ws, known));
    doc.emplace();
    doc->add_own(std::move(rendered));
  }
  std::error_code ec;
  fs::create_directories(logs, ec);
  if (ec) return other_error(fmt::format("cannot create {}: {}", logs.string(), ec.message()));
  // Never synced: the histories hold everything it says, and a document that does not read
  // back is rendered again from them.
  auto staged = StagedFile::write(target, doc->pieces, /*sync=*/false);
  if (!staged) return other_error(staged.error().message());
  return PreparedMetrics(std::move(lock), std::move(*staged));
}

Result<void> PreparedMetrics::place() {
  if (auto placed = file_.place_unsynced(); !placed) return other_error(placed.error().message());
  return {};
}

Result<void> write_metrics_file(const fs::path& ws, KnownHistory known) {
  TRY_ASSIGN(PreparedMetrics prepared, prepare_metrics_file(ws, known));
  return prepared.place();
}

}  // namespace sorbel

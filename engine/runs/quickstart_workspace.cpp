/*
 * Builds the sample workspace in memory, puts it on disk and later picks out what to show of the
 * sample run. quickstart_files pairs the CSV text with the generated pipeline JSON, and its
 * relative paths are what the presence check and the writer join to the workspace root. The check
 * is a separate step that has to come first, since the writer replaces an existing file without
 * asking. The last two functions work on a run's captured streams and on its out.csv, so they
 * belong after the run.
 */
#include "engine/runs/quickstart_workspace.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/value.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// Ids 2, 3, 4, 6 and 7 pass the sample filter, so the run shows both kept and dropped rows. The
// row count is repeated in the note text of quickstart_files and must change with this data.
constexpr const char* kQuickstartOrdersCsv =
    "id,region,customer,amount\n"
    "1,EU,Acme,10\n"
    "2,EU,Globex,25\n"
    "3,US,Initech,40\n"
    "4,UK,Umbrella,30\n"
    "5,US,Hooli,15\n"
    "6,EU,Soylent,55\n"
    "7,UK,Vehement,22\n"
    "8,APAC,Massive,8\n";

Json quickstart_node(const char* id, const char* type, int x, const char* label,
                     const char* component, Json properties) {
  Json node = Json::object();
  node["id"] = id;
  node["type"] = type;
  node["position"] = Json{{"x", x}, {"y", 0}};
  Json data = Json::object();
  data["label"] = label;
  data["componentId"] = component;
  data["properties"] = std::move(properties);
  node["data"] = std::move(data);
  return node;
}

// Both ends are node ids and have to match those given in quickstart_pipeline; nothing here checks
// them.
Json quickstart_edge(const char* id, const char* source, const char* target) {
  Json edge = Json::object();
  edge["id"] = id;
  edge["source"] = source;
  edge["target"] = target;
  edge["sourceHandle"] = "main";
  edge["targetHandle"] = "main";
  edge["data"] = Json{{"connectionType", "main"}};
  return edge;
}

Json quickstart_pipeline() {
  // Traced on two rows: id 1 with amount 10 fails the predicate and is dropped, while id 2 with
  // amount 25 passes and gets total 30.0 and tag "EU-Globex".
  Json predicate = Json::object();
  predicate["mode"] = "python";
  predicate["expr"] = "amount >= 20";
  Json total = Json::object();
  total["name"] = "total";
  total["expr"] = "round(amount * 1.2, 2)";
  Json tag = Json::object();
  tag["name"] = "tag";
  tag["expr"] = "f'{region}-{customer}'";

  Json doc = Json::object();
  doc["name"] = "quickstart";
  doc["nodes"] = Json::array({
      quickstart_node("csv", "source", 0, "Orders CSV", "src.csv", Json{{"path", "orders.csv"}}),
      quickstart_node("filter", "transform", 220, "Amount >= 20", "xf.filter",
                      Json{{"predicate", predicate}}),
      quickstart_node("derive", "transform", 440, "Add total", "xf.pyexpr",
                      Json{{"columns", Json::array({total, tag})}}),
      quickstart_node("out", "sink", 660, "Result CSV", "snk.csv", Json{{"path", "out.csv"}}),
  });
  doc["edges"] = Json::array({quickstart_edge("e1", "csv", "filter"),
                              quickstart_edge("e2", "filter", "derive"),
                              quickstart_edge("e3", "derive", "out")});
  return doc;
}

// Lines split at "\n"; a "\r" before a "\n" goes with the break. No empty line follows a
// final break.
void append_quickstart_lines(std::vector<std::string>& lines, const std::string& text) {
  // For example, "a\r\n\nb" gives "a", "" and "b", while "a\n" gives just "a", because start then
  // equals the size and the loop ends.
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Both tests are needed: a line that has the prefix but no "(workspace" is some other message and
// stays visible.
bool is_run_start_line(const std::string& line) {
  return line.rfind("sorbel-runner: ", 0) == 0 && line.find("(workspace") != std::string::npos;
}

}  // namespace

std::vector<QuickstartFile> quickstart_files() {
  return {
      {"orders.csv", kQuickstartOrdersCsv, "  (8 rows of sample data)"},
      {quickstart_pipeline_path(), quickstart_pipeline().dump(2), ""},
  };
}

std::filesystem::path quickstart_pipeline_path() {
  return std::filesystem::path("pipelines") / "quickstart.json";
}

std::expected<void, std::string> check_quickstart_files_absent(const std::filesystem::path& root) {
  for (const QuickstartFile& file : quickstart_files()) {
    std::error_code ec;
    // The error code keeps this call from throwing. A status that cannot be read has the type
    // none, for which exists() is false, so such a path passes as absent.
    auto st = std::filesystem::symlink_status(root / file.path, ec);
    if (std::filesystem::exists(st))
      return std::unexpected(file.path.string() +
                             " already exists. Re-run with --force to overwrite.");
  }
  return {};
}

std::expected<void, std::string> write_quickstart_file(const std::filesystem::path& root,
                                                       const QuickstartFile& file) {
  const std::filesystem::path target = root / file.path;
  std::error_code ec;
  // "orders.csv" has no parent part, so no folder is made for it and ec stays clear. A folder that
  // already exists is no error either.
  if (file.path.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected("writing " + file.path.string() + ": " + ec.message());
  if (auto written = write_file_atomically(target, file.content, /*sync=*/false); !written)
    return std::unexpected("writing " + file.path.string() + ": " + written.error().code.message());
  return {};
}

std::vector<std::string> quickstart_run_lines(std::string_view out, std::string_view err) {
  std::vector<std::string> lines;
  // Each stream is split by itself, so an unfinished last line of the output is not glued to the
  // first error line.
  for (std::string_view stream : {out, err}) {
    std::vector<std::string> split;
    // Invalid UTF-8 becomes U+FFFD, so a child's stray bytes cannot corrupt our own output.
    append_quickstart_lines(split, utf8_lossy_per_byte(stream));
    for (auto& line : split)
      if (!is_run_start_line(line)) lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<std::vector<std::string>> quickstart_output_head(const std::filesystem::path& root,
                                                              std::size_t max_lines) {
  std::ifstream in(root / "out.csv", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  // The count is tested before the read, so no line beyond the limit is taken. A limit of 0 gives
  // an empty list, which differs from the nullopt of a file that cannot be opened.
  while (lines.size() < max_lines && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace sorbel

// `quickstart`: a working pipeline in the current folder in one step.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "engine/context/process_env.h"
#include "engine/base/child_process.h"
#include "engine/base/json_value.h"
#include "runner/commands.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// The expressions in quickstart_pipeline use these header names, and the message printed after
// writing says 8 rows, so changes here have to be carried there.
constexpr const char* kOrdersCsv =
    "id,region,customer,amount\n"
    "1,EU,Acme,10\n"
    "2,EU,Globex,25\n"
    "3,US,Initech,40\n"
    "4,UK,Umbrella,30\n"
    "5,US,Hooli,15\n"
    "6,EU,Soylent,55\n"
    "7,UK,Vehement,22\n"
    "8,APAC,Massive,8\n";

constexpr const char* kDocsUrl = "https://sorbel.dev/docs";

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

// Source and target have to match ids given to quickstart_node.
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

// Builds a straight chain: csv, filter, derive, out. Of the eight sample rows, the amounts 25, 40,
// 30, 55 and 22 meet the predicate; for the row with 25 the expressions give a total of 30 and the
// tag EU-Globex.
Json quickstart_pipeline() {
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

// Writes `content` beside `path` first and renames it over, so a failed write never leaves
// a half-written file in place of a good one. Error: the system's text.
std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      const std::string& content) {
  std::filesystem::path tmp = path;
  // Stays in the target's folder, so that the rename does not normally cross file systems:
  // orders.csv goes through orders.csv.tmp.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes can fail as late as when they reach the system, so they are flushed before
    // the check; the end of the block then closes the stream ahead of the rename.
    out.flush();
    if (!out) {
      // Saved first, because remove can change errno.
      int err = errno;
      std::error_code ignore;
      std::filesystem::remove(tmp, ignore);
      return std::unexpected(std::string(std::strerror(err)));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    return std::unexpected(ec.message());
  }
  return {};
}

// Breaks at \n and drops a \r before it: "a\r\n\nb\r" gives "a", "" and "b\r", as an unterminated
// last line keeps its bytes. A final newline adds no empty line, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r' && end != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The run command's own start line names the workspace; the quickstart has already said
// where it runs, so that line is not repeated.
bool is_run_start_line(const std::string& line) {
  // Both parts are needed: error lines of the run open with the same prefix and must still be
  // shown.
  return line.rfind("sorbel-runner: ", 0) == 0 && line.find("(workspace") != std::string::npos;
}

}  // namespace

// Creates the two files, runs the pipeline through this same executable and shows the result.
// Returns 2 for an unknown flag, a file in the way, or a step that cannot be written or started, 1
// when the run did not succeed, otherwise 0.
int run_quickstart_command(const Args& args) {
  bool force = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--force" || args[i] == "-f") {
      force = true;
      continue;
    }
    std::fprintf(stderr, "sorbel quickstart: unknown flag %s\n", args[i].c_str());
    return 2;
  }

  const std::filesystem::path orders = "orders.csv";
  const std::filesystem::path pipeline = std::filesystem::path("pipelines") / "quickstart.json";
  if (!force) {
    // Both paths are tested before anything is written, so a refusal leaves the folder as it was.
    // symlink_status looks at the link itself, so a dangling link also counts as present.
    for (const auto& p : {orders, pipeline}) {
      std::error_code ec;
      auto st = std::filesystem::symlink_status(p, ec);
      if (std::filesystem::exists(st)) {
        std::fprintf(stderr,
                     "sorbel quickstart: %s already exists. Re-run with --force to overwrite.\n",
                     p.c_str());
        return 2;
      }
    }
  }

  std::printf("\nSorbel quickstart\n\n");
  if (auto w = write_file_replacing(orders, kOrdersCsv); !w) {
    std::fprintf(stderr, "sorbel quickstart: writing %s: %s\n", orders.c_str(), w.error().c_str());
    return 2;
  }
  std::printf("  created  %s  (8 rows of sample data)\n", orders.c_str());

  std::string doc_text = quickstart_pipeline().dump(2);
  {
    std::error_code ec;
    // A folder that is already there is no error, so a repeat with --force passes.
    std::filesystem::create_directories(pipeline.parent_path(), ec);
    std::expected<void, std::string> w;
    if (ec) {
      w = std::unexpected(ec.message());
    } else {
      w = write_file_replacing(pipeline, doc_text);
    }
    if (!w) {
      std::fprintf(stderr, "sorbel quickstart: writing %s: %s\n", pipeline.c_str(), w.error().c_str());
      return 2;
    }
  }
  std::printf("  created  %s\n\nRunning %s ...\n\n", pipeline.c_str(), pipeline.c_str());
  // Shows the progress before the wait: stdout may be fully buffered, and the child's output is
  // printed only once it has ended.
  std::fflush(stdout);

  auto exe = current_exe_path();
  if (!exe) {
    std::fprintf(stderr, "sorbel quickstart: locating this executable: %s\n", exe.error().c_str());
    return 2;
  }
  ChildSpec spec;
  spec.program = *exe;
  // --pipeline is no command name, so dispatch_subcommand takes these words as one headless run;
  // the workspace is the current folder, where orders.csv was just written.
  spec.args = {"--pipeline", pipeline.string(), "--workspace", "."};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.own_process_group = false;  // Ctrl-C reaches the run as it reaches us
  auto child = run_child(spec);
  if (!child) {
    std::fprintf(stderr, "sorbel quickstart: running the pipeline: %s\n",
                 std::strerror(child.error().os_error));
    return 2;
  }
  // The child's stdout comes first and its stderr after it, both on our stdout; how the two were
  // interleaved is not kept.
  for (const std::string* stream : {&child->out, &child->err}) {
    // Invalid UTF-8 becomes U+FFFD, so a child's stray bytes cannot corrupt our own output.
    for (const auto& line : split_lines(utf8_lossy_per_byte(*stream))) {
      if (is_run_start_line(line)) continue;
      std::printf("%s\n", line.c_str());
    }
  }
  std::fflush(stdout);
  // Tested after the output is printed, so the child's own error text stands above this hint.
  if (child->shell_status() != 0) {
    std::fprintf(stderr,
                 "\nsorbel quickstart: the pipeline did not complete. If the DuckDB engine is "
                 "missing, install it with `pip install duckdb-cli` or set SORBEL_DUCKDB_BIN.\n");
    return 1;
  }

  // A missing out.csv is not treated as a failure; the preview is left out.
  std::ifstream out_csv("out.csv", std::ios::binary);
  if (out_csv) {
    std::printf("\nout.csv:\n\n");
    std::string line;
    // Shows at most 8 lines, header included; the count is tested first, so no ninth line is read.
    for (int n = 0; n < 8 && std::getline(out_csv, line); ++n) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::printf("  %s\n", line.c_str());
    }
  }

  std::printf("\nNext:\n");
  std::printf("  sorbel validate            compile-check every pipeline (no engine needed)\n");
  std::printf("  sorbel --pipeline %s\n", pipeline.c_str());
  std::printf("  open %s in the Sorbel studio to edit it visually\n\n", pipeline.c_str());
  std::printf("Docs: %s   Components: sorbel-mcp exposes them to AI agents\n\n", kDocsUrl);
  return 0;
}

}  // namespace sorbel

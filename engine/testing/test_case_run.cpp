#include "engine/testing/test_case_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/context/credentials/bundle_secrets.h"
#include "engine/context/run_params.h"
#include "engine/doc/catalog.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/loop/run_plans.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Sources that read one file named by their "path": a fixture only swaps that path.
constexpr std::array<std::string_view, 13> kFileReadingSources = {
    "src.csv",  "src.json",        "src.jsonl",    "src.parquet", "src.excel",
    "src.xml",  "src.avro",        "src.orc",      "src.fixedwidth", "src.artifact",
    "src.text", "src.pdf",         "src.html"};

struct FixtureReader {
  std::string_view extension, component;
  bool has_header;
};
constexpr std::array<FixtureReader, 6> kFixtureReaders = {{{"csv", "src.csv", true},
                                                           {"tsv", "src.csv", true},
                                                           {"json", "src.json", false},
                                                           {"jsonl", "src.jsonl", false},
                                                           {"ndjson", "src.jsonl", false},
                                                           {"parquet", "src.parquet", false}}};

// The formats a fixture and the source it stands in for must share: what the source parses its
// file as. Sources not listed read any file (or one kind no fixture reader has).
std::optional<std::string_view> parsed_format(std::string_view component_or_extension) {
  static constexpr std::pair<std::string_view, std::string_view> kFormats[] = {
      {"src.csv", "CSV"},      {"csv", "CSV"},       {"tsv", "CSV"},         {"src.json", "JSON"},
      {"src.jsonl", "JSON"},   {"json", "JSON"},     {"jsonl", "JSON"},      {"ndjson", "JSON"},
      {"src.parquet", "Parquet"}, {"parquet", "Parquet"}};
  for (const auto& [name, format] : kFormats)
    if (name == component_or_extension) return format;
  return std::nullopt;
}

bool names_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string fixture_path_text(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::optional<fs::path> find_fixture_file(const std::string& fixture, const fs::path& test_folder,
                                          const fs::path& pipeline) {
  if (fixture.empty()) return std::nullopt;
  if (auto p = test_folder / fixture; names_regular_file(p)) return p;
  if (pipeline.has_parent_path())
    if (auto p = pipeline.parent_path() / fixture; names_regular_file(p)) return p;
  if (names_regular_file(fixture)) return fs::path(fixture);
  return std::nullopt;
}


// Reads the capture file: rows, or why there are none.
std::variant<std::vector<JsonValue>, std::string> read_capture(const fs::path& capture_file) {
  auto text = read_utf8_text_file(capture_file, kMaxCaptureBytes);
  if (!text) return text.error().reason;
  std::vector<JsonValue> rows;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = trim_view(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    auto row = parse_json_text(line);
    if (!row) return fmt::format("unreadable output row: {}", row.error());
    rows.emplace_back(std::move(*row));
  }
  return rows;
}

// The ids of the pipeline's nodes, in document order.
std::vector<std::string> node_ids(const Json& doc) {
  std::vector<std::string> ids;
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array()) return ids;
  for (const auto& n : doc["nodes"])
    if (n.is_object() && n.contains("id") && n["id"].is_string()) ids.push_back(n["id"].get<std::string>());
  return ids;
}

// "no node called x" with ". Did you mean 'y'?" when a node id is near.
std::string missing_node_text(std::string message, const std::string& typed, const Json& doc) {
  if (auto near = closest_name(typed, node_ids(doc))) message += fmt::format(". Did you mean '{}'?", *near);
  return message;
}

// A fixture text that can only be meant as a file: one line ending in an extension a fixture is
// read by. Inline CSV has a header line and rows; inline JSON starts with "[" or "{".
bool names_a_fixture_file(std::string_view fixture) {
  fixture = trim_view(fixture);
  if (fixture.empty() || fixture.find('\n') != std::string_view::npos) return false;
  const std::size_t dot = fixture.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string extension = ascii_lower(fixture.substr(dot + 1));
  return std::any_of(kFixtureReaders.begin(), kFixtureReaders.end(),
                     [&](const FixtureReader& r) { return r.extension == extension; });
}

// The refusal of a fixture file that is not there, with the nearest file of the test's folder.
std::string missing_fixture_text(const std::string& node_id, const std::string& fixture, const fs::path& test_folder,
                                 const fs::path& pipeline) {
  const fs::path tests = test_folder.lexically_normal();
  std::string text = fmt::format("the fixture file {} given to {} is not in {}", fixture, node_id, tests.string());
  if (pipeline.has_parent_path() && pipeline.parent_path().lexically_normal() != tests)
    text += fmt::format(", in {}", pipeline.parent_path().lexically_normal().string());
  text += " or in the current folder";
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(test_folder, ec), end; !ec && it != end; it.increment(ec))
    if (names_regular_file(it->path())) files.push_back(it->path().filename().string());
  std::sort(files.begin(), files.end());
  if (auto near = closest_name(fs::path(fixture).filename().string(), files))
    text += fmt::format(". Did you mean {}?", *near);
  return text;
}

}  // namespace

std::string node_file_part(std::string_view node_id) {
  std::string out(node_id);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::expected<void, std::string> apply_fixture(Json& doc, const std::string& node_id,
                                               const std::string& fixture,
                                               const fs::path& test_folder, const fs::path& pipeline,
                                               const fs::path& inline_file_base) {
  fs::path fixture_path;
  if (auto found = find_fixture_file(fixture, test_folder, pipeline)) {
    fixture_path = *found;
  } else if (names_a_fixture_file(fixture)) {
    return std::unexpected(missing_fixture_text(node_id, std::string(trim_view(fixture)), test_folder, pipeline));
  } else {
    std::string_view start = trim_start_view(fixture);
    bool json = !start.empty() && (start.front() == '[' || start.front() == '{');
    fixture_path = inline_file_base;
    fixture_path += json ? ".json" : ".csv";
    if (auto written = write_file_atomically(fixture_path, fixture, false); !written)
      return std::unexpected(fmt::format("cannot write the input for {}: {}", node_id,
                                         written.error().code.message()));
  }
  const std::string path_text = fixture_path_text(fixture_path.string());

  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array())
    return std::unexpected(std::string("pipeline has no nodes"));
  Json* node = nullptr;
  for (auto& n : doc["nodes"])
    if (n.is_object() && n.contains("id") && n["id"].is_string() && n["id"].get<std::string>() == node_id) {
      node = &n;
      break;
    }
  if (!node) return std::unexpected(missing_node_text(fmt::format("no node called {} to give input to", node_id), node_id, doc));
  if (!node->contains("data") || !(*node)["data"].is_object())
    return std::unexpected(fmt::format("node {} has no data", node_id));
  Json& data = (*node)["data"];
  if (!data.contains("properties")) data["properties"] = Json::object();
  if (!data["properties"].is_object())
    return std::unexpected(fmt::format("node {} properties are not an object", node_id));
  std::string component;
  if (auto it = data.find("componentId"); it != data.end() && it->is_string())
    component = it->get<std::string>();
  // A fixture stands for what a source reads; any other node would lose its own work and its
  // inputs, and the case would test the fixture instead of the pipeline.
  if (!component.empty() && !component.starts_with("src."))
    return std::unexpected(fmt::format(
        "{} is a {}, not a source: a fixture can only be given to a source, in place of what it reads; give it "
        "to the source that feeds {}",
        node_id, component, node_id));

  std::string extension;
  if (auto dot = path_text.rfind('.'); dot != std::string::npos)
    extension = ascii_lower(std::string_view(path_text).substr(dot + 1));
  if (std::find(kFileReadingSources.begin(), kFileReadingSources.end(), component) !=
      kFileReadingSources.end()) {
    // A fixture the source would parse as another format fails in DuckDB's words ("Malformed
    // JSON"), which name neither the fixture nor the case: said here, naming both.
    const auto reads = parsed_format(component);
    const auto holds = parsed_format(extension);
    if (reads && holds && *reads != *holds) {
      const bool inline_rows = fixture_path == inline_file_base.string() + "." + extension;
      return std::unexpected(fmt::format(
          "the fixture given to {} ({}) holds {}, but {} is a {}, which reads {}: give it the rows as {} ({})",
          node_id, inline_rows ? std::string("inline rows") : std::string(trim_view(fixture)), *holds, node_id,
          component, *reads, *reads,
          *reads == "JSON" ? "a .json or .jsonl file, or inline as a JSON array"
          : *reads == "CSV" ? "a .csv file, or inline as CSV text with a header line"
                            : "a .parquet file"));
    }
    data["properties"]["path"] = path_text;
    return {};
  }
  auto reader = std::find_if(kFixtureReaders.begin(), kFixtureReaders.end(),
                             [&](const FixtureReader& r) { return r.extension == extension; });
  if (reader == kFixtureReaders.end())
    return std::unexpected(fmt::format(
        "{} is a {} and does not read a file, so its input has to be given as a fixture FILE this "
        "can read in its place - name one ending .csv, .json, .jsonl, .ndjson or .parquet",
        node_id, component.empty() ? std::string("source") : component));
  data["componentId"] = std::string(reader->component);
  Json props = Json::object();
  props["path"] = path_text;
  if (reader->has_header) props["hasHeader"] = true;
  data["properties"] = std::move(props);
  return {};
}

std::expected<void, std::string> add_capture_node(Json& doc, const std::string& node,
                                                  const fs::path& capture_file) {
  if (!doc.is_object() || !doc.contains("nodes") || !doc["nodes"].is_array())
    return std::unexpected(std::string("pipeline has no nodes"));
  bool found = false;
  for (const auto& n : doc["nodes"])
    found = found || (n.is_object() && n.contains("id") && n["id"] == node);
  if (!found) return std::unexpected(missing_node_text(fmt::format("no node '{}' in this pipeline", node), node, doc));
  Json capture = Json::object();
  capture["id"] = std::string(kCaptureNodeId);
  capture["position"] = Json{{"x", 0}, {"y", 0}};
  Json data = Json::object();
  data["label"] = "test capture";
  data["componentId"] = "snk.json";
  data["properties"] = Json{{"path", fixture_path_text(capture_file.string())}};
  capture["data"] = std::move(data);
  if (!doc.contains("edges") || !doc["edges"].is_array())
    return std::unexpected(std::string("pipeline has no edges"));
  doc["nodes"].push_back(std::move(capture));
  Json edge = Json::object();
  edge["id"] = fmt::format("{}_edge", kCaptureNodeId);
  edge["source"] = node;
  edge["target"] = std::string(kCaptureNodeId);
  edge["data"] = Json{{"connectionType", "main"}};
  doc["edges"].push_back(std::move(edge));
  return {};
}

CaseOutcome run_test_case(const EngineContext& ctx, const fs::path& pipeline,
                          const fs::path& test_folder, const TestCase& test_case,
                          const fs::path& scratch, const std::optional<fs::path>& given_workspace) {
  auto bytes = read_pipeline_bytes(pipeline);
  if (!bytes) return CaseFailure{fmt::format("cannot read {}: {}", pipeline.string(), bytes.error())};
  auto parsed = parse_json_text(strip_bom(*bytes));
  if (!parsed)
    return CaseFailure{fmt::format("{} is not valid JSON: {}", pipeline.string(), parsed.error())};
  Json working = std::move(*parsed);

  // Two node ids can map to one file name ("a/b", "a.b"); each fixture of a case keeps a file
  // of its own, so neither node silently reads the other's rows.
  std::vector<std::string> inline_names;
  for (const auto& [node_id, fixture] : test_case.given) {
    std::string name = "given_" + node_file_part(node_id);
    for (int n = 2; std::find(inline_names.begin(), inline_names.end(), name) != inline_names.end(); ++n)
      name = fmt::format("given_{}_{}", node_file_part(node_id), n);
    inline_names.push_back(name);
    if (auto applied = apply_fixture(working, node_id, fixture, test_folder, pipeline, scratch / name);
        !applied)
      return CaseFailure{applied.error()};
  }

  const fs::path capture_file = scratch / fmt::format("expect_{}.json", node_file_part(test_case.node));
  std::error_code ignored;
  fs::remove(capture_file, ignored);
  if (auto added = add_capture_node(working, test_case.node, capture_file); !added)
    return CaseFailure{added.error()};

  auto loaded = pipeline_doc_from_value(working);
  if (!loaded) return CaseFailure{fmt::format("pipeline did not load: {}", loaded.error())};
  PipelineDoc doc = std::move(*loaded);

  fs::path workspace = given_workspace ? *given_workspace : pipeline.parent_path();
  if (workspace.empty()) workspace = ".";
  EngineContext run_ctx = clone_engine_context(ctx);
  run_ctx.capture_previews = true;
  if (ctx.merge_connections)
    if (auto merged = ctx.merge_connections(workspace, doc); !merged)
      return CaseFailure{merged.error().message()};
  BundleSecretsOptions secrets;
  secrets.vault.cancel = ctx.cancel.get();
  secrets.secret_masks = &run_ctx.bundle_secret_masks;
  if (auto filled = load_bundle_secrets(doc.nodes, workspace, workspace / "secrets.env", secrets); !filled)
    return CaseFailure{filled.error()};
  // Parameters take their declared defaults, as a run without --param does; context variables
  // and date tokens are filled in the same pass.
  if (auto resolved = resolve_run_placeholders(doc, {}, workspace); !resolved)
    return CaseFailure{resolved.error().message()};

  const std::uint64_t case_limit = ctx.settings.test_case_timeout_secs.value_or(kDefaultCaseTimeoutSeconds);
  const bool case_limit_binds = !doc.maxRunSeconds || *doc.maxRunSeconds == 0 || *doc.maxRunSeconds > case_limit;
  if (case_limit_binds) doc.maxRunSeconds = case_limit;

  RunResult result;
  if (!test_case.schema.empty()) {
    // Only a partial run reports each stage's columns and DuckDB types, which the schema check
    // reads; it runs a stage at a time.
    result = run_engine_pipeline_to_target(run_ctx, doc, std::string(kCaptureNodeId), std::nullopt);
  } else {
    // The same stages as one whole run of the part of the pipeline the capture needs: when the
    // stages can share a session they go to DuckDB as one script, which saves a DuckDB start
    // per stage. Nothing a test runs may move saved state on.
    auto partial = partial_doc_to_target(doc, std::string(kCaptureNodeId));
    if (!partial) return CaseFailure{partial.error().message()};
    run_ctx.capture_previews = false;
    run_ctx.no_state_commit = true;
    result = run_engine_pipeline(run_ctx, *partial, std::nullopt);
  }
  if (result.status != RunStatus::Ok) {
    if (case_limit_binds && result.duration_ms >= case_limit * 1000 && !ctx.cancelled())
      return CaseFailure{fmt::format(
          "the case ran longer than its time limit of {}s (SORBEL_TEST_CASE_TIMEOUT) and was stopped",
          case_limit)};
    return CaseFailure{result.error.value_or("the run failed")};
  }
  return CaseRan{read_capture(capture_file), capture_file, std::move(result)};
}

}  // namespace sorbel

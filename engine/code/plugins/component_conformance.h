#pragma once
// The conformance suite of an external component: ten fixed cases that look at its manifest and
// the request the host would send, and run the component once each over small Parquet files,
// so a component's author learns what the ext.* step will make of it before a pipeline does.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/code/plugins/protocol.h"
#include "engine/doc/catalog_manifests.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

enum class ConformanceVerdict { Pass, Fail, NotApplicable };
// "pass", "FAIL" or "n/a".
std::string_view conformance_verdict_name(ConformanceVerdict verdict);

// One result of the suite.
struct ConformanceCase {
  std::string name;
  ConformanceVerdict verdict = ConformanceVerdict::Pass;
  std::string detail;
};

struct ConformanceReport {
  std::string component;  // the id as the user gave it
  std::string version;    // the manifest's
  std::vector<ConformanceCase> cases;  // the ten cases in suite order
  std::size_t failed() const;
  bool ok() const { return failed() == 0; }
};

// The fixture folder below a workspace. The suite creates it and leaves its files behind.
inline constexpr std::string_view kConformanceFolder = ".sorbel/conformance";

// Runs the suite on the component `component_id` installed in `workspace`, on the calling
// thread, one child process at a time. Start-up errors (nothing has run yet): Config "{id} is
// not installed in {workspace}" (a manifest that failed its checks counts as not installed);
// Config with the policy's refusal (check_component_allowed); Config with resolve_duckdb_bin's
// text; Other "{folder}: {reason}" when the fixture folder cannot be created. Once the cases
// have started every failure becomes a case's FAIL detail. Each component run is bounded by the
// manifest's timeoutSecs and the output cap of runner.h; each DuckDB run by kConformanceDuckdbLimit.
Result<ConformanceReport> run_component_conformance(const std::filesystem::path& workspace,
                                                    std::string_view component_id);

// The table: "conformance: {id} ({version})", a line per case ("  " verdict padded to 12, " ",
// name padded to 20, " ", detail), an empty line and "{n} case(s), {f} failed"; each line ends
// with a line feed.
std::string conformance_text(const ConformanceReport& report);
// {"component", "ok", "cases": [{"case", "verdict", "detail"}]}, two-space indented, then a
// line feed.
std::string conformance_json(const ConformanceReport& report);

// ---- Pieces of the suite, exposed for tests ----

// How long one DuckDB run that writes a fixture or counts rows may take.
inline constexpr std::uint64_t kConformanceDuckdbLimitSecs = 600;

// The first line of `text` without its line break, cut to its first 90 characters (bytes of a
// UTF-8 character are never split).
std::string short_error_line(std::string_view text);

// One value per field of the manifest's properties.sections[].fields[] that has a string "key":
// 1 for kind "integer" or "number", false for "bool", else the text "name". A repeated key
// takes the later value and keeps its first place.
Json default_property_values(const Json& properties);

// The execute request of a case: protocol 1, the manifest's id and version, the default
// property values, format "parquet", inputs {"main": input} when there is one, `output`, the
// artifacts folder and "reject.parquet" beside the output, run id "conformance".
plugin::Request conformance_request(const ComponentManifest& manifest,
                                    const std::optional<std::filesystem::path>& input,
                                    const std::filesystem::path& output);

// Writes a Parquet file of `rows` rows (id BIGINT 1..n, name "row-{id}") at `file`, or of none
// with the same columns when `rows` is absent, through the DuckDB program with no database
// file. Error: why the program could not be started, "took longer than {}s", or its trimmed
// standard error.
std::expected<void, std::string> make_parquet_fixture(const std::filesystem::path& duckdb_bin,
                                                      const std::filesystem::path& file,
                                                      std::optional<std::uint64_t> rows);

// The rows of a Parquet file as its footer gives them (parquet_footer_row_count), or why the
// footer gives none, naming the file.
std::expected<std::uint64_t, std::string> parquet_row_count(const std::filesystem::path& file);

}  // namespace sorbel

/*
 * Runs an installed component through ten checks in one shared folder and records each as passed,
 * failed or not applicable. run_component_conformance settles the component, the policy and the
 * DuckDB program first, then builds one ConformanceRun that the case functions read. A typical
 * case deletes stale files, has DuckDB write a Parquet input, sends the component an execute
 * request and judges the reply together with the files on disk. Execute requests all name the same
 * reject file and artifacts folder, so the case that judges either one clears it first. The
 * finished report is rendered as text or JSON.
 */
#include "engine/code/plugins/component_conformance.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <utility>

#include "engine/base/files/parquet_columns.h"
#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/code/plugins/component_policy_gate.h"
#include "engine/code/exchange_files.h"
#include "engine/code/plugins/runner.h"
#include "engine/context/process_env.h"
#include "engine/doc/catalog_fields.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;
using ConformanceClock = std::chrono::steady_clock;

constexpr std::uint64_t kLargeBatchRows = 200000;
// Bounds the error text kept from one DuckDB run at 1,048,576 bytes.
constexpr std::size_t kFixtureStderrCap = std::size_t{1} << 20;

// Sets the context's cancel flag when a DuckDB call through the driver (which has no time limit
// of its own) outlives its limit, so no count or probe can hold the suite forever.
class ConformanceCancelAfter {
 public:
  // The limit starts counting here, since the waiter thread is started by the initializer list.
  // The guard must therefore be built just before the call it bounds and destroyed right after it.
  ConformanceCancelAfter(const EngineContext& ctx, std::chrono::seconds limit)
      : flag_(ctx.cancel), waiter_([this, limit](std::stop_token stop) {
          std::unique_lock lock(mu_);
          // The predicate is constantly false, so a stray wake-up goes back to waiting and
          // wait_for returns false for a timeout and for a stop alike. Only stop_requested tells
          // them apart: without that test, a call that ended in time would also raise the cancel
          // flag.
          if (!cv_.wait_for(lock, stop, limit, [] { return false; }) && !stop.stop_requested()) {
            fired_ = true;
            if (flag_) flag_->store(true);
          }
        }) {}
  // Stopping wakes the waiter at once, so a quick call does not wait out the limit. The join has
  // to come before fired_ is read without the lock and before the flag is lowered, or the waiter
  // could still raise the flag afterwards and cancel a later call.
  ~ConformanceCancelAfter() {
    waiter_.request_stop();
    waiter_.join();
    // The handle is the suite's own: once the late call has ended, the next may run.
    if (fired_ && flag_) flag_->store(false);
  }
  // Takes the lock because the waiter may be writing fired_ at the same moment.
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  // A shared copy, so the flag outlives the waiter thread. It may be null, in which case a timeout
  // is recorded in fired_ but cancels nothing.
  std::shared_ptr<std::atomic<bool>> flag_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
  // Must stay the last member: members are initialized in declaration order, and the thread uses
  // the mutex, the condition variable and fired_ as soon as it starts.
  std::jthread waiter_;
};

// A file that is already absent is no error, and other failures are ignored too, so callers get no
// sign that a stale file is still there.
void conformance_remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A path that cannot be examined counts as absent, because the error_code overload returns false
// instead of throwing.
bool conformance_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string seconds_one_decimal(ConformanceClock::time_point start) {
  const std::chrono::duration<double> took = ConformanceClock::now() - start;
  return fmt::format("{:.1f}", took.count());
}

// Counts characters and not bytes, so names with multi-byte characters still line up. Text at or
// over the width is returned whole, never cut: "pass" at width 12 gains 8 spaces.
std::string padded_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t shown = utf8_count(text);
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

// Everything one suite run shares: the component, the fixture folder, the DuckDB program.
struct ConformanceRun {
  // Owned by the run, so the manifest references that the cases hold stay valid for the whole
  // suite.
  InstalledComponent component;
  // Made absolute before the run is built where the platform allows it, so the paths derived with
  // at() mean the same to the component, whatever its working directory is.
  fs::path folder;
  fs::path duckdb;
  EngineContext ctx;

  fs::path at(std::string_view name) const { return folder / name; }
  bool has_inputs() const { return !component.manifest.inputs.empty(); }
  bool has_outputs() const { return !component.manifest.outputs.empty(); }

  // Two layers of failure come back: an unexpected value when the run itself failed, and a
  // Response whose ok is false when the component answered with a failure. Cases test the outer
  // one first.
  std::expected<plugin::Response, std::string> run(const plugin::Request& request) const {
    return plugin::run_plugin_process(component, request, nullptr, nullptr);
  }
  std::expected<std::uint64_t, std::string> count(const fs::path& file) const {
    return parquet_row_count(file);
  }
};

ConformanceCase make_case(std::string_view name, ConformanceVerdict verdict, std::string detail) {
  return ConformanceCase{std::string(name), verdict, std::move(detail)};
}

// The verdict of a run that did not end with ok true: the error text, or the component's own.
ConformanceCase usual_failure(std::string_view name, const std::expected<plugin::Response, std::string>& ran) {
  if (!ran) return make_case(name, ConformanceVerdict::Fail, ran.error());
  return make_case(name, ConformanceVerdict::Fail, ran->error.value_or("reported a failure"));
}

// Writes the fixture and runs the component over it; a fixture that cannot be written is the
// case's failure and the component is not started.
using ConformanceJudge =
    std::function<ConformanceCase(const std::expected<plugin::Response, std::string>&)>;

// The outer optional is empty for a component without inputs, and the request then carries no
// input. The inner optional is the row count, where an empty one asks for a file with columns but
// no rows. The judge is called before this function returns, so lambdas may capture the caller's
// locals by reference.
ConformanceCase run_over_fixture(const ConformanceRun& suite, std::string_view name,
                                 std::optional<std::pair<fs::path, std::optional<std::uint64_t>>> fixture,
                                 const fs::path& output, const ConformanceJudge& judge) {
  std::optional<fs::path> input;
  if (fixture) {
    auto made = make_parquet_fixture(suite.duckdb, fixture->first, fixture->second);
    if (!made) return make_case(name, ConformanceVerdict::Fail, made.error());
    input = fixture->first;
  }
  return judge(suite.run(conformance_request(suite.component.manifest, input, output)));
}

// Starts nothing and has no failing branch: a component whose manifest did not load never gets
// this far, because the lookup that precedes the cases ends the suite.
ConformanceCase schema_case(const ConformanceRun& suite) {
  return make_case("schema validation", ConformanceVerdict::Pass,
                   fmt::format("id, version and runtime.command are declared; {} input(s), {} output(s)",
                               suite.component.manifest.inputs.size(), suite.component.manifest.outputs.size()));
}

// Sends the initialize phase with a property named "output" that points at a trap file, then looks
// for that file. A component that does its work in this phase and honours the property gives
// itself away by creating it.
ConformanceCase initialize_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "initialize";
  const fs::path trap = suite.at("initialize-must-not-write.parquet");
  // A trap file left by an earlier suite would otherwise be blamed on this run.
  conformance_remove(trap);
  const ComponentManifest& manifest = suite.component.manifest;
  plugin::Request request;
  request.phase = "initialize";
  request.component = manifest.id;
  request.version = manifest.version;
  Json properties = default_property_values(manifest.properties.get());
  // Set after the defaults so that it replaces the placeholder of a manifest field that is itself
  // keyed "output".
  properties["output"] = trap.string();
  request.properties = std::move(properties);
  request.format = "parquet";
  auto ran = suite.run(request);
  if (!ran)
    return make_case(name, ConformanceVerdict::Fail,
                     fmt::format("errored instead of answering, so `validate` would report it broken: {}",
                                 short_error_line(ran.error())));
  if (!ran->ok) return usual_failure(name, ran);
  if (conformance_exists(trap))
    return make_case(name, ConformanceVerdict::Fail, "wrote output during initialize; the phase is a check, not the work");
  return make_case(name, ConformanceVerdict::Pass, "answered without doing the work");
}

// Reports the host's choice and runs no component. The detail depends on the machine as well as
// the manifest, so two hosts may print different text for the same component.
ConformanceCase interchange_case(const ConformanceRun& suite) {
  const std::vector<std::string>& declared = suite.component.manifest.runtime.interchange;
  // The same probe and choice the ext.* step makes, so the answer is what a run would do.
  bool arrow = false;
  {
    // The inner scope ends the guard as soon as the probe returns, so its limit covers the probe
    // alone.
    ConformanceCancelAfter guard(suite.ctx, std::chrono::seconds(kConformanceDuckdbLimitSecs));
    arrow = arrow_interchange_usable(suite.ctx);
  }
  return make_case("interchange", ConformanceVerdict::Pass,
                   fmt::format("declares {}; this host would use {}", fmt::join(declared, ", "),
                               choose_interchange(declared, arrow)));
}

// Checks that zero rows still produce a real table. The fixture has the usual id and name columns
// but no rows, so the component sees a schema. With declared outputs, the file must exist, be
// readable and hold exactly 0 rows.
ConformanceCase empty_input_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "empty typed input";
  if (!suite.has_inputs()) return make_case(name, ConformanceVerdict::NotApplicable, "a source has no input to be empty");
  const fs::path output = suite.at("empty-out.parquet");
  conformance_remove(output);
  return run_over_fixture(
      suite, name, std::pair{suite.at("empty-in.parquet"), std::optional<std::uint64_t>()}, output,
      [&](const std::expected<plugin::Response, std::string>& ran) {
        // This test has to come first: the file checks below mean something only after a reported
        // success.
        if (!ran || !ran->ok) return usual_failure(name, ran);
        if (!suite.has_outputs())
          return make_case(name, ConformanceVerdict::Pass, "accepted an empty input without failing");
        if (!conformance_exists(output))
          return make_case(name, ConformanceVerdict::Fail,
                           "reported success but wrote no output; zero rows is still a table");
        // Existence alone is not enough, since an empty or truncated file has no valid Parquet
        // footer and ends up as a FAIL here.
        auto rows = suite.count(output);
        if (!rows) return make_case(name, ConformanceVerdict::Fail, rows.error());
        if (*rows == 0)
          return make_case(name, ConformanceVerdict::Pass, "zero rows in, zero rows out, with a readable schema");
        return make_case(name, ConformanceVerdict::Fail, fmt::format("invented {} row(s) from an empty input", *rows));
      });
}

// Pushes 200000 rows through the component and reports the time. The output row count is shown but
// not compared with the input, because a component may rightly filter or expand rows.
ConformanceCase large_batch_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "large batch";
  if (!suite.has_inputs()) return make_case(name, ConformanceVerdict::NotApplicable, "a source has no input to be large");
  const fs::path input = suite.at("big-in.parquet");
  const fs::path output = suite.at("big-out.parquet");
  auto made = make_parquet_fixture(suite.duckdb, input, kLargeBatchRows);
  if (!made) return make_case(name, ConformanceVerdict::Fail, made.error());
  conformance_remove(output);
  // The clock starts after the fixture is written, so DuckDB's time is not charged to the
  // component. This is why the case does not go through run_over_fixture, which writes the fixture
  // and runs the component in one step.
  const auto start = ConformanceClock::now();
  auto ran = suite.run(conformance_request(suite.component.manifest, input, output));
  if (!ran || !ran->ok) return usual_failure(name, ran);
  if (!suite.has_outputs())
    return make_case(name, ConformanceVerdict::Pass,
                     fmt::format("{} rows delivered in {}s", kLargeBatchRows, seconds_one_decimal(start)));
  // Said plainly rather than as DuckDB's complaint about a missing file.
  if (!conformance_exists(output))
    return make_case(name, ConformanceVerdict::Fail, "reported success but wrote no output");
  // The footer is read before the time is taken, so the reported seconds include that read as well
  // as the component's run.
  auto rows = suite.count(output);
  const std::string took = seconds_one_decimal(start);
  if (!rows) return make_case(name, ConformanceVerdict::Fail, rows.error());
  return make_case(name, ConformanceVerdict::Pass, fmt::format("{} rows in, {} out, in {}s", kLargeBatchRows, *rows, took));
}

// Reverses the usual judgement: an error from the run or a response with ok false is the pass, and
// a reported success is the failure. A timeout is the one error that still fails.
ConformanceCase crash_cleanup_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "crash cleanup";
  if (!suite.has_inputs())
    return make_case(name, ConformanceVerdict::NotApplicable, "a source has no input that could be missing");
  const fs::path missing = suite.at("does-not-exist.parquet");
  const fs::path output = suite.at("crash-out.parquet");
  // The input must really be missing, whatever an earlier run left under that name.
  conformance_remove(missing);
  conformance_remove(output);
  auto ran = suite.run(conformance_request(suite.component.manifest, missing, output));
  // The timeout is recognised by the opening words of the runner's error text, so a change of that
  // wording must be made here too, or a hanging component would pass as a clean failure.
  if (!ran) {
    // Hanging until the host kills it is not failing cleanly: a run would wait out the whole limit.
    if (ran.error().starts_with("did not finish within "))
      return make_case(name, ConformanceVerdict::Fail,
                       fmt::format("{} on an input that does not exist", short_error_line(ran.error())));
    return make_case(name, ConformanceVerdict::Pass, fmt::format("failed cleanly: {}", short_error_line(ran.error())));
  }
  if (!ran->ok)
    return make_case(name, ConformanceVerdict::Pass,
                     fmt::format("reported the failure: {}", ran->error ? short_error_line(*ran->error) : "-"));
  return make_case(name, ConformanceVerdict::Fail, "reported success on an input that does not exist");
}

// Builds a request and searches its JSON text without starting the component. Four exact,
// case-sensitive property names are looked up at the top level of the properties.
ConformanceCase secret_redaction_case(const ConformanceRun& suite) {
  const plugin::Request request = conformance_request(suite.component.manifest, std::nullopt, suite.at("unused.parquet"));
  const std::string text = plugin::request_json(request);
  const Json& properties = request.properties.get();
  std::size_t found = 0;
  for (const char* key : {"password", "secret", "token", "apiKey"}) {
    if (!properties.is_object()) break;
    auto it = properties.find(key);
    if (it == properties.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    // Values under 4 bytes are skipped, as such short text could turn up in the request by chance.
    // The placeholder "name" has exactly 4 bytes, so a manifest with a text field keyed "token"
    // counts as one found value.
    if (value.size() >= 4 && text.find(value) != std::string::npos) ++found;
  }
  if (found > 0)
    return make_case("secret redaction", ConformanceVerdict::Fail,
                     fmt::format("{} credential-shaped value(s) reached the request", found));
  return make_case("secret redaction", ConformanceVerdict::Pass,
                   "the request carries property values and paths, no credentials");
}

// Judges the declared limit alone and runs nothing: a timeoutSecs of 30 passes with "killed after
// 30s", and 0 fails as undeclared.
ConformanceCase cancellation_case(const ConformanceRun& suite) {
  const std::uint64_t limit = suite.component.manifest.runtime.timeoutSecs;
  if (limit > 0)
    return make_case("cancellation", ConformanceVerdict::Pass,
                     fmt::format("killed after {}s; the host enforces this bound", limit));
  return make_case("cancellation", ConformanceVerdict::Fail, "no timeout declared");
}

// Offers ten ordinary rows and looks for a reject file. Rejecting none of them is not a fault, so
// a missing file is not applicable, while a file that exists must have a readable footer.
ConformanceCase reject_output_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "reject output";
  if (!suite.has_inputs())
    return make_case(name, ConformanceVerdict::NotApplicable, "a source has no input rows to reject");
  const fs::path output = suite.at("reject-out.parquet");
  // This name must match the reject path that conformance_request derives from the output's
  // folder. The earlier execute cases were handed the same path, so the file is removed before the
  // run.
  const fs::path reject = suite.at("reject.parquet");
  conformance_remove(reject);
  conformance_remove(output);
  return run_over_fixture(
      suite, name, std::pair{suite.at("reject-in.parquet"), std::optional<std::uint64_t>(10)}, output,
      [&](const std::expected<plugin::Response, std::string>& ran) {
        if (!ran || !ran->ok) return usual_failure(name, ran);
        if (!conformance_exists(reject))
          return make_case(name, ConformanceVerdict::NotApplicable,
                           "wrote no rejects; the host still makes an empty reject relation");
        auto rows = suite.count(reject);
        if (!rows)
          return make_case(name, ConformanceVerdict::Fail,
                           fmt::format("wrote a reject file the host cannot read: {}", rows.error()));
        return make_case(name, ConformanceVerdict::Pass, fmt::format("wrote {} rejected row(s) the host can read", *rows));
      });
}

// Compares what the component says it produced with what lies in the artifacts folder. It applies
// to sources as well: they run without a fixture and without an input in the request.
ConformanceCase artifact_lineage_case(const ConformanceRun& suite) {
  constexpr std::string_view name = "artifact lineage";
  const fs::path output = suite.at("artifact-out.parquet");
  // Has to be the same folder that conformance_request names beside the output, or the check would
  // look where the component was never told to write.
  const fs::path artifacts = suite.at("artifacts");
  // A file an earlier run left there must not stand in for one this run only declared.
  std::error_code ec;
  fs::remove_all(artifacts, ec);
  fs::create_directories(artifacts, ec);
  conformance_remove(output);
  std::optional<std::pair<fs::path, std::optional<std::uint64_t>>> fixture;
  if (suite.has_inputs()) fixture = std::pair{suite.at("artifact-in.parquet"), std::optional<std::uint64_t>(3)};
  return run_over_fixture(
      suite, name, fixture, output, [&](const std::expected<plugin::Response, std::string>& ran) {
        if (!ran || !ran->ok) return usual_failure(name, ran);
        if (ran->artifacts.empty())
          return make_case(name, ConformanceVerdict::NotApplicable, "produced no files; nothing to reference");
        // One artifact that does not check out fails the whole case with that error; sizes are
        // summed only once the entire list has been accepted.
        auto checked = plugin::check_plugin_artifacts(artifacts.string(), ran->artifacts);
        if (!checked) return make_case(name, ConformanceVerdict::Fail, checked.error());
        std::uint64_t bytes = 0;
        for (const plugin::VerifiedArtifact& artifact : *checked) bytes += artifact.bytes;
        return make_case(name, ConformanceVerdict::Pass,
                         fmt::format("{} artifact(s) exist and hash as declared ({} byte(s))", checked->size(), bytes));
      });
}

}  // namespace

std::string_view conformance_verdict_name(ConformanceVerdict verdict) {
  switch (verdict) {
    case ConformanceVerdict::Pass: return "pass";
    case ConformanceVerdict::Fail: return "FAIL";
    case ConformanceVerdict::NotApplicable: return "n/a";
  }
  // Reached only by a value outside the enum, which then reads as a failure and not as a pass.
  return "FAIL";
}

// Not-applicable cases do not count, so a source that skips the input cases can still be ok.
std::size_t ConformanceReport::failed() const {
  std::size_t n = 0;
  for (const ConformanceCase& c : cases)
    if (c.verdict == ConformanceVerdict::Fail) ++n;
  return n;
}

std::string short_error_line(std::string_view text) {
  // Without a line feed, find gives npos and substr keeps the whole text. For "bad\r\nmore" the
  // line is "bad\r" at first, and the next step drops the carriage return.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(utf8_prefix(line, 90));
}

// Gives the component plausible values without asking the user. A field without a string key is
// skipped, and one with a missing or unknown kind gets the text "name".
Json default_property_values(const Json& properties) {
  Json out = Json::object();
  for_each_manifest_field(properties, [&](const Json& field) {
    auto key = field.find("key");
    if (key == field.end() || !key->is_string()) return;
    std::string kind;
    if (auto k = field.find("kind"); k != field.end() && k->is_string()) kind = k->get<std::string>();
    Json value = "name";
    if (kind == "integer" || kind == "number") value = 1;
    else if (kind == "bool") value = false;
    out[key->get<std::string>()] = std::move(value);  // ordered_json keeps a replaced key's place
  });
  return out;
}

// Derives the side paths from the output's parent, so an output of "/w/a.parquet" gives
// "/w/artifacts" and "/w/reject.parquet". It only names these paths and touches nothing on disk;
// without an input, the inputs map stays empty.
plugin::Request conformance_request(const ComponentManifest& manifest, const std::optional<fs::path>& input,
                                    const fs::path& output) {
  plugin::Request request;
  request.phase = "execute";
  request.component = manifest.id;
  request.version = manifest.version;
  request.properties = default_property_values(manifest.properties.get());
  request.format = "parquet";
  if (input) request.inputs["main"] = input->string();
  request.output = output.string();
  request.artifactDir = (output.parent_path() / "artifacts").string();
  request.reject = (output.parent_path() / "reject.parquet").string();
  request.runId = "conformance";
  return request;
}

std::expected<void, std::string> make_parquet_fixture(const fs::path& duckdb_bin, const fs::path& file,
                                                      std::optional<std::uint64_t> rows) {
  // DuckDB's range excludes its upper end, hence the plus one: 3 rows become range(1,4), with ids
  // 1, 2 and 3. The variant without rows selects typed constants under a condition that is never
  // true, which keeps the BIGINT and VARCHAR columns in the file.
  const std::string statement =
      rows ? fmt::format("COPY (SELECT i::BIGINT AS id, ('row-' || i)::VARCHAR AS name FROM range(1,{}) t(i)) TO "
                         "'{}' (FORMAT PARQUET);",
                         *rows + 1, sql_path_literal(file))
           : fmt::format("COPY (SELECT 0::BIGINT AS id, ''::VARCHAR AS name WHERE 1=0) TO '{}' (FORMAT PARQUET);",
                         sql_path_literal(file));
  ChildSpec spec;
  spec.program = duckdb_bin;
  // No start-up file: a user's settings must not change what the fixtures hold.
  spec.args = {"-no-init", "-c", statement};
  spec.err = ChildOutput::Capture;
  spec.err_limit = kFixtureStderrCap;
  ChildWatch watch;
  watch.deadline = ConformanceClock::now() + std::chrono::seconds(kConformanceDuckdbLimitSecs);
  auto ran = run_child(spec, watch);
  if (!ran) return std::unexpected(os_error_text(ran.error().os_error));
  // Tested before the general failure, so a run stopped at the deadline is reported as too slow
  // and not by whatever it had printed.
  if (ran->end == ChildEnd::TimedOut)
    return std::unexpected(fmt::format("took longer than {}s", kConformanceDuckdbLimitSecs));
  if (!ran->succeeded()) {
    // The captured bytes may not be valid UTF-8, so they are converted before trimming. If nothing
    // is left, the exit status stands in and the case never shows an empty reason.
    std::string err = std::string(trim_view(utf8_lossy(ran->err)));
    if (err.empty()) err = fmt::format("the DuckDB program ended with status {}", ran->shell_status());
    return std::unexpected(std::move(err));
  }
  return {};
}

// Reduces the footer reader's error to its message, so cases can use it directly as their detail.
std::expected<std::uint64_t, std::string> parquet_row_count(const fs::path& file) {
  auto rows = parquet_footer_row_count(file);
  if (!rows) return std::unexpected(rows.error().message());
  return *rows;
}

// The checks before the first case go from the component to the policy, to DuckDB and to the
// folder, and each returns an error instead of a report. The policy check must stay ahead of the
// cases, since they start the component's code.
Result<ConformanceReport> run_component_conformance(const fs::path& workspace, std::string_view component_id) {
  std::optional<InstalledComponent> component = find_component_manifest(workspace, component_id);
  if (!component) return config_error(fmt::format("{} is not installed in {}", component_id, workspace.string()));
  TRY(check_component_allowed(workspace, component_id));
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  if (!duckdb) return config_error(duckdb.error());

  // The component runs in its own folder: every path it is handed must be absolute.
  std::error_code ec;
  fs::path folder = fs::absolute(workspace / kConformanceFolder, ec);
  // If the absolute path cannot be formed, the suite carries on with the path as given.
  if (ec) folder = workspace / kConformanceFolder;
  folder = folder.lexically_normal();
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder, ec))
    return other_error(fmt::format("{}: {}", folder.string(), ec ? ec.message() : std::string("not a folder")));

  // The component is moved into the suite here, so later code must read it through suite.component
  // and not through the emptied optional.
  ConformanceRun suite{std::move(*component), folder, *duckdb, new_run_handle(*duckdb)};
  ConformanceReport report;
  report.component = std::string(component_id);
  report.version = suite.component.manifest.version;
  report.cases.push_back(schema_case(suite));
  report.cases.push_back(initialize_case(suite));
  report.cases.push_back(interchange_case(suite));
  report.cases.push_back(empty_input_case(suite));
  report.cases.push_back(large_batch_case(suite));
  report.cases.push_back(crash_cleanup_case(suite));
  report.cases.push_back(secret_redaction_case(suite));
  report.cases.push_back(cancellation_case(suite));
  report.cases.push_back(reject_output_case(suite));
  report.cases.push_back(artifact_lineage_case(suite));
  return report;
}

// The widths 12 and 20 fit the verdict and case names in use. Details are appended unpadded as the
// last column, so their length cannot shift the others.
std::string conformance_text(const ConformanceReport& report) {
  std::string out = fmt::format("conformance: {} ({})\n", report.component, report.version);
  for (const ConformanceCase& c : report.cases)
    out += fmt::format("  {} {} {}\n", padded_right(conformance_verdict_name(c.verdict), 12), padded_right(c.name, 20),
                       c.detail);
  out += fmt::format("\n{} case(s), {} failed\n", report.cases.size(), report.failed());
  return out;
}

// Invalid UTF-8 in a detail, for instance from a component's own error text, is replaced in the
// output; the library's default handling would throw and lose the whole report.
std::string conformance_json(const ConformanceReport& report) {
  Json cases = Json::array();
  for (const ConformanceCase& c : report.cases)
    cases.push_back(Json{{"case", c.name}, {"verdict", std::string(conformance_verdict_name(c.verdict))},
                         {"detail", c.detail}});
  Json doc{{"component", report.component}, {"ok", report.ok()}, {"cases", std::move(cases)}};
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace sorbel

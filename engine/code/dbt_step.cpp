/*
 * Turns a dbt step's settings into a project folder, a profiles.yml and an argument list, runs dbt
 * as a child process, and lands the outcome as a table in the run's DuckDB database. Control goes
 * from run_dbt_transform through scaffold_dbt_project and run_dbt_command, then to the rows of
 * run_results.json or to a copy of one model's table. The prewarm shares the scaffold and the
 * process call but drops the outcome. The invocation owns the folder with profiles.yml, so it has
 * to outlive the dbt process; inline projects stay on disk between runs.
 */
#include "engine/code/dbt_step.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/process/liveness.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/context/yaml_text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/loop/run_cleanup.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInlineProjectYml =
    "name: sorbel\nversion: '1.0.0'\nprofile: sorbel\nconfig-version: 2\nmodel-paths: [\"models\"]\nmodels:\n"
    "  sorbel:\n    +materialized: table\n";
// dbt's own output is only kept for an error's tail; past this much a run is stopped.
constexpr std::size_t kDbtOutputLimit = 64 * 1024 * 1024;
// A larger run_results.json counts as having no results; it does not fail the step.
constexpr std::size_t kRunResultsLimit = 64 * 1024 * 1024;
// Two minutes, used only when the step sets no timeout of its own, so that a prewarm has an end.
constexpr std::uint64_t kPrewarmLimitMs = 120000;

// The relation with every character that is not a letter or digit replaced by "_" (one per
// character).
std::string dbt_folder_tag(std::string_view relation) {
  // "sales.eu 1" gives "sales_eu_1". A valid multi-byte character is copied whole, and a length of
  // 0 from the decoder still advances one byte, so the loop ends on any input.
  std::string out;
  for (std::size_t i = 0; i < relation.size();) {
    Utf8Char c = utf8_decode(relation, i);
    std::size_t len = c.len == 0 ? 1 : c.len;
    bool ascii_alnum = len == 1 && std::isalnum(static_cast<unsigned char>(relation[i]));
    bool other_letter = len > 1 && c.valid;  // letters and digits beyond ASCII kept as they are
    out += (ascii_alnum || other_letter) ? std::string(relation.substr(i, len)) : std::string("_");
    i += len;
  }
  return out;
}

// Whether YAML would read `text`, written plain, as something other than text (a boolean, a
// number, null): the emitter writes such texts plain, and dbt would then get no text.
bool yaml_plain_reads_as_other(std::string_view text) {
  // May answer yes for text that is no number, such as "1.2.3" or "2024-01-01": needless quotes
  // keep the text the same, while missing quotes could change its type.
  std::string lowered;
  for (char c : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null", "~", ".inf", "-.inf",
                                "+.inf", ".nan"})
    if (lowered == word) return true;
  // The sign is dropped before the number tests, so "-5" and "+0x1f" are judged like "5" and
  // "0x1f". A lone sign leaves nothing and stays plain.
  std::string_view number = lowered;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  if (number.starts_with("0x") || number.starts_with("0o")) return number.size() > 2;
  if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number.front())) || number.front() == '.'))
    return false;
  // One character outside this set makes it text: "1e5" and "1_000" are quoted, "12ab" is not.
  for (char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != '+' && c != '-' && c != '_')
      return false;
  return true;
}

// A scalar as the writer chooses to write it, in double quotes where plain it would not read
// back as this text.
std::size_t add_text(YamlTree& tree, std::string_view text) {
  return yaml_add_node(tree, YamlKind::Scalar, std::string(text), yaml_plain_reads_as_other(text));
}

// The profile the project names, or none (then the step passes --profile sorbel). Only the
// first document of the file is read.
std::optional<std::string> project_profile(const YamlBridge& yaml, const std::string& yml) {
  // A file that does not parse, a missing key, a value that is not a scalar and a blank name all
  // give none. The name is returned untrimmed, since it has to equal the top key that dbt looks up
  // in profiles.yml.
  YamlTree tree;
  YamlReadError error;
  if (!yaml.read(yml, true, tree, error) || tree.documents.empty()) return std::nullopt;
  auto profile = yaml_map_value(tree, tree.documents.front(), "profile");
  if (!profile || tree.nodes[*profile].kind != YamlKind::Scalar) return std::nullopt;
  std::string text = tree.nodes[*profile].text;
  if (trim_view(text).empty()) return std::nullopt;
  return text;
}

// Uses the error_code form, so a path that cannot be examined counts as absent and nothing is
// thrown.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first hit wins: the step's own setting, taken without a check so that a wrong path shows up
// as a start error; then the environment variable, if its path exists; then a dbt beside the
// running program; last the bare name, left for the process start to find.
std::string dbt_executable(const DbtStepSpec& spec) {
  if (spec.dbt_bin) return *spec.dbt_bin;
  if (const char* env = std::getenv("SORBEL_DBT_BIN"); env && *env && is_file(env)) return env;
  std::error_code ec;
  // /proc/self/exe is a Linux link to the running program. Where it cannot be read, the search
  // beside the program is skipped.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec)
    for (const char* name : {"dbt-fusion", "dbtf", "dbt"})
      if (is_file(self.parent_path() / name)) return (self.parent_path() / name).string();
  return "dbt";
}

// Splits at white space only: quotes and backslashes are ordinary characters, so one argument
// cannot hold a space. "build  --select a" gives three words, and a blank command becomes "run".
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> out;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // begins.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  if (out.empty()) out.push_back("run");
  return out;
}

// Reads what dbt left in target/run_results.json. The file is optional, as some commands write
// none, so a missing, oversized or malformed one gives an empty array and no error.
Json result_rows(const fs::path& project) {
  Json rows = Json::array();
  std::error_code ec;
  fs::path file = project / "target" / "run_results.json";
  auto size = fs::file_size(file, ec);
  if (ec || size > kRunResultsLimit) return rows;
  auto bytes = read_file_bytes(file);
  if (!bytes) return rows;
  // With exceptions turned off, a parse failure comes back as a discarded value, tested on the
  // next line.
  Json doc = Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return rows;
  auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return rows;
  for (const Json& r : *results) {
    if (!r.is_object()) continue;
    Json row = Json::object();
    std::string model;
    if (auto id = r.find("unique_id"); id != r.end() && id->is_string()) {
      const std::string& s = id->get_ref<const std::string&>();
      // Keeps what follows the last dot: "model.shop.orders" becomes "orders". An id without a dot
      // is kept whole, and a missing id leaves the name empty.
      auto dot = s.rfind('.');
      model = dot == std::string::npos ? s : s.substr(dot + 1);
    }
    row["model"] = model;
    for (const char* key : {"status", "execution_time", "message"}) {
      auto it = r.find(key);
      // A missing key becomes null, so each row has the same four keys whatever dbt wrote.
      row[key] = it == r.end() ? Json(nullptr) : *it;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The steady clock keeps the figure right when the system time is changed during a run.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The folder held so far is deleted before the other's is taken over. Without the self test,
// assigning an object to itself would delete the folder it should keep.
DbtRunFolder& DbtRunFolder::operator=(DbtRunFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// An empty path means nothing is owned, which is the state after a move or an earlier removal.
// Errors go into `ec` because this runs from the destructor and must not throw.
void DbtRunFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // remove_all deletes links inside as links, never what they point at.
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<DbtRunFolder> make_dbt_run_folder(const fs::path& private_dir) {
  // mkdtemp creates the folder 0700 under a name nobody can foresee, and never reuses one; its
  // name and owner record let the sweep of a later step tell it from one in use once this
  // process is gone.
  auto made = create_run_folder(private_dir, "dbt_", "");
  // errno is read at once, before another call can overwrite it.
  if (!made) return query_error(fmt::format("xf.dbt: profiles dir: {}", os_error_text(errno)));
  return DbtRunFolder{std::move(*made)};
}

void sweep_dbt_run_folders(const fs::path& private_dir) noexcept {
  remove_stale_run_folders(private_dir);
  // Profiles folders of earlier versions carry their owner's process id in their name.
  std::error_code ec;
  // `ec` ends the loop when the folder cannot be opened or read further, so a missing private
  // folder is simply nothing to sweep.
  for (fs::directory_iterator it(private_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kOld = "sorbel_dbt_";
    // Inline project folders share the prefix but are kept, since later runs of the same node use
    // them again.
    if (!name.starts_with(kOld) || name.starts_with("sorbel_dbt_proj_")) continue;
    const std::string_view rest = std::string_view(name).substr(kOld.size());
    std::uint32_t pid = 0;
    auto [end_digits, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // `rest` is a suffix of `name`, so a read at its end finds the string's terminating NUL.
    // "sorbel_dbt_412_orders" gives pid 412; "sorbel_dbt_412" has no underscore after the digits
    // and is skipped.
    if (parsed != std::errc() || end_digits == rest.data() || *end_digits != '_') continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder is not taken for one, and entries of
    // other users stay.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // If the system has given the number to another process, the folder merely stays until a later
    // sweep.
    if (process_is_alive(pid)) continue;
    // A separate error code: a failed removal stored in `ec` would end the loop and leave the
    // remaining folders unswept.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// The user id in the name gives each user a separate folder under the shared temporary folder.
Result<fs::path> dbt_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  fs::path dir = base / fmt::format("sorbel-dbt-{}", ::getuid());
  // An existing folder is the normal case after the first run. It is accepted here only to be
  // examined below, as its owner and mode are not known yet.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return query_error(fmt::format("xf.dbt: private folder {}: {}", dir.string(), os_error_text(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return query_error(fmt::format("xf.dbt: private folder {}: {}", dir.string(), os_error_text(errno)));
  // The mask 077 covers the group and other bits: mode 0750 leaves 050 and is refused, 0700 leaves
  // 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return query_error(fmt::format(
        "xf.dbt: {} is not a private folder of this user (a link, not a folder, another owner, or open to "
        "others); remove it and run again",
        dir.string()));
  }
  return dir;
}

Result<void> write_file_if_changed(const fs::path& path, std::string_view bytes) {
  // A file that is missing or cannot be read counts as different and goes on to the write.
  if (auto old = read_file_bytes(path); old && *old == bytes) return {};
  auto written = write_file_atomically(path, bytes, false);
  if (!written) return query_error(written.error().message());
  return {};
}

std::string dbt_profiles_yml(std::string_view profile, std::string_view database, std::string_view schema) {
  // A writer, not text pasted together: a schema or profile holding a line break, ": " or "#"
  // would otherwise add keys of its own to the profile.
  auto yaml = yaml_bridge();
  if (!yaml) return {};
  YamlTree tree;
  // A map keeps keys and values alternating in one child list, so both are pushed together, key
  // first. Nodes are named by index, which stays good while more nodes are added to the tree.
  auto entry = [&](std::size_t map, std::size_t key, std::size_t value) {
    tree.nodes[map].children.push_back(key);
    tree.nodes[map].children.push_back(value);
  };
  auto plain = [&](std::string_view text) { return yaml_add_node(tree, YamlKind::Scalar, std::string(text)); };
  // Built from the inside out, because entry() needs the index of a finished value. The result
  // nests as profile, then "target" and "outputs", then "sorbel", then the connection keys.
  const std::size_t output = yaml_add_node(tree, YamlKind::Map);
  entry(output, plain("type"), plain("duckdb"));
  // Quoted in every case, so a path with a colon or "#" in it stays one string.
  entry(output, plain("path"), yaml_add_node(tree, YamlKind::Scalar, std::string(database), true));
  entry(output, plain("schema"), add_text(tree, schema));
  entry(output, plain("threads"), plain("1"));
  const std::size_t outputs = yaml_add_node(tree, YamlKind::Map);
  entry(outputs, plain("sorbel"), output);
  const std::size_t target = yaml_add_node(tree, YamlKind::Map);
  entry(target, plain("target"), plain("sorbel"));
  entry(target, plain("outputs"), outputs);
  const std::size_t root = yaml_add_node(tree, YamlKind::Map);
  entry(root, add_text(tree, profile), target);
  std::string text;
  std::string error;
  (*yaml)->write(tree, root, text, error);
  return text + "\n";
}

Result<DbtInvocation> scaffold_dbt_project(const DbtStepSpec& spec, const std::string& database) {
  DbtInvocation inv;
  // Made from the node id, so the same node finds the same inline folder again on its next run.
  const std::string tag = dbt_folder_tag(spec.node_id);
  // Filled early only in inline mode; with a project folder it is still empty below and is fetched
  // then, for the profile alone.
  std::optional<fs::path> private_dir;
  if (!spec.project_dir) {
    if (!spec.model) return config_error("xf.dbt: inline mode needs model SQL (or set projectDir)");
    TRY_ASSIGN(private_dir, dbt_private_folder());
    inv.project_dir = *private_dir / ("sorbel_dbt_proj_" + tag);
    const fs::path models = inv.project_dir / "models";
    auto fail = [](const std::string& why) { return query_error(fmt::format("xf.dbt: scaffold inline project: {}", why)); };
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) return fail(ec.message());
    // The folder outlives a run, so a model renamed since then would leave its old .sql behind,
    // and dbt would build that one too. Files with other extensions are left alone.
    for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".sql" && it->path().stem() != spec.model_name) {
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
    if (auto w = write_file_if_changed(inv.project_dir / "dbt_project.yml", kInlineProjectYml); !w)
      return fail(w.error().message());
    if (auto w = write_file_if_changed(models / (spec.model_name + ".sql"), *spec.model); !w)
      return fail(w.error().message());
  } else {
    inv.project_dir = fs::path(*spec.project_dir);
  }
  // Both modes pass through here: the inline file has just been written, and a user's project is
  // checked for one. The text also tells which profile the project expects.
  auto yml = read_file_bytes(inv.project_dir / "dbt_project.yml");
  if (!yml) {
    return config_error(fmt::format("xf.dbt: '{}' does not look like a dbt project (dbt_project.yml not found)",
                                    inv.project_dir.string()));
  }
  // The profile is read and written through the YAML bridge: a module that cannot be loaded
  // fails the step here, naming it.
  auto yaml = yaml_bridge();
  if (!yaml) return query_error(fmt::format("xf.dbt: {}", yaml.error().message()));
  auto profile = project_profile(**yaml, *yml);
  // The step's own database wins over the run's; run_dbt_transform makes the same distinction when
  // it reads a model back.
  inv.database_path = spec.database.value_or(database);
  if (!private_dir) {
    auto dir = dbt_private_folder();
    if (!dir) return query_error(fmt::format("xf.dbt: profiles dir: {}", dir.error().message()));
    private_dir = *dir;
  }
  // Sweeping before the new folder is made means this invocation's own folder is never among those
  // examined.
  sweep_dbt_run_folders(*private_dir);
  TRY_ASSIGN(inv.profiles, make_dbt_run_folder(*private_dir));
  const fs::path& profiles = inv.profiles.path();
  // The key written here and the --profile argument below must agree: with no profile named by the
  // project, both are "sorbel".
  if (auto w = write_file_if_changed(profiles / "profiles.yml",
                                     dbt_profiles_yml(profile.value_or("sorbel"), inv.database_path, spec.schema));
      !w)
    return query_error(fmt::format("xf.dbt: write profiles.yml: {}", w.error().message()));
  inv.args = {"--project-dir", inv.project_dir.string(), "--profiles-dir", profiles.string()};
  if (!profile) inv.args.insert(inv.args.end(), {"--profile", "sorbel"});
  // A model can read var('sorbel_input') for the first relation or var('sorbel_inputs') for the
  // whole list. With no inputs neither is set, and a project's own defaults apply.
  if (!spec.input_relations.empty()) {
    Json vars = Json::object();
    vars["sorbel_input"] = spec.input_relations.front();
    vars["sorbel_inputs"] = spec.input_relations;
    inv.args.insert(inv.args.end(), {"--vars", json_to_compact(vars)});
  }
  inv.executable = dbt_executable(spec);
  return inv;
}

// A nonzero exit of dbt is still a value here, not an error: the caller judges the exit code.
// Errors are kept for a child that could not be started or waited for, or that was stopped.
Result<DbtProcessOutput> run_dbt_command(const std::string& program, const std::vector<std::string>& args,
                                         const fs::path& dir, const std::atomic<bool>* cancel,
                                         std::optional<std::uint64_t> timeout_ms) {
  ChildSpec child_spec;
  child_spec.program = program;
  child_spec.args = args;
  child_spec.working_dir = dir;
  child_spec.input = ChildInput::Null;  // in its own process group a terminal read would stop it
  child_spec.out = ChildOutput::Capture;
  child_spec.err = ChildOutput::Capture;
  child_spec.out_limit = kDbtOutputLimit;
  child_spec.err_limit = kDbtOutputLimit;
  ChildWatch watch;
  watch.cancel = cancel;
  // The deadline is a fixed point on the steady clock, counted from just before the start.
  if (timeout_ms) watch.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);
  auto child = run_child(child_spec, watch);
  if (!child) {
    // ENOENT while starting means there is no such program, which the user can mend by
    // configuration, hence a config error and not a query error.
    if (child.error().step == ChildStep::Start && child.error().os_error == ENOENT) {
      return config_error(fmt::format(
          "xf.dbt: dbt was not found (tried '{}'). Sorbel ships a bundled dbt engine; if you are running a bare "
          "build, install dbt with the DuckDB adapter (pipx install dbt-duckdb) or set the 'dbtBin' property to "
          "the dbt executable path.",
          program));
    }
    if (child.error().step == ChildStep::Wait)
      return query_error(fmt::format("xf.dbt: wait: {}", os_error_text(child.error().os_error)));
    return query_error(fmt::format("xf.dbt: spawn {}: {}", program, os_error_text(child.error().os_error)));
  }
  switch (child->end) {
    case ChildEnd::Cancelled:
      return cancelled_error();
    case ChildEnd::TimedOut:
      // Reading *timeout_ms is sound because a deadline exists only when a timeout was given.
      return query_error(fmt::format("xf.dbt: timeout after {}ms", *timeout_ms));
    case ChildEnd::OutputLimit:
      return query_error(fmt::format("xf.dbt: dbt printed more than {} bytes and was stopped", kDbtOutputLimit));
    case ChildEnd::Finished:
      break;
  }
  return DbtProcessOutput{utf8_lossy(child->out), child->shell_status(), utf8_lossy(child->err)};
}

// Steps that can fail come in a fixed order: settings, scaffold, dbt, exit code, then landing. The
// target table is not touched unless dbt exited with 0.
Result<std::string> run_dbt_transform(const NativeCall& call) {
  const EngineContext& ctx = call.ctx;
  if (ctx.cancelled()) return cancelled_error();
  // Taken before the scaffold, so the reported time covers preparation as well as dbt itself.
  const auto start = std::chrono::steady_clock::now();
  TRY_ASSIGN(DbtStepSpec spec, dbt_step_from_settings(*call.settings));
  const std::string relation(call.relation);
  TRY_ASSIGN(DbtInvocation inv, scaffold_dbt_project(spec, call.database));
  std::vector<std::string> argv = command_words(spec.command);
  // The subcommand has to come first; the project and profile options follow it and whatever flags
  // the command carried.
  argv.insert(argv.end(), inv.args.begin(), inv.args.end());
  TRY_ASSIGN(DbtProcessOutput out, run_dbt_command(inv.executable, argv, inv.project_dir, ctx.cancel.get(),
                                                   spec.timeout_ms));
  const std::uint64_t elapsed = ms_since(start);
  if (out.exit_code != 0) {
    // Only the tails are kept, 2000 characters of stdout and 1000 of stderr, since a failing run
    // reports its errors near the end.
    std::string text(last_chars(trim_view(out.stdout_text), 2000));
    std::string_view err = trim_view(out.stderr_text);
    if (!err.empty()) {
      if (!text.empty()) text += '\n';
      text += last_chars(err, 1000);
    }
    return query_error(fmt::format("xf.dbt: dbt exited with code {} after {}ms\n{}", out.exit_code, elapsed, text));
  }
  // Read in both modes, because the closing message gives the count even when a model's table is
  // what lands.
  Json rows = result_rows(inv.project_dir);
  const std::size_t results = rows.size();
  if (!spec.output_model) {
    std::vector<JsonValue> landed;
    for (auto& r : rows) landed.emplace_back(std::move(r));
    // A command that builds nothing still has to leave a table for later steps, so one row is made
    // up with the same four keys.
    if (landed.empty()) {
      Json row = Json::object();
      row["model"] = nullptr;
      row["status"] = "success";
      row["execution_time"] = nullptr;
      row["message"] = "dbt exited 0; no run_results.json (command builds no models)";
      landed.emplace_back(std::move(row));
    }
    TRY(spill_rows_to_table(ctx.duckdb_bin, call.database, relation, landed, std::nullopt, ctx.cancel.get()));
  } else {
    // A model built in another file is reached by attaching that file read-only; otherwise it
    // already lies in the run's database. dbt has exited by now, which matters because DuckDB does
    // not let a second process open a file that one holds for writing.
    std::string sql =
        spec.database
            ? fmt::format("ATTACH '{}' AS __dbt_out (READ_ONLY); CREATE OR REPLACE TABLE {} AS SELECT * FROM "
                          "__dbt_out.{}.{};",
                          escape_sql_literal(*spec.database), quote_ident(relation), quote_ident(spec.schema),
                          quote_ident(*spec.output_model))
            : fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM {}.{};", quote_ident(relation),
                          quote_ident(spec.schema), quote_ident(*spec.output_model));
    auto read_back = run_duckdb_cli(ctx, call.database, sql, false);
    if (!read_back) {
      // A cancellation keeps its own kind, so that it is not reported as a failed read of the
      // model.
      if (read_back.error().kind() == ErrorKind::Cancelled) return std::unexpected(read_back.error());
      return query_error(fmt::format("xf.dbt: dbt succeeded but reading outputModel '{}' back failed: {}",
                                     *spec.output_model, read_back.error().display()));
    }
  }
  return fmt::format("dbt: exit 0 in {}ms, {} model result(s) -> {}", elapsed, results, relation);
}

// Every failure is dropped, because the real step repeats this work and reports it. What parse
// leaves in the project's target folder is there for that step, which uses the same project
// folder.
void dbt_parse_prewarm(const std::atomic<bool>* stop, const std::string& database, const JsonValue& settings) {
  auto spec = dbt_step_from_settings(*settings);
  if (!spec) return;
  auto inv = scaffold_dbt_project(*spec, database);
  if (!inv) return;
  std::vector<std::string> argv = {"parse"};
  argv.insert(argv.end(), inv->args.begin(), inv->args.end());
  (void)run_dbt_command(inv->executable, argv, inv->project_dir, stop, spec->timeout_ms.value_or(kPrewarmLimitMs));
}

}  // namespace sorbel

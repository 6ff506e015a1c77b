// `sorbel-runner backfill`: the job verbs create, status, retry and cancel over the stored
// partition backfills of a workspace, and the saved-state verbs list, set and clear.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/file_text.h"
#include "engine/base/text.h"
#include "engine/base/json_text.h"
#include "engine/context/process_env.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/store_lock.h"
#include "engine/incremental/backfill_slices.h"
#include "engine/incremental/backfill_store.h"
#include "engine/incremental/chunk_exec.h"
#include "engine/incremental/partition_plan.h"
#include "engine/incremental/watermarks.h"
#include "runner/commands.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Serves two groups of verbs, split in run_backfill_command. The job verbs share JobArgs and work
// on a stored Backfill record: create plans the partitions, claims an id, saves the record and
// runs it, while retry resets partitions under the record's lock and runs it again through the
// same run_backfill_and_report. Cancel edits the record under that lock, and status just reads.
// The other verbs go to backfill_state, which parses its own arguments and edits the saved
// watermarks of a named pipeline in a workspace.
constexpr const char* kBackfillUsage =
    "usage: sorbel-runner backfill <command>\n"
    "\n"
    "  create <pipeline.json> --from YYYY-MM-DD --to YYYY-MM-DD [--max-concurrent N]\n"
    "                         [--dry-run] [--workspace DIR] [--json]\n"
    "  status [<backfill-id>] [--workspace DIR] [--json]\n"
    "  retry <backfill-id> [--partition KEY] [--verify] [--workspace DIR]\n"
    "  cancel <backfill-id> [--workspace DIR]\n"
    "\n"
    "  list | set | clear   inspect and edit incremental state (unpartitioned)\n";

constexpr const char* kStateHelp =
    "sorbel-runner backfill <list|set|clear> [flags]\n"
    "\n"
    "Inspect and edit the state a pipeline resumes from.\n"
    "\n"
    "  list                        show every node's saved state\n"
    "  set    --node ID --value V  set an incremental watermark\n"
    "         [--type SQLTYPE]     defaults to VARCHAR\n"
    "  set    --node ID --snapshot N   set a DuckLake CDC snapshot id\n"
    "  clear  --node ID            remove a node's state, so it starts over\n"
    "\n"
    "  --pipeline FILE   the pipeline, for its name and workspace\n"
    "  --name NAME       override the pipeline name (default: the file stem)\n"
    "  --workspace DIR   override the workspace\n"
    "  --json            machine-readable output\n"
    "\n"
    "Only `incremental` and `snapshot` state can be set by hand. A Kafka resume\n"
    "point, a spool position or a tumbling window's buffer have no single value\n"
    "that means the same thing to the node that wrote them, so `set` refuses and\n"
    "`clear` is the way to start those over.\n"
    "\n"
    "Clearing is not always a full reload. A Kafka node with startFrom `latest`\n"
    "SKIPS everything already in the topic when it has no saved offset, so clearing\n"
    "it moves past that backlog rather than replaying it.\n";

// A pipeline document larger than this is not read by `create`.
constexpr std::size_t kMaxBackfillPipelineBytes = 64u * 1024 * 1024;

void print_backfill_usage() { std::fputs(kBackfillUsage, stderr); }

// Returns the usage exit code 2, so that a caller can report and leave in one return statement.
int verb_error(std::string_view verb, const std::string& text) {
  std::fprintf(stderr, "sorbel-runner backfill %.*s: %s\n", static_cast<int>(verb.size()),
               verb.data(), text.c_str());
  return 2;
}

int backfill_error(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner backfill: %s\n", text.c_str());
  return 2;
}

void backfill_print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Pads on the right to line up columns and never cuts: a 10-character key such as 2024-01-31 with
// width 12 gets two spaces, while a longer key pushes its row to the right. The width counts
// bytes.
std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}


// The casts to unsigned char matter because isspace is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string backfill_trimmed(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return std::string(t);
}

// One set of arguments for four verbs; each verb reads the fields it needs. The positional is the
// pipeline file for create and the backfill id for the others.
struct JobArgs {
  std::string verb;
  fs::path workspace = ".";
  std::string from, to;
  std::optional<std::string> partition;
  std::optional<std::string> occurrence;
  bool force = false;
  bool verify = false;
  std::uint64_t max_concurrent = 4;
  bool dry_run = false;
  bool json = false;
  std::optional<std::string> positional;
};

// Reads the job verbs' arguments; an unknown flag is the only error.
std::expected<JobArgs, std::string> read_job_args(const Args& args) {
  JobArgs a;
  // Needs at least three arguments, which run_backfill_command has tested before the call.
  a.verb = args[2];
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "--workspace") {
      if (has_next) a.workspace = args[++i];
    } else if (arg == "--from") {
      // The date is not judged here. Create passes both ends to plan_partitions, which reports
      // what it cannot use.
      a.from = has_next ? args[++i] : std::string();
    } else if (arg == "--to") {
      a.to = has_next ? args[++i] : std::string();
    } else if (arg == "--partition") {
      a.partition = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg == "--occurrence") {
      a.occurrence = has_next ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (arg == "--force") {
      a.force = true;
    } else if (arg == "--verify") {
      a.verify = true;
    } else if (arg == "--max-concurrent") {
      if (!has_next) continue;
      auto n = parse_unsigned_decimal(backfill_trimmed(args[++i]));
      // A zero or a text that is not a number keeps the limit set so far, 4 by default, so the
      // stored limit cannot become 0 from here.
      if (n && *n > 0) a.max_concurrent = *n;
    } else if (arg == "--dry-run") {
      a.dry_run = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (!arg.empty() && arg.front() == '-') {
      // The empty test guards front(), which is undefined on an empty string. A lone "-" counts as
      // a flag and is refused.
      return std::unexpected(fmt::format("unknown flag {}", arg));
    } else if (!a.positional) {
      a.positional = arg;
    }
  }
  return a;
}

// Runs the record's slices and prints the outcome: 0 no slice failed, 1 one did, 2 the run
// could not be used.
int run_backfill_and_report(const fs::path& workspace, Backfill record, bool json, bool force) {
  auto duckdb = resolve_duckdb_bin(std::nullopt);
  if (!duckdb) return backfill_error(duckdb.error());
  std::mutex print_mu;
  // The sink holds references to json and print_mu, so it must not be called after this function
  // returns. The mutex keeps a line and its flush together when slices report from several
  // threads. With --json it prints nothing, which keeps progress lines out of the document.
  SliceEventSink sink = [&](const SliceEvent& event) {
    if (json) return;
    std::lock_guard lock(print_mu);
    backfill_print(slice_event_line(event) + "\n");
    std::fflush(stdout);
  };
  // The record is moved away here; from this point the returned one holds the outcome, and the
  // counts and the summary are taken from it.
  auto ran = run_backfill_by_kind(workspace, *duckdb, std::move(record), force, PrepareStep{}, sink);
  if (!ran) return backfill_error(ran.error());
  auto counts = count_partition_states(ran->partitions);
  if (json) backfill_print(backfill_to_json_pretty(*ran) + "\n");
  else backfill_print(fmt::format("\n{}: {}\n", ran->id, partition_state_summary(ran->partitions)));
  // Looks for the key and not for a number, so it relies on count_partition_states listing just
  // the states that occur.
  return counts.contains("failed") ? 1 : 0;
}

// Checks everything it can before it touches the workspace: the file, its JSON, the pipeline
// document, the partition definition and the date range. Then it claims an id, saves the record
// and runs it in this process, so the command returns when the slices are done.
int backfill_create(const JobArgs& a) {
  if (!a.positional) {
    print_backfill_usage();
    return 2;
  }
  const std::string& path = *a.positional;
  auto text = read_utf8_text_file(path, kMaxBackfillPipelineBytes);
  if (!text) return verb_error("create", fmt::format("{}: {}", path, text.error().reason));
  // The text is parsed twice for two purposes. The plain JSON value feeds
  // deserialize_partition_def, and parse_pipeline_doc below confirms that the file is a pipeline
  // at all. Both skip a byte order mark, which a JSON parser would otherwise meet as stray bytes.
  auto value = parse_json_text(strip_bom(*text));
  if (!value) return verb_error("create", fmt::format("{}: {}", path, value.error()));
  auto doc = parse_pipeline_doc(strip_bom(*text));
  if (!doc) return verb_error("create", fmt::format("{}: {}", path, doc.error()));
  auto def = deserialize_partition_def(*value);
  if (!def) {
    std::fprintf(stderr,
                 "sorbel-runner backfill create: %s declares no `partition`, so there is nothing to "
                 "\nslice it by. Add one, or use `backfill set` for an unpartitioned incremental "
                 "pipeline.\n",
                 path.c_str());
    return 2;
  }
  auto plan = plan_partitions(*def, a.from, a.to);
  if (!plan) return verb_error("create", plan.error());
  // An empty plan is valid input with nothing to do, so it gives 1 and not the 2 of an error, and
  // no record is stored.
  if (plan->empty()) {
    std::fputs("sorbel-runner backfill create: that range produces no partitions\n", stderr);
    return 1;
  }
  // Leaves before create_partition_backfill and the id claim, so a dry run stores nothing in the
  // workspace.
  if (a.dry_run) {
    if (a.json) {
      Json list = Json::array();
      for (const auto& p : *plan) {
        Json o = Json::object();
        o["key"] = p.key;
        // Start and end are written only when the partition has them, so a reader of the JSON must
        // expect either key to be absent.
        if (p.start) o["start"] = *p.start;
        if (p.end) o["end"] = *p.end;
        Json params = Json::object();
        for (const auto& [k, v] : p.params) params[k] = v;
        o["params"] = std::move(params);
        list.push_back(std::move(o));
      }
      backfill_print(list.dump(2) + "\n");
    } else {
      std::string out;
      for (const auto& p : *plan) out += "  " + p.key + "\n";
      out += fmt::format("\n{} partition(s) would be queued\n", plan->size());
      backfill_print(out);
    }
    return 0;
  }
  // Takes the path and the dates again rather than the plan above, which serves the empty check
  // and the dry run.
  auto record = create_partition_backfill(a.workspace, path, a.from, a.to, a.max_concurrent,
                                          a.occurrence);
  if (!record) return verb_error("create", record.error());
  // The id is claimed on disk before the record is written, so that two creates in one
  // millisecond (in this process or another) never share a record file.
  auto id = reserve_backfill_id(a.workspace, record->pipeline);
  if (!id) return verb_error("create", id.error());
  record->id = *id;
  if (auto saved = save_backfill(a.workspace, *record); !saved) {
    std::error_code ec;
    // Gives up the claimed file when the save fails, so that no claim without a record stays
    // behind. The error_code form keeps a failed removal from throwing, and the save error is the
    // one reported.
    fs::remove(backfill_path(a.workspace, *id), ec);
    return verb_error("create", saved.error());
  }
  backfill_print(fmt::format("backfill {}  {} partition(s)\n", record->id, record->partitions.size()));
  // Shows the id before the slices start, so that a long run can be followed with status or
  // stopped with cancel from another terminal.
  std::fflush(stdout);
  return run_backfill_and_report(a.workspace, std::move(*record), a.json, a.force);
}

int backfill_status(const JobArgs& a) {
  // With an id the one record is shown in detail; without one, the records of the workspace are
  // listed with a summary each.
  if (a.positional) {
    auto record = load_backfill(a.workspace, *a.positional);
    if (!record) return verb_error("status", record.error());
    if (a.json) {
      backfill_print(backfill_to_json_pretty(*record) + "\n");
      return 0;
    }
    std::string out = fmt::format("backfill {}  pipeline {}\n", record->id, record->pipeline);
    if (record->releaseId) out += fmt::format("release  {}\n", *record->releaseId);
    bool failed = false;
    for (const auto& s : record->partitions) {
      // Gathered while the rows are built, so that the text form can end with 1 when at least one
      // partition has failed.
      failed = failed || s.state == PartitionState::Failed;
      out += fmt::format("  {} {} {}  {}\n", padded(s.key, 12),
                         padded(partition_state_name(s.state), 12), s.runId ? *s.runId : "-",
                         s.error ? *s.error : "");
    }
    out += fmt::format("\n{}\n", partition_state_summary(record->partitions));
    backfill_print(out);
    return failed ? 1 : 0;
  }
  auto records = list_backfills(a.workspace);
  // Comes before the empty test, so that a workspace without backfills still prints a valid `[]`
  // for a script and not a sentence.
  if (a.json) {
    Json list = Json::array();
    for (const auto& r : records) list.push_back(backfill_to_value(r));
    backfill_print(list.dump(2) + "\n");
    return 0;
  }
  if (records.empty()) {
    backfill_print("no backfills in this workspace\n");
    return 0;
  }
  std::string out;
  for (const auto& r : records)
    out += fmt::format("  {}  {}  [{}]\n", r.id, r.pipeline, partition_state_summary(r.partitions));
  backfill_print(out);
  return 0;
}

int backfill_retry(const JobArgs& a) {
  if (!a.positional) {
    print_backfill_usage();
    return 2;
  }
  const std::string& id = *a.positional;
  // Repairs slices left running by a gone owner before deciding what to retry.
  auto first = load_backfill_reconciled(a.workspace, id);
  if (!first) return verb_error("retry", first.error());
  std::vector<std::string> redone;
  std::uint64_t retried = 0;
  // Declared outside the block to carry the changed record past the end of the lock.
  std::optional<Backfill> record;
  {
    // The change is made on the record as it stands under its lock, so that a slice runner of
    // another process never has its recorded outcome overwritten by this one's older copy.
    auto lock = acquire_store_lock(a.workspace, backfill_lock_name(id));
    if (!lock) return verb_error("retry", lock.error().message());
    // Loaded again, since the copy read before the lock may be out of date by now. The first load
    // serves the repair and an early error for an id that cannot be read.
    auto fresh = load_backfill(a.workspace, id);
    if (!fresh) return verb_error("retry", fresh.error());
    redone = verify_slice_output(fresh->partitions, a.verify);
    retried = retry_failed_partitions(fresh->partitions, a.partition);
    if (!redone.empty()) {
      backfill_print(fmt::format("{} part(s) no longer match what was committed: {}\n", redone.size(),
                            fmt::join(redone, ", ")));
    }
    // Leaves without saving when both counts are zero, so the stored record keeps its process id
    // and states. With 2 parts redone and 3 failed ones reset, the sum is 5 and the message below
    // names 5 partitions.
    if (redone.size() + retried == 0) {
      backfill_print(fmt::format("nothing to retry in {}\n", id));
      return 0;
    }
    // The record is marked with this process as its owner in the same save that resets the
    // partitions, so the two changes reach the disk together.
    fresh->pid = static_cast<std::uint32_t>(::getpid());
    if (auto saved = save_backfill(a.workspace, *fresh); !saved) return verb_error("retry", saved.error());
    // The lock object ends with this block, before the slices run. Held any longer, it would keep
    // this command's lock on the record throughout the whole run.
    record = std::move(*fresh);
  }
  backfill_print(fmt::format("retrying {} partition(s) of {}\n", redone.size() + retried, id));
  std::fflush(stdout);
  // Passes force as true whatever the flags say, unlike create, which passes the user's choice.
  return run_backfill_and_report(a.workspace, std::move(*record), a.json, true);
}

int backfill_cancel(const JobArgs& a) {
  if (!a.positional) {
    print_backfill_usage();
    return 2;
  }
  const std::string& id = *a.positional;
  // Locked before the load, so the states that are changed and saved are the latest ones. The lock
  // lasts until the function returns, after the save.
  auto lock = acquire_store_lock(a.workspace, backfill_lock_name(id));
  if (!lock) return verb_error("cancel", lock.error().message());
  auto record = load_backfill(a.workspace, id);
  if (!record) return verb_error("cancel", record.error());
  std::uint64_t n = cancel_pending_partitions(record->partitions);
  // Clears the recorded owner, which retry sets again when it takes the record over.
  record->pid.reset();
  if (auto saved = save_backfill(a.workspace, *record); !saved) return verb_error("cancel", saved.error());
  backfill_print(fmt::format("cancelled {} partition(s) of {}\n", n, id));
  return 0;
}

// --- saved-state verbs ------------------------------------------------------------------------

struct StateArgs {
  // Optionals tell a flag that was not given from one given as empty text: `--value ""` sets an
  // empty watermark, while no --value is an error in set.
  std::optional<std::string> pipeline, workspace, name, node, value, type;
  std::optional<std::uint64_t> snapshot;
  bool json = false;
  std::optional<std::string> verb;
};

int backfill_state(const Args& args) {
  // A separate pass finds help wherever it stands. In the loop below, `set --node --help` would
  // take "--help" as the node id.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      backfill_print(std::string(kStateHelp) + "\n");
      return 0;
    }
  }
  StateArgs a;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Steps i forward as it takes the value, so the loop does not meet it again. The message names
    // the flag, because arg still refers to it.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    // Points at the field that a text flag fills, so these flags share one piece of code for
    // reading the value. It stays null for --snapshot, --json and plain words, which are handled
    // further down. A repeated flag overwrites its earlier value.
    std::optional<std::string>* slot = nullptr;
    if (arg == "--pipeline") slot = &a.pipeline;
    else if (arg == "--workspace") slot = &a.workspace;
    else if (arg == "--name") slot = &a.name;
    else if (arg == "--node") slot = &a.node;
    else if (arg == "--value") slot = &a.value;
    else if (arg == "--type") slot = &a.type;
    if (slot) {
      auto v = value();
      if (!v) return backfill_error(v.error());
      *slot = *v;
    } else if (arg == "--snapshot") {
      auto v = value();
      if (!v) return backfill_error(v.error());
      auto n = parse_unsigned_decimal(*v);
      // A bad number is refused here, whereas the job verbs pass over a bad --max-concurrent: a
      // wrong snapshot would change where a pipeline resumes.
      if (!n) return backfill_error(fmt::format("--snapshot wants a number, got {}", *v));
      a.snapshot = n;
    } else if (arg == "--json") {
      a.json = true;
    } else if (!arg.empty() && arg.front() == '-') {
      return backfill_error(fmt::format("unknown flag {}", arg));
    } else if (!a.verb) {
      a.verb = arg;
    } else {
      return backfill_error(fmt::format("unexpected argument {}", arg));
    }
  }
  // The first source present wins: --workspace, the folder of --pipeline, the SORBEL_WORKSPACE
  // variable, then the current folder. So `--pipeline jobs/orders.json` gives "jobs" even when the
  // variable is set.
  std::string workspace;
  if (a.workspace) workspace = *a.workspace;
  else if (a.pipeline) workspace = fs::path(*a.pipeline).parent_path().string();
  else if (const char* env = std::getenv("SORBEL_WORKSPACE")) workspace = env;
  else workspace = ".";
  std::string name;
  if (a.name) {
    name = *a.name;
  } else if (a.pipeline) {
    // A path that ends in a slash has an empty file name, and "." or ".." name folders, so none of
    // them can give a pipeline name.
    fs::path file = fs::path(*a.pipeline).filename();
    if (file.empty() || file == "." || file == "..")
      return backfill_error("cannot read a pipeline name from that path");
    // Only the last extension is dropped: "daily.orders.json" becomes "daily.orders". The saved
    // state is looked up under this name, so a renamed file needs --name with the old one.
    name = file.stem().string();
  } else {
    // Reached before the verb is examined, so a missing name is reported even when the verb is
    // also wrong or absent.
    return backfill_error("need --pipeline (or --name) to know whose state to look at");
  }
  const std::string verb = a.verb.value_or("");
  // An empty folder text (a bare pipeline file name) is the current folder.
  const fs::path ws = workspace.empty() ? fs::path(".") : fs::path(workspace);
  if (verb == "list") {
    auto entries = list_watermarks(ws, name);
    if (a.json) {
      Json o = Json::object();
      o["pipeline"] = name;
      o["workspace"] = workspace;
      o["entries"] = watermark_entries_to_value(entries);
      backfill_print(o.dump(2) + "\n");
    } else if (entries.empty()) {
      backfill_print(fmt::format("(no saved state for '{}' under {})\n", name, workspace));
    } else {
      std::string out = fmt::format("saved state for '{}':\n", name);
      for (const auto& e : entries) {
        out += fmt::format("  {} {} {}", padded(e.node_id, 24), padded(e.kind, 12), e.value);
        if (e.value_type) out += fmt::format(" ({})", *e.value_type);
        // Marks entries that set cannot write, so the reader knows that clear is the one verb left
        // for them.
        if (!e.editable) out += "   [clear only]";
        out += "\n";
      }
      backfill_print(out);
    }
    return 0;
  }
  if (verb == "set") {
    if (!a.node) return backfill_error("set needs --node");
    // Tested before --value so that giving both is refused instead of one of them silently
    // winning.
    if (a.snapshot) {
      if (a.value) return backfill_error("give --value or --snapshot, not both");
      auto done = set_snapshot_watermark(ws, name, *a.node, *a.snapshot);
      if (!done) return backfill_error(fmt::format("set {}: {}", *a.node, done.error().message()));
      if (a.json) {
        Json o = Json::object();
        o["set"] = *a.node;
        o["snapshot_id"] = *a.snapshot;
        backfill_print(o.dump(2) + "\n");
      } else {
        backfill_print(fmt::format("set {} = snapshot {}\n", *a.node, *a.snapshot));
      }
      return 0;
    }
    if (a.value) {
      // The type is passed on as given, possibly absent. The VARCHAR filled in below is for the
      // printed answer, so it has to match the default that set_incremental_watermark uses.
      auto done = set_incremental_watermark(ws, name, *a.node, *a.value, a.type);
      if (!done) return backfill_error(fmt::format("set {}: {}", *a.node, done.error().message()));
      const std::string type = a.type.value_or("VARCHAR");
      if (a.json) {
        Json o = Json::object();
        o["set"] = *a.node;
        o["value"] = *a.value;
        o["type"] = type;
        backfill_print(o.dump(2) + "\n");
      } else {
        backfill_print(fmt::format("set {} = {} ({})\n", *a.node, *a.value, type));
      }
      return 0;
    }
    return backfill_error("set needs --value or --snapshot");
  }
  if (verb == "clear") {
    if (!a.node) return backfill_error("clear needs --node");
    // Works on one node at a time; --node is required, so there is no form that clears a whole
    // pipeline at once.
    auto done = clear_watermark(ws, name, *a.node);
    if (!done) return backfill_error(fmt::format("clear {}: {}", *a.node, done.error().message()));
    if (a.json) {
      Json o = Json::object();
      o["cleared"] = *a.node;
      backfill_print(o.dump(2) + "\n");
    } else {
      backfill_print(fmt::format("cleared {}\n", *a.node));
    }
    return 0;
  }
  return backfill_error(fmt::format("unknown backfill verb {} - expected list, set or clear", verb));
}

}  // namespace

// The size test comes first, so args[2] is not read when `backfill` stands alone. What is not one
// of the four job verbs goes to backfill_state, which also answers help, a missing verb and an
// unknown one.
int run_backfill_command(const Args& args) {
  if (args.size() >= 3 && (args[2] == "create" || args[2] == "status" || args[2] == "retry" ||
                           args[2] == "cancel")) {
    auto a = read_job_args(args);
    if (!a) return backfill_error(a.error());
    if (a->verb == "create") return backfill_create(*a);
    if (a->verb == "status") return backfill_status(*a);
    if (a->verb == "retry") return backfill_retry(*a);
    // Needs no test of its own: the condition above lets four verbs in, and the other three have
    // returned by now. A new job verb must be added in both places, or it would end up here as a
    // cancel.
    return backfill_cancel(*a);
  }
  return backfill_state(args);
}

}  // namespace sorbel

// The console's view of the workspace: which documents it lists and in what order, which
// request paths it resolves, and the texts and names its pages show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/server/workspace.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::console_get;
using testing_support::ConsoleWorkspace;
using testing_support::read_file;

// Reduces a listing to its ids, so that one vector comparison checks membership, order and repeats
// together; two documents with the same id stay two entries.
std::vector<std::string> workspace_listing_ids(const std::vector<WorkspacePipeline>& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.id);
  return ids;
}

TEST(ConsoleWorkspacePipelines, ListsOnlyDocumentsWithNodesInIdOrder) {
  ConsoleWorkspace ws;
  ws.put("a.json", R"({"nodes": []})");
  // "nodes" must be an array: this object form keeps "b" out of the listing, as the parse failure
  // does for "c" and the array at the top level for "e".
  ws.put("b.json", R"({"nodes": {}})");
  ws.put("c.json", "not json");
  // The three leading bytes are a UTF-8 byte order mark. The reader has to skip them, or the parse
  // would fail and "d" would be missing below.
  ws.put("d.json", "\xEF\xBB\xBF{\"nodes\": [1]}");
  ws.put("e.json", R"([{"nodes": []}])");
  // Only the last extension is cut off, so the id is "x.old".
  ws.put("x.old.json", R"({"nodes": []})");
  ws.put("Bravo.json", R"({"nodes": []})");
  ws.put("one/p.json", R"({"nodes": [], "name": "first"})");
  ws.put("two/p.json", R"({"nodes": [], "name": "second"})");
  ws.put("runs/a.json", R"({"nodes": []})");  // a history folder, never a pipeline

  const auto listed = list_workspace_pipelines(ws.root());
  // This listing ignores case when it orders ids: "Bravo" stands between "a" and "d", where a byte
  // comparison would put it first.
  EXPECT_EQ(workspace_listing_ids(listed),
            (std::vector<std::string>{"a", "Bravo", "d", "p", "p", "x.old"}));
  // Same-named files in different folders stay in listing order, next to each other.
  ASSERT_EQ(listed.size(), 6u);
  // Indexes 3 and 4 are the two documents with id "p". Their names and the path tell them apart,
  // since the id alone can't.
  EXPECT_EQ((*listed[3].document)["name"], "first");
  EXPECT_EQ(listed[3].path, ws.root() / "one/p.json");
  EXPECT_EQ((*listed[4].document)["name"], "second");
  // The elements of "nodes" are not examined for the listing: an array holding the bare number 1
  // still counts as a pipeline and comes back unchanged.
  EXPECT_EQ((*listed[2].document)["nodes"], Json::array({1}));

  // The scheduler's table orders ids byte by byte: upper case first.
  EXPECT_EQ(workspace_listing_ids(load_workspace_pipeline_json(ws.root())),
            (std::vector<std::string>{"Bravo", "a", "d", "p", "p", "x.old"}));
}

TEST(ConsoleWorkspacePipelines, EmptyOrMissingWorkspaceListsNothing) {
  ConsoleWorkspace ws;
  EXPECT_TRUE(list_workspace_pipelines(ws.root()).empty());
  // A folder that doesn't exist gives the same empty list as an empty one, so callers need no
  // separate check before listing.
  EXPECT_TRUE(list_workspace_pipelines(ws.root() / "missing").empty());
}

// One request path and its expected outcome. Whether `fault` is set decides how `message` is read,
// which lets resolved and refused paths share one table.
struct WorkspaceFileCase {
  std::string name;
  std::string relative;
  std::optional<WorkspaceFileFault> fault;  // none: resolved
  std::string message;                      // the error text, or the resolved relative path
};

TEST(ConsoleWorkspaceFiles, ResolvesInsideAndRefusesEscapesAndProtectedFiles) {
  ConsoleWorkspace ws;
  ws.put("pipelines/orders.json", R"({"nodes": []})");
  ws.put(".sorbel/oidc.json", R"({"client_secret": "s"})");
  ws.put(".sorbel/console.db", "db");
  ws.put("secrets.env", "KEY=v");
  ws.put(".sorbel/keys/workspace.key", "k");
  // A real folder with a real document outside the workspace, so that the refusals below come from
  // where the file lies and not from its absence.
  testing_support::ScratchDir outside;
  testing_support::write_file(outside / "outside.json", R"({"nodes": []})");
  fs::create_symlink(outside / "outside.json", ws.root() / "link_out.json");
  // This link never leaves the workspace, yet it points at a protected file under a harmless name.
  // Protection therefore has to be judged on the link's target and not on the requested text.
  fs::create_symlink(ws.root() / ".sorbel/console.db", ws.root() / "pipelines/innocent.json");
  const std::string climb =
      "../" + outside.path().filename().string() + "/outside.json";  // exists, outside

  using F = WorkspaceFileFault;
  // "missing" and "missing_outside" fix the order of the checks: an absent file inside is
  // NotFound, but an absent file outside is Escapes, so the answer doesn't tell whether anything
  // exists out there.
  const std::vector<WorkspaceFileCase> cases = {
      {"plain", "pipelines/orders.json", std::nullopt, "pipelines/orders.json"},
      {"dot_dot_back_in", "pipelines/../pipelines/orders.json", std::nullopt, "pipelines/orders.json"},
      {"missing", "pipelines/none.json", F::NotFound, "not found: pipelines/none.json"},
      {"missing_outside", "../outside.json", F::Escapes, "path escapes workspace"},
      {"climbs_out", climb, F::Escapes, "path escapes workspace"},
      {"absolute_out", (outside / "outside.json").string(), F::Escapes, "path escapes workspace"},
      {"link_out", "link_out.json", F::Escapes, "path escapes workspace"},
      {"oidc", ".sorbel/oidc.json", F::Protected,
       "that path holds the console's accounts, sign-in or policy settings and is not reachable through the file API"},
      {"store_through_link", "pipelines/innocent.json", F::Protected,
       "that path holds the console's accounts, sign-in or policy settings and is not reachable through the file API"},
      {"secrets", "secrets.env", F::Protected,
       "that path holds secret values and is not reachable through the file API"},
      {"keys", ".sorbel/keys/workspace.key", F::Protected,
       "that path holds key material and is not reachable through the file API"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_workspace_file(ws.root(), c.relative);
    if (!c.fault) {
      ASSERT_TRUE(got) << got.error().message;
      // The resolved path is compared with the workspace root joined to the expected text, so
      // "pipelines/../pipelines/orders.json" has to come back without its dot-dot part.
      EXPECT_EQ(*got, ws.root() / c.message);
      continue;
    }
    // Stops the test before error() is read from a result that holds a path.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, *c.fault) << workspace_file_fault_name(got.error().fault);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(ConsoleWorkspaceFiles, PipelineParamNamesThePipeline) {
  ConsoleWorkspace ws;
  ws.put("pipelines/orders.json", R"({"nodes": []})");
  ws.put("pipelines/orders.pipeline.json", R"({"nodes": []})");
  // A name made of the extension alone: the expected id below is the whole ".json" and not an
  // empty string, which matches how std::filesystem takes the stem of a name with a leading dot.
  ws.put("pipelines/.json", R"({"nodes": []})");
  ws.put(".sorbel/oidc.json", "{}");

  struct Case {
    std::optional<std::string> file;
    std::string want;  // the pipeline id, or "!" and the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, "!missing file"},
      {"pipelines/orders.json", "orders"},
      {"pipelines/orders.pipeline.json", "orders.pipeline"},
      {"pipelines/Missing File.json", "!not found: pipelines/Missing File.json"},
      {"../x.json", "!path escapes workspace"},
      {".sorbel/oidc.json",
       "!that path holds the console's accounts, sign-in or policy settings and is not reachable through the file API"},
      // The workspace itself and a ".json" file name no pipeline.
      {".", "!cannot read a pipeline name from that path"},
      {"pipelines/.json", ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(none)"));
    std::map<std::string, std::string> query;
    // The key is left out when the case has no file, since an absent parameter is what must give
    // "missing file".
    if (c.file) query["file"] = *c.file;
    const ConsoleRequest request = console_get("/api/watermarks", query);
    auto got = pipeline_from_file_param(ws.state(), request);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want.substr(1));
      // Both lookups must refuse with the same text, so a page gets one wording whichever of them
      // its route uses.
      EXPECT_EQ(resolve_pipeline_param(ws.state(), request).error(), got.error());
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->pipeline_id, c.want);
      EXPECT_EQ(got->workspace, ws.root());
    }
  }
}

TEST(ConsoleWorkspaceTexts, RelativeTextAndPlainNames) {
  // Each row is workspace, path and expected text. "/ws-old" shows that the prefix must end at a
  // path separator, backslashes become slashes even for paths outside, and the invalid byte FF
  // turns into the UTF-8 replacement character.
  const std::vector<std::tuple<std::string, std::string, std::string>> relative = {
      {"/ws", "/ws/pipelines/a.json", "pipelines/a.json"},
      {"/ws/", "/ws/pipelines/a.json", "pipelines/a.json"},
      {"/ws", "/ws", ""},
      {"/ws", "/ws-old/a.json", "/ws-old/a.json"},
      {"/ws", "/elsewhere/a\\b.json", "/elsewhere/a/b.json"},
      {"/ws", "/ws/dir\\x.json", "dir/x.json"},
      {"/ws", "/ws/caf\xFF.json", "caf\xEF\xBF\xBD.json"},
  };
  for (const auto& [workspace, path, want] : relative)
    EXPECT_EQ(workspace_relative_text(workspace, path), want) << workspace << " " << path;

  for (std::string_view name : {"orders", "a.b", ".hidden", "x y"}) EXPECT_TRUE(is_plain_name(name)) << name;
  // Both kinds of slash and the colon are refused on every platform, as are the two dot names; a
  // leading dot alone is fine, as ".hidden" shows above.
  for (std::string_view name : {"", ".", "..", "a/b", "a\\b", "c:x"}) EXPECT_FALSE(is_plain_name(name)) << name;
}

TEST(ConsoleWorkspaceTexts, RepositoryNamesAndDisplayNames) {
  ConsoleWorkspace ws;
  EXPECT_TRUE(load_repository_names(ws.root()).empty());
  ws.put("repository.json", R"({"id": "a", "name": "A"})");
  // An absent file, an object in place of the array and text that doesn't parse all give an empty
  // map, so a bad repository.json costs only the friendly names.
  EXPECT_TRUE(load_repository_names(ws.root()).empty());
  ws.put("repository.json", "[{");
  EXPECT_TRUE(load_repository_names(ws.root()).empty());

  ws.put("repository.json", R"([
    {"id": "orders", "name": " Orders daily ", "type": "pipeline"},
    {"id": "blank", "name": "   "},
    {"id": "number", "name": 7},
    {"name": "no id"},
    "text",
    {"id": "dup", "name": "first"},
    {"id": "dup", "name": "second"}
  ])");
  // Unusable entries are skipped one by one without losing the rest. The later "dup" replaces the
  // earlier one, and the spaces around "Orders daily" are kept.
  EXPECT_EQ(load_repository_names(ws.root()),
            (std::map<std::string, std::string>{{"orders", " Orders daily "}, {"dup", "second"}}));

  const auto names = load_repository_names(ws.root());
  // The repository's name wins over the document's, and the id is the last resort. A document name
  // that isn't a string, such as 3, is passed over like an absent one.
  EXPECT_EQ(pipeline_display_name(names, "orders", Json{{"name", "doc"}}), " Orders daily ");
  EXPECT_EQ(pipeline_display_name(names, "blank", Json{{"name", "doc"}}), "doc");
  EXPECT_EQ(pipeline_display_name(names, "blank", Json{{"name", 3}}), "blank");
  EXPECT_EQ(pipeline_display_name(names, "other", Json::object()), "other");
}

TEST(ConsoleWorkspaceSchedules, RecordsEveryScheduleOfThePipelineOrSaysWhyNot) {
  ConsoleWorkspace ws;
  ws.put("schedules.json", R"([
  {"id": "s1", "pipeline_id": "orders", "name": "a", "enabled": true,
   "kind": {"type": "interval", "seconds": 60}, "last_run_error": "old"},
  {"id": "s2", "pipeline_id": "orders", "name": "b", "enabled": true,
   "kind": {"type": "cron", "expr": "0 6 * * *"}},
  {"id": "s3", "pipeline_id": "other", "name": "c", "enabled": true,
   "kind": {"type": "interval", "seconds": 60}}
])");
  // Two schedules share the pipeline "orders" and both receive the result. Passing no error must
  // also wipe the "old" text that s1 starts with.
  record_schedule_run(ws.root(), "orders", "ok", 42, std::nullopt);
  auto after = load_schedules(ws.root());
  ASSERT_TRUE(after) << after.error();
  for (int i : {0, 1}) {
    EXPECT_TRUE(after->at(i).last_run_at);
    EXPECT_EQ(after->at(i).last_run_status, "ok");
    EXPECT_EQ(after->at(i).last_run_duration_ms, 42u);
    EXPECT_FALSE(after->at(i).last_run_error);
  }
  // s3 belongs to another pipeline and stays without a run.
  EXPECT_FALSE(after->at(2).last_run_at);

  ws.put("schedules.json", "[{");
  // The capture has to start before the call, because the function reports this failure on stderr
  // and returns nothing.
  testing::internal::CaptureStderr();
  record_schedule_run(ws.root(), "orders", "error", 0, std::string("boom"));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with(
      "sorbel-runner: could not record the run against its schedule: Parse schedules.json: "))
      << printed;
  // The unreadable store is left byte for byte as it was, so a failed recording can't wipe
  // schedules that someone may still repair by hand.
  EXPECT_EQ(read_file(ws.root() / "schedules.json"), "[{");
}

}  // namespace
}  // namespace sorbel

// Releases over real workspace folders: building (twice, one id), the manifest, stored objects
// and their alteration, the activation plan, applying, environments with activate and
// rollback, and the refusal of ids, names and paths that would lead outside the store.

#include "engine/governance/release_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/process/child_process.h"
#include "engine/base/sha256.h"
#include "engine/governance/release_environments.h"
#include "tests/context/context_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::TempWorkspace;

// Exercises the release store on temporary workspaces, from the governed files to a release and
// back. A build hashes the files, stores their bytes as objects and derives the id from the
// content; saving the manifest is a separate step that reading a release by id depends on.
// Applying copies objects back into the workspace, while the environment pointers only record
// which release is active and which came before. Applying and moving the pointer are separate
// calls, so the tests make both. Malformed ids, names and paths must be refused before anything is
// written.
constexpr const char* kOrdersPipeline = R"({"formatVersion": 1,
  "parameters": {"day": {"type": "date", "required": true}, "cap": {"type": "integer", "maximum": 10.0}},
  "nodes": [{"id": "src", "type": "default", "position": {"x": 0, "y": 0},
             "data": {"label": "s", "componentId": "src.postgres",
                      "properties": {"connectionRef": "  warehouse  "}}}]})";
// The odd values are deliberate inputs: a version written as 2.0, the same connection that the
// orders pipeline names with blanks around it, and a reference that is only blanks.
constexpr const char* kCustomersPipeline = R"({"formatVersion": 2.0,
  "nodes": [{"id": "a", "type": "default", "position": {"x": 0, "y": 0},
             "data": {"label": "a", "componentId": "src.postgres",
                      "properties": {"connectionRef": "warehouse"}}},
            {"id": "b", "type": "default", "position": {"x": 0, "y": 0},
             "data": {"label": "b", "componentId": "src.postgres",
                      "properties": {"connectionRef": "   "}}}]})";

// Three governed files and one text file that must never enter a release or be touched by applying
// one.
void write_release_workspace(const TempWorkspace& ws) {
  ws.write("pipelines/orders.json", kOrdersPipeline);
  ws.write("pipelines/customers.json", kCustomersPipeline);
  ws.write("plans.json", "[]");
  ws.write("notes.txt", "not governed");
}

// Makes an id of the right length without hashing anything; 'a' gives a well-formed one, 'A' one
// that must be refused for its case.
std::string release_test_hex(char digit) { return std::string(64, digit); }

TEST(ReleaseStore, BuildingTwiceGivesOneIdAndOneManifest) {
  TempWorkspace ws;
  write_release_workspace(ws);
  auto first = build_release(ws.path());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(is_release_hash(first->id));
  EXPECT_EQ(first->id, release_content_id(*first));
  EXPECT_EQ(first->schemaVersion, 1u);
  EXPECT_EQ(first->formatVersion, 1u);  // 2.0 is not an integer and counts as 0
  // The workspace is not a git repository, so there is no commit to record.
  EXPECT_FALSE(first->gitCommit.has_value());
  EXPECT_EQ(first->pipelines.size(), 2u);
  ASSERT_TRUE(first->parameters.contains("orders"));
  // A pipeline that declares no parameters gets no entry at all, not an empty one.
  EXPECT_FALSE(first->parameters.contains("customers"));
  // "  warehouse  " is trimmed and merges with the plain "warehouse", and the blank reference is
  // dropped, so three references give one name.
  EXPECT_EQ(first->connectionRefs, std::set<std::string>{"warehouse"});
  EXPECT_EQ(first->plansHash, sha256_hex("[]"));
  EXPECT_FALSE(first->schedulesHash.has_value());
  ASSERT_EQ(first->files.size(), 3u);
  EXPECT_EQ(first->files.at("pipelines/orders.json"), sha256_hex(kOrdersPipeline));
  EXPECT_TRUE(first->files.contains("plans.json"));

  auto saved = save_release_manifest(ws.path(), *first);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_TRUE(*saved);
  const std::string manifest = ws.read(".sorbel/releases/" + first->id + ".json");
  EXPECT_TRUE(manifest.starts_with("{\n  \"id\": \"" + first->id + "\",\n  \"schemaVersion\": 1,\n"
                                   "  \"formatVersion\": 1,\n  \"pipelines\": {\n"))
      << manifest;
  // The limit has to keep its decimal point; written as 10 it would be different text in the
  // manifest.
  EXPECT_NE(manifest.find("\"maximum\": 10.0"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"connectionRefs\": [\n    \"warehouse\"\n  ],"), std::string::npos);

  // Unchanged workspace: the same id, an equal manifest found, nothing written again.
  const auto written_at = fs::last_write_time(ws.path() / ".sorbel/releases" / (first->id + ".json"));
  auto second = build_release(ws.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, first->id);
  auto again = save_release_manifest(ws.path(), *second);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(*again);
  // An unchanged modification time shows that the equal manifest was left alone, not replaced by
  // the same bytes.
  EXPECT_EQ(fs::last_write_time(ws.path() / ".sorbel/releases" / (first->id + ".json")), written_at);

  auto read = read_release(ws.path(), first->id);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *first);

  // A manifest that names its id twice is refused; one whose id alone was edited reads, and
  // its content id tells it apart.
  const fs::path manifest_path = ws.path() / ".sorbel/releases" / (first->id + ".json");
  std::string twice = manifest;
  // Offset 2 is just after the opening brace and its newline, so the added id comes before the
  // real one. Many JSON readers silently keep one of two equal keys, so the repeat has to be
  // looked for.
  twice.insert(2, "\"id\": \"" + release_test_hex('b') + "\",\n  ");
  ws.write(manifest_path.lexically_relative(ws.path()), twice);
  auto repeated = read_release(ws.path(), first->id);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), manifest_path.string() + ": duplicate field `id`");
  std::string edited = manifest;
  // The id is the manifest's first member, so the first match is that field; 64 is the length of
  // the hash.
  edited.replace(edited.find(first->id), 64, release_test_hex('b'));
  ws.write(manifest_path.lexically_relative(ws.path()), edited);
  auto edited_read = read_release(ws.path(), first->id);
  ASSERT_TRUE(edited_read.has_value()) << edited_read.error();
  EXPECT_EQ(edited_read->id, release_test_hex('b'));
  // The content id does not cover the id field itself, so it still gives the original value.
  // Comparing the two is how an edited id is noticed.
  EXPECT_EQ(release_content_id(*edited_read), first->id);
  // The original manifest is put back because the clash below must be against honest content.
  ws.write(manifest_path.lexically_relative(ws.path()), manifest);

  // A manifest stored under an id its content does not give.
  Release forged = *first;
  forged.connectionRefs.insert("other");
  auto clash = save_release_manifest(ws.path(), forged);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error(), "release " + first->id +
                               " already exists with different content - a release id is its "
                               "hash, so this cannot happen honestly");
  EXPECT_NE(release_content_id(forged), forged.id);

  // Any change to a governed file gives a new id; a file outside them does not.
  ws.write("notes.txt", "still not governed");
  EXPECT_EQ(build_release(ws.path())->id, first->id);
  // schedules.json is a governed file, so adding it alone changes the id, unlike the edit to
  // notes.txt.
  ws.write("schedules.json", "[]");
  EXPECT_NE(build_release(ws.path())->id, first->id);
}

TEST(ReleaseStore, BuildRefusalsAndTheRepositoryCommit) {
  TempWorkspace ws;
  // The integer 2 is above the supported version and stops the build, whereas the 2.0 in the
  // customers pipeline counts as 0 and passes.
  ws.write("p.json", R"({"formatVersion": 2, "nodes": []})");
  auto newer = build_release(ws.path());
  ASSERT_FALSE(newer.has_value());
  EXPECT_TRUE(newer.error().starts_with("p: this file is format version 2 and this build reads up "
                                        "to 1. Upgrade Sorbel"))
      << newer.error();

  ws.write("p.json", R"({"nodes": [], "parameters": {"x": {"type": "colour"}}})");
  auto unreadable = build_release(ws.path());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("p: ")) << unreadable.error();

  ws.write("p.json", R"({"nodes": []})");
  // Runs git inside the workspace and returns its output. The name and email are passed on each
  // call, so the commit does not depend on the machine's git settings.
  auto git = [&](std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = "git";
    spec.args = {"-C", ws.path().string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.out = ChildOutput::Capture;
    auto r = run_child(spec);
    EXPECT_TRUE(r && r->succeeded());
    return r ? r->out : std::string();
  };
  git({"init", "-q"});
  git({"add", "p.json"});
  git({"commit", "-q", "-m", "one"});
  const std::string head = git({"rev-parse", "HEAD"});
  auto built = build_release(ws.path());
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_TRUE(built->gitCommit.has_value());
  // rev-parse ends its output with a newline, and the recorded commit has none, so one is added
  // for the comparison.
  EXPECT_EQ(*built->gitCommit + "\n", head);
}

TEST(ReleaseStore, AnAlteredObjectIsRefusedBeforeAnythingIsWritten) {
  TempWorkspace ws;
  write_release_workspace(ws);
  auto release = build_release(ws.path());
  ASSERT_TRUE(release.has_value());
  const std::string hash = release->files.at("pipelines/orders.json");
  ASSERT_TRUE(load_release_object(ws.path(), hash).has_value());
  ws.write(".sorbel/releases/objects/" + hash, "tampered");
  auto altered = load_release_object(ws.path(), hash);
  ASSERT_FALSE(altered.has_value());
  EXPECT_EQ(altered.error(), "release object " + hash + " has been altered - its content now hashes to " +
                                 sha256_hex("tampered"));

  // plans.json is made to differ from the release, so applying any part of it would show here as
  // the old "[]".
  ws.write("plans.json", "[{\"changed\": true}]");
  auto applied = apply_release(ws.path(), *release);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "pipelines/orders.json: " + altered.error());
  EXPECT_EQ(ws.read("plans.json"), "[{\"changed\": true}]");

  // A later build stores the right bytes again instead of trusting the damaged object.
  ASSERT_TRUE(build_release(ws.path()).has_value());
  // The refused apply left orders.json with its original bytes, so the build arrives at the same
  // hash and can repair the object under that name.
  EXPECT_EQ(*load_release_object(ws.path(), hash), kOrdersPipeline);
}

TEST(ReleaseStore, ActivateAndRollBackBetweenTwoReleases) {
  TempWorkspace ws;
  write_release_workspace(ws);
  auto a = build_release(ws.path());
  ASSERT_TRUE(a.has_value());
  // B differs from A in three ways, one for each kind of work: a changed file, an added one and a
  // removed one.
  ws.write("pipelines/orders.json", R"({"nodes": []})");
  ws.write("pipelines/extra.json", R"({"nodes": []})");
  fs::remove(ws.path() / "plans.json");
  auto b = build_release(ws.path());
  ASSERT_TRUE(b.has_value());
  ASSERT_NE(a->id, b->id);

  ActivationPlan plan = plan_release_activation(ws.path(), *a);
  // customers.json is the same in both releases and is not planned. plans.json no longer exists,
  // and a file to create counts as a write.
  EXPECT_EQ(plan.to_write, (std::vector<std::string>{"pipelines/orders.json", "plans.json"}));
  EXPECT_EQ(plan.to_remove, std::vector<std::string>{"pipelines/extra.json"});

  auto applied = apply_release(ws.path(), *a);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  // Applying reports customers.json too, although the plan left it out: each file of the release
  // is listed, then the removals.
  EXPECT_EQ(*applied, (std::vector<std::string>{
                          (ws.path() / "pipelines/customers.json").string(),
                          (ws.path() / "pipelines/orders.json").string(),
                          (ws.path() / "plans.json").string(), "removed pipelines/extra.json"}));
  EXPECT_EQ(ws.read("pipelines/orders.json"), kOrdersPipeline);
  EXPECT_EQ(ws.read("plans.json"), "[]");
  EXPECT_FALSE(fs::exists(ws.path() / "pipelines/extra.json"));
  EXPECT_EQ(ws.read("notes.txt"), "not governed");
  EXPECT_TRUE(plan_release_activation(ws.path(), *a).to_write.empty());
  // A file with another extension here would be a temporary one that applying did not clean up.
  for (const auto& e : fs::directory_iterator(ws.path() / "pipelines"))
    EXPECT_TRUE(e.path().extension() == ".json") << "left behind: " << e.path();

  const fs::path env = ws.path() / ".sorbel/environments/prod";
  ASSERT_TRUE(set_active_release(ws.path(), "prod", a->id).has_value());
  EXPECT_EQ(ws.read(".sorbel/environments/prod/active"), a->id);
  EXPECT_FALSE(fs::exists(env / "previous"));
  // The outer value says that the read worked, the inner one that there is no previous release; a
  // missing pointer is not an error.
  EXPECT_EQ(*read_previous_release(ws.path(), "prod"), std::nullopt);

  ASSERT_TRUE(apply_release(ws.path(), *b).has_value());
  ASSERT_TRUE(set_active_release(ws.path(), "prod", b->id).has_value());
  EXPECT_EQ(ws.read(".sorbel/environments/prod/active"), b->id);
  EXPECT_EQ(*read_previous_release(ws.path(), "prod"), a->id);
  EXPECT_FALSE(fs::exists(ws.path() / "plans.json"));

  // Activating what is already active changes neither pointer.
  const auto before = fs::last_write_time(env / "previous");
  // If this call moved the pointers, b would become its own predecessor and the way back to a
  // would be lost.
  ASSERT_TRUE(set_active_release(ws.path(), "prod", b->id).has_value());
  EXPECT_EQ(fs::last_write_time(env / "previous"), before);
  EXPECT_EQ(*read_previous_release(ws.path(), "prod"), a->id);

  // Rollback: back to A, and B becomes the previous one; rolling back again returns to B.
  for (const Release* expected : {&*a, &*b}) {
    auto previous = read_previous_release(ws.path(), "prod");
    ASSERT_TRUE(previous.has_value() && previous->has_value());
    ASSERT_EQ(**previous, expected->id);
    auto target = read_release(ws.path(), **previous);
    ASSERT_FALSE(target.has_value());  // no manifest was saved yet
    // Building stored only the objects, so the manifest has to be saved before the release can be
    // read by its id.
    ASSERT_TRUE(save_release_manifest(ws.path(), *expected).has_value());
    target = read_release(ws.path(), **previous);
    ASSERT_TRUE(target.has_value()) << target.error();
    ASSERT_TRUE(apply_release(ws.path(), *target).has_value());
    ASSERT_TRUE(set_active_release(ws.path(), "prod", target->id).has_value());
    EXPECT_EQ(ws.read(".sorbel/environments/prod/active"), expected->id);
    EXPECT_TRUE(plan_release_activation(ws.path(), *expected).to_write.empty());
    EXPECT_TRUE(plan_release_activation(ws.path(), *expected).to_remove.empty());
  }
  EXPECT_EQ(*read_previous_release(ws.path(), "prod"), a->id);

  // A pointer file holding only white space reads as no previous release, not as an invalid id.
  ws.write(".sorbel/environments/prod/previous", " \n\t");
  EXPECT_EQ(*read_previous_release(ws.path(), "prod"), std::nullopt);
}

TEST(ReleaseStore, IdsNamesAndPathsAreCheckedBeforeAnyPathIsBuilt) {
  TempWorkspace ws;
  ws.write("secret.json", R"({"nodes": []})");
  const std::string good = release_test_hex('a');
  // The ids fail for different reasons: a path, upper-case digits, 63 characters instead of 64, no
  // characters, and a well-formed id with a slash after it, which a check of the first 64
  // characters alone would accept.
  for (const std::string& id : {std::string("../../secret"), release_test_hex('A'),
                                std::string(63, 'a'), std::string(), good + "/"}) {
    auto read = read_release(ws.path(), id);
    ASSERT_FALSE(read.has_value()) << id;
    EXPECT_TRUE(read.error().starts_with("invalid release id ")) << read.error();
    auto object = load_release_object(ws.path(), id);
    ASSERT_FALSE(object.has_value());
    EXPECT_TRUE(object.error().starts_with("invalid object name ")) << object.error();
    auto pointer = set_active_release(ws.path(), "prod", id);
    ASSERT_FALSE(pointer.has_value());
    EXPECT_TRUE(pointer.error().starts_with("invalid release id ")) << pointer.error();
  }
  // The id is well formed in each round, so the refusal can only be about the environment name.
  for (const char* env : {"", ".", "..", "../prod", "a/b"}) {
    auto set = set_active_release(ws.path(), env, good);
    ASSERT_FALSE(set.has_value()) << env;
    EXPECT_TRUE(set.error().starts_with("invalid environment name ")) << set.error();
    EXPECT_FALSE(read_previous_release(ws.path(), env).has_value());
  }
  // None of the refused calls may have created the store folder, not even the ones that write.
  EXPECT_FALSE(fs::exists(ws.path() / ".sorbel"));

  // A manifest naming a file outside the governed ones is refused whole, before any write.
  auto built = build_release(ws.path());
  ASSERT_TRUE(built.has_value());
  const std::string object = built->files.at("secret.json");
  // The hash belongs to a stored object, so only the path can be at fault. "a/../secret.json"
  // leads to a governed file and is still refused, and so are "runs/p.json" and "notes.txt", which
  // stay inside the workspace but are not governed.
  for (const char* rel : {"../outside.json", "/tmp/abs.json", ".git/hooks/pre-commit",
                          "a/../secret.json", "runs/p.json", "notes.txt"}) {
    Release crafted = *built;
    crafted.files[rel] = object;
    // The text differs from the stored object, so if the release's valid entry were applied before
    // the bad path was found, the check below would see the old content.
    ws.write("secret.json", "changed");
    auto applied = apply_release(ws.path(), crafted);
    ASSERT_FALSE(applied.has_value()) << rel;
    EXPECT_TRUE(applied.error().starts_with(std::string(rel) + ": ")) << applied.error();
    EXPECT_EQ(ws.read("secret.json"), "changed") << rel;
  }
  EXPECT_FALSE(fs::exists(ws.path().parent_path() / "outside.json"));
}

}  // namespace
}  // namespace sorbel

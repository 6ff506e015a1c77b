// Loading the external components installed in a workspace.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/sha256.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_manifests.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Each test builds a throwaway workspace on disk, writes manifests under its components folder and
// loads them through the real file system. The fixture makes an empty root before a test and
// deletes it afterwards, so tests share no files. The loader returns two lists, components that
// loaded and problem texts, and the tests compare both exactly, including their order. Later tests
// cover the JSON form of a component, lookup by id, and the hashes of the manifest and its lock
// file.
class Workspace : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name does
    // so for tests within one process.
    root_ = fs::temp_directory_path() /
            ("sorbel-components-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run leaves its folder behind and process ids get reused, so old content is cleared
    // before the folder is made.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(std::string_view name) { return root_ / "components" / std::string(name); }
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given, which the hash comparisons rely on. The
    // temporary stream closes at the end of this statement, so the file is complete before the
    // loader opens it.
    std::ofstream(path, std::ios::binary) << text;
  }
  void manifest(std::string_view name, std::string_view text) { write(dir(name) / "sorbel-component.json", text); }
  std::string problem_path(std::string_view name) { return (dir(name) / "sorbel-component.json").string(); }

  fs::path root_;
};

constexpr std::string_view kMinimal = R"({"id":"ext.tool","version":"1","runtime":{"command":["run"]}})";

TEST_F(Workspace, NoComponentsFolder) {
  // The root exists but has no components folder. That counts as nothing installed, not as a
  // problem, and so does a root that doesn't exist.
  auto loaded = load_component_manifests(root_);
  EXPECT_TRUE(loaded.components.empty());
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_TRUE(load_component_manifests(root_ / "missing").components.empty());
}

TEST_F(Workspace, MinimalManifestTakesDefaults) {
  manifest("tool", kMinimal);
  fs::create_directories(dir("empty"));  // no manifest: skipped silently
  // A plain file directly under components isn't a component folder, so it yields neither a
  // component nor a problem.
  write(root_ / "components" / "stray.json", "{}");
  auto loaded = load_component_manifests(root_);
  // The streamed front() is evaluated only when the assertion fails, that is when the list has an
  // element.
  ASSERT_TRUE(loaded.problems.empty()) << loaded.problems.front();
  ASSERT_EQ(loaded.components.size(), 1u);
  const InstalledComponent& c = loaded.components[0];
  EXPECT_EQ(c.manifest.label, "");
  EXPECT_TRUE(c.manifest.inputs.empty());
  // An omitted properties value is still a non-null pointer; it points at a JSON null.
  EXPECT_TRUE(c.manifest.properties->is_null());
  EXPECT_EQ(c.manifest.runtime.timeoutSecs, 300u);
  EXPECT_EQ(c.manifest.runtime.interchange, (std::vector<std::string>{"parquet"}));
  EXPECT_FALSE(c.manifest.runtime.lock.has_value());
  // The fingerprint covers the manifest text as stored, not a parsed or re-serialised form, so a
  // change of whitespace alters it too.
  EXPECT_EQ(c.manifestHash, sha256_hex(kMinimal));
  EXPECT_EQ(c.dir, dir("tool").string());
  EXPECT_FALSE(c.lockHash.has_value());
  Json j = installed_component_json(c);
  EXPECT_FALSE(j["runtime"].contains("lock"));
  EXPECT_FALSE(j.contains("lockHash"));
  std::vector<std::string> keys;
  // Key order is part of the expected output: the vectors compare element by element, so a
  // reordered key fails as a missing one would.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "label", "description", "inputs", "outputs",
                                            "properties", "runtime", "dir", "manifestHash"}));
}

TEST_F(Workspace, ChecksAndTheirProblemTexts) {
  struct Case {
    std::string_view folder;
    std::string text;
    std::string reason;  // empty: loads
  };
  // Going through dump() escapes the id, so a quote or newline in it still gives valid JSON and
  // reaches the id check instead of failing in the parser.
  auto with_id = [](std::string_view id) {
    return std::string(R"({"id":)") + nlohmann::json(std::string(id)).dump() +
           R"(,"version":"1","runtime":{"command":["run"]}})";
  };
  // The id prefix is checked before the characters: a06 breaks both rules and reports the prefix.
  // Columns count from 1 and point at the last character read: in a11 the second "id" key ends at
  // column 18, and in a15 the null fills columns 37 to 40. Unknown fields are skipped (a13), and
  // an array with the fields in order is accepted as well (a17).
  const std::vector<Case> cases{
      {"a01", with_id("ext."), "component id \"ext.\" is not a plain identifier"},
      {"a02", with_id("ext.a b"), "component id \"ext.a b\" is not a plain identifier"},
      {"a03", with_id("ext.a/b"), "component id \"ext.a/b\" is not a plain identifier"},
      {"a04", with_id("EXT.tool"),
       "component id \"EXT.tool\" must start with `ext.` so an external component cannot shadow a built-in one"},
      {"a05", with_id("src.csv"),
       "component id \"src.csv\" must start with `ext.` so an external component cannot shadow a built-in one"},
      {"a06", with_id("ab\"c\n"),
       "component id \"ab\\\"c\\n\" must start with `ext.` so an external component cannot shadow a built-in one"},
      {"a07", with_id("ext.My-Tool_2.x"), ""},
      {"a08", R"({"id":"ext.v","version":"  ","runtime":{"command":["run"]}})", "ext.v: version is required"},
      {"a09", R"({"id":"ext.c","version":"1","runtime":{"command":[]}})", "ext.c: runtime.command is required"},
      {"a10", R"({"id":"ext.e","version":"1","runtime":{"command":["run"," "]}})",
       "ext.e: runtime.command has an empty argument"},
      {"a11", R"({"id":"ext.d","id":"ext.d","version":"1","runtime":{"command":["x"]}})",
       "duplicate field `id` at line 1 column 18"},
      {"a12", R"({"id":"ext.m","version":"1"})", "missing field `runtime` at line 1 column 28"},
      {"a13", R"({"id":"ext.x","version":"1","extra":[1,{"a":2}],"runtime":{"command":["x"],"timeoutSecs":5}})", ""},
      {"a14", R"({"id":"ext.n","version":"1","runtime":{"command":["x"],"timeoutSecs":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 71"},
      {"a15", R"({"id":"ext.l","version":"1","label":null,"runtime":{"command":["x"]}})",
       "invalid type: null, expected a string at line 1 column 40"},
      {"a16", R"(["ext.arr","1"])", "invalid length 2, expected struct Manifest with 8 elements at line 1 column 15"},
      {"a17", R"(["ext.arr","1","L","D",[],[],null,[["x"]]])", ""},
      {"a18", R"({"id":"ext.t","version":"1","runtime":{"command":["x"]}} x)", "trailing characters at line 1 column 58"},
  };
  for (const Case& c : cases) manifest(c.folder, c.text);
  auto loaded = load_component_manifests(root_);
  std::vector<std::string> expected_problems;
  std::vector<std::string> expected_loaded;
  // The loader reports in folder name order, so the a01 to a18 names must stay ascending for these
  // lists to match.
  for (const Case& c : cases) {
    if (c.reason.empty()) {
      // The last branch stands for a17. Another case that loads needs its own id in this chain, or
      // it would be expected as ext.arr.
      expected_loaded.push_back(c.folder == "a07" ? "ext.My-Tool_2.x" : c.folder == "a13" ? "ext.x" : "ext.arr");
    } else {
      expected_problems.push_back(problem_path(c.folder) + ": " + c.reason);
    }
  }
  EXPECT_EQ(loaded.problems, expected_problems);
  std::vector<std::string> ids;
  for (const auto& comp : loaded.components) ids.push_back(comp.manifest.id);
  EXPECT_EQ(ids, expected_loaded);
}

TEST_F(Workspace, UnreadableTextIsAReadProblem) {
  // The explicit length 6 keeps the embedded zero bytes; without it the string would end at the
  // first one.
  manifest("utf16", std::string("\xff\xfe{\0\"\0", 6));
  // The byte e9 is followed by a quote, not a continuation byte, so the text isn't valid UTF-8
  // although its JSON structure is fine.
  manifest("latin1", "{\"id\":\"ext.caf\xe9\",\"version\":\"1\",\"runtime\":{\"command\":[\"x\"]}}");
  auto loaded = load_component_manifests(root_);
  ASSERT_EQ(loaded.problems.size(), 2u);
  for (const auto& p : loaded.problems) {
    EXPECT_NE(p.find("valid UTF-8"), std::string::npos) << p;
    EXPECT_EQ(p.find("at line"), std::string::npos) << "reported as a JSON problem: " << p;
  }
}

TEST_F(Workspace, FolderOrderLockHashAndLookup) {
  const std::string with_lock = R"({"id":"ext.same","version":"2","runtime":{"command":["x"],"lock":"tool.lock"}})";
  manifest("b-tool", R"({"id":"ext.b","version":"1","runtime":{"command":["x"],"lock":"missing.lock"}})");
  manifest("a-tool", with_lock);
  manifest("A-tool", R"({"id":"ext.same","version":"1","runtime":{"command":["x"]}})");
  write(dir("a-tool") / "tool.lock", "locked");
  auto loaded = load_component_manifests(root_);
  ASSERT_EQ(loaded.components.size(), 3u);
  // Names sort by byte value, so uppercase A comes before lowercase a. The test needs a file
  // system that treats A-tool and a-tool as two folders.
  EXPECT_EQ(loaded.components[0].dir, dir("A-tool").string());
  EXPECT_EQ(loaded.components[1].dir, dir("a-tool").string());
  EXPECT_EQ(loaded.components[2].dir, dir("b-tool").string());
  EXPECT_EQ(loaded.components[1].lockHash, sha256_hex("locked"));
  // A lock file that is named but absent isn't a problem: the component loads without a hash.
  EXPECT_FALSE(loaded.components[2].lockHash.has_value());
  EXPECT_TRUE(loaded.problems.empty());

  auto objects = external_components_json(root_);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ((*objects[1])["lockHash"], sha256_hex("locked"));
  // A declared but missing lock gives a null lockHash, whereas a manifest that declares no lock
  // omits the key altogether.
  EXPECT_TRUE((*objects[2])["lockHash"].is_null());

  auto found = find_component_manifest(root_, "ext.same");
  ASSERT_TRUE(found.has_value());
  // Two folders declare ext.same. The first in folder order, A-tool with version 1, wins over
  // a-tool with version 2.
  EXPECT_EQ(found->manifest.version, "1");
  EXPECT_FALSE(find_component_manifest(root_, "EXT.SAME").has_value());

  // One changed byte changes the fingerprint.
  const std::string before = loaded.components[1].manifestHash;
  std::string changed = with_lock;
  // The find lands on the opening quote of "2", so adding 1 hits the digit. The length stays the
  // same and only the version changes.
  changed[changed.find("\"2\"") + 1] = '3';
  manifest("a-tool", changed);
  EXPECT_NE(load_component_manifests(root_).components[1].manifestHash, before);
}

}  // namespace
}  // namespace sorbel

// The saved asset catalog: its exact text, reading it back, the fingerprint and the staleness
// test, and the load-or-build rule.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/workspace_scan.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;

// Makes the parent folders first, so a test can place a file under pipelines, notes or .sorbel in
// a fresh workspace. An existing file is overwritten and gets a new modification time, so call
// stamp afterwards where the time matters.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing_support::write_file(p, text);
}

// Files get fixed, distinct stamps so that staleness never depends on the clock's resolution.
void set_mtime(const fs::path& p, long long epoch_seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time. Nanoseconds are zero, so a stamp converts to a whole number of thousands in
  // newestMtime.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(epoch_seconds), 0}};
  // A fatal assertion returns from this helper alone. The calling test records the failure but
  // carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

constexpr long long k2026 = 1767225600;  // 2026-01-01T00:00:00Z

// For example, 90 gives 1767225690 seconds, which the catalog shows as 1767225690000 milliseconds.
void stamp(const fs::path& p, int seconds_after_2026) { set_mtime(p, k2026 + seconds_after_2026); }

// One node of each outcome: "in" resolves to a read, "out" to a write with a schema, and "lost"
// has no properties, so it ends up in the unresolved list. A single build of this text therefore
// gives three nodes, two touches and one unresolved entry.
constexpr const char* kLoad = R"({"nodes":[
  {"id":"in","data":{"componentId":"src.csv","properties":{"path":"/lake/raw.csv"}}},
  {"id":"out","data":{"componentId":"snk.parquet","properties":{"path":"/lake/staged.parquet"},
   "schema":["id"]}},
  {"id":"lost","data":{"componentId":"snk.parquet","properties":{}}}]})";

TEST(AssetCatalog, EmptyWorkspaceBuildsFourEmptyListsAndIsReusedAfterwards) {
  ScratchDir ws;
  auto built = build_asset_catalog(ws.path());
  ASSERT_TRUE(built) << built.error();
  // The comparison is byte for byte: two-space indents, empty lists on one line, no newline at the
  // end, and null for the newest time because there is no file to take it from.
  EXPECT_EQ(read_file(catalog_path(ws.path())),
            "{\n  \"pipelines\": [],\n  \"assets\": [],\n  \"touches\": [],\n  \"unresolved\": [],\n"
            "  \"builtFrom\": {\n    \"files\": 0,\n    \"newestMtime\": null,\n    \"totalBytes\": 0\n  }\n}");
  EXPECT_EQ(built->builtFrom, (BuiltFrom{0, std::nullopt, 0}));
  // A current catalog is served as saved: a marker put into the file comes back.
  Catalog marked = *built;
  // No pipeline file backs the marker, so a rebuild would drop it. builtFrom stays as built, which
  // keeps the saved catalog current. It also shows that the catalog file itself is not counted,
  // since the count is still 0 once it exists.
  marked.pipelines.push_back({"marker", "marker", 0});
  put(catalog_path(ws.path()), catalog_text(marked));
  auto again = load_or_build_catalog(ws.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, marked);
}

TEST(AssetCatalog, WritesTheExactTextAndReadsItBack) {
  ScratchDir ws;
  put(ws.path() / "pipelines" / "load.json", kLoad);
  stamp(ws.path() / "pipelines" / "load.json", 90);
  auto built = build_asset_catalog(ws.path());
  ASSERT_TRUE(built) << built.error();
  // Taken from the literal itself, so editing kLoad does not break the expected byte total.
  const std::string size = std::to_string(std::string(kLoad).size());
  // The pipeline's id and name are the file name without folder or extension. The raw.csv asset
  // has no "columns" key because its node has no schema: an empty list is left out, not written as
  // []. Touches follow the order of the nodes in the file.
  EXPECT_EQ(read_file(catalog_path(ws.path())),
            R"({
  "pipelines": [
    {
      "id": "load",
      "name": "load",
      "nodeCount": 3
    }
  ],
  "assets": [
    {
      "id": "/lake/raw.csv",
      "kind": "file"
    },
    {
      "id": "/lake/staged.parquet",
      "kind": "file",
      "columns": [
        "id"
      ]
    }
  ],
  "touches": [
    {
      "pipelineId": "load",
      "nodeId": "in",
      "componentId": "src.csv",
      "asset": "/lake/raw.csv",
      "direction": "read"
    },
    {
      "pipelineId": "load",
      "nodeId": "out",
      "componentId": "snk.parquet",
      "asset": "/lake/staged.parquet",
      "direction": "write"
    }
  ],
  "unresolved": [
    {
      "pipelineId": "load",
      "nodeId": "lost",
      "componentId": "snk.parquet",
      "reason": "no target property on snk.parquet; expected one of path, bucket+key, topic, index, collection, tableName, object, url or database"
    }
  ],
  "builtFrom": {
    "files": 1,
    "newestMtime": 1767225690000,
    "totalBytes": )" + size + R"(
  }
})");
  auto read = read_asset_catalog(ws.path());
  ASSERT_TRUE(read) << read.error();
  // Two layers: the outer result says whether reading worked, the inner one whether there was a
  // file at all. Hence the double dereference below.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, *built);
  // The key left out of the text comes back as an empty list, so the round trip loses nothing.
  EXPECT_TRUE((**read).assets[0].columns.empty());
}

// A catalog saved while a DuckLake catalog's password still stood in its id is read without it:
// the two ids that differed only in the password are one asset, its columns joined, and every
// touch names it.
TEST(AssetCatalog, AnIdSavedWithACredentialIsReadWithout) {
  auto read = parse_catalog_text(R"({"pipelines": [], "unresolved": [],
    "assets": [{"id": "postgres:host=db dbname=lake password=one", "kind": "file", "columns": ["a"]},
               {"id": "postgres:host=db dbname=lake password=two", "kind": "file", "columns": ["a", "b"]},
               {"id": "/lake/x.csv", "kind": "file"}],
    "touches": [{"pipelineId": "w", "nodeId": "o", "componentId": "snk.ducklake", "direction": "write",
                 "asset": "postgres:host=db dbname=lake password=one"},
                {"pipelineId": "r", "nodeId": "i", "componentId": "src.ducklake", "direction": "read",
                 "asset": "postgres:host=db dbname=lake password=two"}]})");
  ASSERT_TRUE(read) << read.error();
  // The input lists /lake/x.csv last, yet it comes first here: the assets are put in order of id
  // again after the merge. Columns a and a, b join to a, b without a repeat.
  EXPECT_EQ(read->assets, (std::vector<Asset>{{"/lake/x.csv", "file", {}},
                                              {"postgres:host=db dbname=lake", "file", {"a", "b"}}}));
  // Merging assets does not merge touches; both survive, in their saved order.
  ASSERT_EQ(read->touches.size(), 2u);
  EXPECT_EQ(read->touches[0].asset, "postgres:host=db dbname=lake");
  EXPECT_EQ(read->touches[1].asset, "postgres:host=db dbname=lake");
}

// The file that still holds the password reads as stale however current its fingerprint, and
// the load that finds it writes it again without.
TEST(AssetCatalog, AFileWithACredentialInAnIdIsWrittenAgainWithout) {
  ScratchDir ws;
  put(ws.path() / "pipelines" / "lake.json", R"({"nodes":[
    {"id":"out","data":{"componentId":"snk.ducklake","properties":{"path":"postgres:host=db dbname=lake password=hunter2"}}}]})");
  auto built = build_asset_catalog(ws.path());
  ASSERT_TRUE(built) << built.error();
  Catalog old = *built;
  // The id has to change in the asset and in its touch alike. builtFrom is left as built and the
  // pipeline file is not modified, so the id is the one thing that can make this catalog stale.
  old.assets[0].id = old.touches[0].asset = "postgres:host=db dbname=lake password=hunter2";
  put(catalog_path(ws.path()), catalog_text(old));
  auto loaded = load_or_build_catalog(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->assets[0].id, "postgres:host=db dbname=lake");
  // Searches the whole saved text, so a password left in a touch would be caught as well as one in
  // an asset.
  EXPECT_EQ(read_file(catalog_path(ws.path())).find("hunter2"), std::string::npos);
  // If the rewritten catalog still counted as stale, the next load would build it once more.
  EXPECT_FALSE(catalog_is_stale(ws.path(), *loaded));
}

TEST(AssetCatalog, MissingFileReadsAsNoneAndLoadOrBuildWritesOne) {
  ScratchDir ws;
  // A missing file is a success without a value, not an error. That difference is what lets
  // load_or_build_catalog build here while it refuses a file it cannot parse.
  auto read = read_asset_catalog(ws.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->has_value());
  // Placed at the workspace root: the scan is not limited to a folder called pipelines.
  put(ws.path() / "load.json", kLoad);
  auto loaded = load_or_build_catalog(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->touches.size(), 2u);
  EXPECT_TRUE(fs::exists(catalog_path(ws.path())));
}

TEST(AssetCatalog, StalenessFollowsThePipelineFilesOnly) {
  // The lambdas below capture nothing, so they convert to a plain function pointer; the workspace
  // reaches them as an argument because each case gets its own.
  struct Case {
    const char* name;
    void (*change)(const fs::path& ws);
    bool stale;
  };
  // Every case starts from load.json stamped 90 and other.json stamped 30. The stale cases each
  // move a part of the fingerprint: an edit raises the newest stamp from 90 to 500, and a removal
  // lowers the count from 2 to 1 while the newest stamp stays 90.
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, false},
      {"a pipeline edited", [](const fs::path& ws) { stamp(ws / "pipelines" / "load.json", 500); }, true},
      {"a pipeline grown", [](const fs::path& ws) {
         put(ws / "pipelines" / "load.json", std::string(kLoad) + " ");
         // Puts the stamp back to 90 after the rewrite, so the one extra byte in the total is all
         // that differs.
         stamp(ws / "pipelines" / "load.json", 90);
       }, true},
      {"a pipeline removed", [](const fs::path& ws) { fs::remove(ws / "pipelines" / "other.json"); }, true},
      {"a json file that is no pipeline", [](const fs::path& ws) {
         put(ws / "notes" / "settings.json", "{}");
         // Older than load.json, so the newest stamp stays at 90 and the file shows up through the
         // count and the two added bytes.
         stamp(ws / "notes" / "settings.json", 10);
       }, true},
      {"a file in a skipped folder", [](const fs::path& ws) { put(ws / "runs" / "new.json", "[]"); }, false},
      {"a file deep in a skipped folder", [](const fs::path& ws) { put(ws / "a" / "logs" / "x.json", "{}"); }, false},
      {"a skipped file name", [](const fs::path& ws) { put(ws / "owners.json", "{}"); }, false},
      {"another extension", [](const fs::path& ws) { put(ws / "pipelines" / "new.JSON", kLoad); }, false},
      // Same count, same total size, same newest stamp: the fingerprint cannot see it.
      {"same size rewrite", [](const fs::path& ws) {
         std::string text = kLoad;
         // Swaps one letter, turning /lake/raw.csv into /lake/waw.csv. The length must not change,
         // or the byte total would give the rewrite away.
         text[text.find("raw")] = 'w';
         put(ws / "pipelines" / "load.json", text);
         stamp(ws / "pipelines" / "load.json", 90);
       }, false},
  };
  for (const Case& c : cases) {
    ScratchDir ws;
    put(ws.path() / "pipelines" / "load.json", kLoad);
    put(ws.path() / "pipelines" / "other.json", R"({"nodes":[]})");
    stamp(ws.path() / "pipelines" / "load.json", 90);
    stamp(ws.path() / "pipelines" / "other.json", 30);
    auto built = build_asset_catalog(ws.path());
    ASSERT_TRUE(built) << built.error();
    // The catalog in memory keeps the fingerprint from before the change; the check compares it
    // with the workspace as it is now.
    c.change(ws.path());
    EXPECT_EQ(catalog_is_stale(ws.path(), *built), c.stale) << c.name;
  }
}

TEST(AssetCatalog, FingerprintCountsEveryListedFileAndTheNewestStamp) {
  ScratchDir ws;
  put(ws.path() / "a.json", "{}");
  put(ws.path() / "b" / "c.json", R"({"nodes":[]})");
  stamp(ws.path() / "a.json", 7);
  stamp(ws.path() / "b" / "c.json", 3);
  BuiltFrom b = catalog_built_from(ws.path());
  EXPECT_EQ(b.files, 2u);
  // {} is 2 bytes and {"nodes":[]} is 12. Both count, though the first describes no pipeline.
  EXPECT_EQ(b.totalBytes, 2u + 12u);
  // The later stamp wins: 1767225600 + 7 seconds, in milliseconds.
  EXPECT_EQ(b.newestMtime, 1767225607000);
  // A file stamped before the epoch still counts, without a time.
  set_mtime(ws.path() / "a.json", -315619200);       // 1960
  set_mtime(ws.path() / "b" / "c.json", -18000000);  // 1969
  b = catalog_built_from(ws.path());
  EXPECT_EQ(b.files, 2u);
  // The time is empty just as in a workspace without files, so the count is what tells the two
  // apart.
  EXPECT_EQ(b.newestMtime, std::nullopt);
}

TEST(AssetCatalog, ACatalogWithoutFingerprintIsAlwaysRebuilt) {
  ScratchDir ws;
  put(ws.path() / "load.json", kLoad);
  // A default catalog has no builtFrom. With nothing to compare, it counts as stale whatever the
  // workspace holds.
  Catalog old;
  old.pipelines.push_back({"gone", "gone", 1});
  put(catalog_path(ws.path()), catalog_text(old));
  EXPECT_TRUE(catalog_is_stale(ws.path(), old));
  auto loaded = load_or_build_catalog(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  // The rebuilt catalog replaces the saved one and is not merged with it: "gone" has no file
  // behind it and disappears.
  ASSERT_EQ(loaded->pipelines.size(), 1u);
  EXPECT_EQ(loaded->pipelines[0].id, "load");
  EXPECT_TRUE(loaded->builtFrom);
}

TEST(AssetCatalog, ReadingRefusesWhatIsNoCatalogAndLoadOrBuildDoesNotRebuildIt) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  // Columns count from 1 and point at the last character read: 41 is the closing brace, where a
  // missing field becomes certain, and 27 the end of the repeated key. The "update" case counts
  // the indentation inside its raw string, so re-indenting that literal changes the expected
  // column. 4294967296 is one more than a u32 can hold. Unknown keys are ignored, and a
  // fingerprint without newestMtime still reads.
  const Case cases[] = {
      {R"({"pipelines":[],"assets":[],"touches":[],"unresolved":[],"extra":{"x":[1]}})", ""},
      {R"({"pipelines":[],"assets":[{"id":"a","kind":"file"}],"touches":[{"pipelineId":"p","nodeId":"n",
         "componentId":"snk.csv","asset":"a","direction":"update"}],"unresolved":[]})",
       "parse catalog.json: unknown variant `update`, expected `read` or `write` at line 2 column 65"},
      {R"({"pipelines":[],"assets":[],"touches":[]})", "parse catalog.json: missing field `unresolved` at line 1 column 41"},
      {R"({"pipelines":[],"pipelines":[],"assets":[],"touches":[],"unresolved":[]})",
       "parse catalog.json: duplicate field `pipelines` at line 1 column 27"},
      {R"({"pipelines":[{"id":"p","name":"p","nodeCount":4294967296}],"assets":[],"touches":[],"unresolved":[]})",
       "parse catalog.json: invalid value: integer `4294967296`, expected u32 at line 1 column 57"},
      {R"({"pipelines":[],"assets":[],"touches":[],"unresolved":[],"builtFrom":{"files":1,"totalBytes":3}})", ""},
      {"{\"pipelines\":[", "parse catalog.json: EOF while parsing a list at line 1 column 14"},
  };
  for (const Case& c : cases) {
    ScratchDir ws;
    put(catalog_path(ws.path()), c.text);
    auto read = read_asset_catalog(ws.path());
    if (*c.error == '\0') {
      // Asks for the error text just when reading failed, because a successful result has none to
      // give.
      EXPECT_TRUE(read && read->has_value()) << c.text << (read ? "" : read.error());
      continue;
    }
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error);
    auto loaded = load_or_build_catalog(ws.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
    // A file that does not parse is reported and left byte for byte as it was, so its content can
    // still be inspected or repaired by hand.
    EXPECT_EQ(read_file(catalog_path(ws.path())), c.text);
  }
}

TEST(AssetCatalog, BuildFailsWithoutTouchingAnythingWhenTheFolderCannotBeMade) {
  ScratchDir ws;
  put(ws.path() / "load.json", kLoad);
  // A plain file takes the folder's name, so the folder cannot be created and the build has
  // nowhere to save.
  put(ws.path() / ".sorbel", "a file where the folder belongs");
  auto built = build_asset_catalog(ws.path());
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find(".sorbel"), std::string::npos) << built.error();
  EXPECT_EQ(read_file(ws.path() / ".sorbel"), "a file where the folder belongs");
}

TEST(AssetCatalog, BuildsAtTheSameMomentBothSucceedAndLeaveOneWholeFile) {
  ScratchDir ws;
  // The files share one text, but their names differ, so they make twenty separate pipelines.
  for (int i = 0; i < 20; ++i) put(ws.path() / ("p" + std::to_string(i) + ".json"), kLoad);
  std::vector<bool> ok(4, false);
  std::vector<std::thread> builders;
  for (std::size_t i = 0; i < ok.size(); ++i) {
    builders.emplace_back([&, i] { ok[i] = build_asset_catalog(ws.path()).has_value(); });
  }
  for (auto& t : builders) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
  auto read = read_asset_catalog(ws.path());
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((**read).pipelines.size(), 20u);
  std::size_t entries = 0;
  // Counts whatever lies beside the catalog too: a temporary file left by one of the builders
  // would make it two.
  for (const auto& e : fs::directory_iterator(ws.path() / ".sorbel")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace sorbel

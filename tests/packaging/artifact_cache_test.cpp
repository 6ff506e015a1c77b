// The per-user cache of unpacked artifacts: where it lives, one extraction per payload reused as
// it is, private folders only, nothing half-made left behind, and leftovers of crashed starts
// removed.

#include "engine/packaging/artifact_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/sha256.h"
#include "tests/support/zip_fixture.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_zip::make_zip;

// Owns a fresh temporary folder for one test. `root()` lies two levels inside it and is not
// created here, so the code under test has to make both levels itself, and their modes can be
// checked.
class CacheScratch {
 public:
  CacheScratch() {
    std::string pattern = (fs::temp_directory_path() / "sorbel-cache-test-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer of our own.
    path_ = ::mkdtemp(pattern.data());
  }
  ~CacheScratch() {
    std::error_code ec;
    // Removal needs owner rights on the folder, so they are put back first. The `error_code` forms
    // keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  fs::path root() const { return path_ / "sorbel" / "artifacts"; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A folder that is missing or cannot be read gives an empty list. Names are sorted because a
// directory is read in no promised order, and callers compare whole lists.
std::vector<std::string> artifact_cache_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two programs in different folders and one data file, so that a test can tell which entries get
// the execute bit.
std::string cache_test_payload() {
  return make_zip({{"bin/duckdb", "#!/bin/sh\n"},
                   {"lib/sorbel/sorbel-pdf-reader", "#!/bin/sh\n"},
                   {"pipeline/p.json", "{}"}});
}

// An unset variable is `nullopt` and one set to nothing is `""`; the cases keep the two apart. The
// label becomes part of the test's name, so it may hold letters, digits and underscores.
struct ArtifactCacheRootCase {
  std::string_view label;
  std::optional<std::string> xdg, home;
  std::string expected;  // empty: under the system's temporary folder
};

class ArtifactCacheRoot : public testing::TestWithParam<ArtifactCacheRootCase> {};

TEST_P(ArtifactCacheRoot, FollowsTheBaseDirectoryConvention) {
  const auto& c = GetParam();
  // The temporary folder depends on the machine, so its case is written as an empty string and
  // worked out here.
  fs::path expected = c.expected.empty() ? fs::temp_directory_path() / "sorbel/artifacts" : fs::path(c.expected);
  EXPECT_EQ(artifact_cache_root_for(c.xdg, c.home), expected);
}

// An absolute `xdg` wins over the home folder. The relative `cache` and the empty string both
// count as not given and lead to `/home/u/.cache`, and with neither variable the temporary folder
// is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactCacheRoot,
    testing::Values(ArtifactCacheRootCase{"xdg", "/x/cache", "/home/u", "/x/cache/sorbel/artifacts"},
                    ArtifactCacheRootCase{"relative_xdg_ignored", "cache", "/home/u", "/home/u/.cache/sorbel/artifacts"},
                    ArtifactCacheRootCase{"empty_xdg", "", "/home/u", "/home/u/.cache/sorbel/artifacts"},
                    ArtifactCacheRootCase{"home_only", std::nullopt, "/home/u", "/home/u/.cache/sorbel/artifacts"},
                    ArtifactCacheRootCase{"neither", std::nullopt, std::nullopt, ""}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(ArtifactCache, ExtractsOncePrivatelyAndReusesTheFolderAsItIs) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  auto folder = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The name is the payload's hash, so a changed payload gets a folder of its own and cannot meet
  // files of another.
  EXPECT_EQ(*folder, scratch.root() / ("sorbel-artifact-" + sha256_hex(payload)));
  EXPECT_EQ(testing_zip::read_file_bytes(*folder / ".sorbel-ok"), "ok");
  // The parent `sorbel` is checked too: whoever can write there could swap the whole cache folder.
  // The mask drops the file type and keeps the nine permission bits.
  for (const fs::path& level : {scratch.root(), scratch.root().parent_path(), *folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(level.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
  for (const char* program : {"bin/duckdb", "lib/sorbel/sorbel-pdf-reader"})
    EXPECT_EQ(::access((*folder / program).c_str(), X_OK), 0) << program;
  EXPECT_EQ(::access((*folder / "pipeline/p.json").c_str(), X_OK), -1);

  // A later start finds the marker and takes the folder without unpacking again.
  std::ofstream(*folder / "pipeline/p.json", std::ios::trunc) << "changed";
  auto again = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *folder);
  // The altered text survives, which shows that reuse goes by the marker and does not compare the
  // files with the payload.
  EXPECT_EQ(testing_zip::read_file_bytes(*folder / "pipeline/p.json"), "changed");
  EXPECT_EQ(artifact_cache_names(scratch.root()).size(), 1u);
}

TEST(ArtifactCache, ANoteLetsALaterStartOfTheSameFileSkipThePayload) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  // No such file exists. The identity is handled as plain text, so any string will do, provided
  // that the same one is given when noting and when asking.
  const std::string file = "2049:1234:5000:1700000000.5:1700000000.6";
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), file).has_value());
  auto folder = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  remember_artifact_dir(scratch.root(), file, *folder);
  EXPECT_EQ(remembered_artifact_dir(scratch.root(), file), *folder);
  // Any change to the file (its times, size or inode) is another identity.
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), "2049:1234:5000:1700000000.5:1700000001.0").has_value());

  // A folder that is no longer complete, or no longer private, is not taken on a note's word.
  fs::remove(*folder / ".sorbel-ok");
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), file).has_value());
  std::ofstream(*folder / ".sorbel-ok") << "ok";
  // The group's write bit alone is enough for the folder to be turned down, though the marker is
  // back in place.
  fs::permissions(*folder, fs::perms::group_write, fs::perm_options::add);
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), file).has_value());
  fs::permissions(*folder, fs::perms::group_write, fs::perm_options::remove);
  // With marker and mode restored, the old note works again, so the refusals above did not consume
  // it. This is an ASSERT because the next step needs a note known to be good.
  ASSERT_EQ(remembered_artifact_dir(scratch.root(), file), *folder);

  // A note that names no extraction folder is ignored, and only extraction folders are noted.
  for (const fs::path& note : fs::directory_iterator(scratch.root())) {
    // The note's file name is not known here, so it is found by its prefix, and its content is
    // replaced by a path leading out of the cache.
    if (note.filename().string().starts_with("sorbel-seen-")) std::ofstream(note, std::ios::trunc) << "../../etc";
  }
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), file).has_value());
  remember_artifact_dir(scratch.root(), "other", scratch.path());
  EXPECT_FALSE(remembered_artifact_dir(scratch.root(), "other").has_value());
}

TEST(ArtifactCache, ABadPayloadLeavesNothingAndTheGoodExtractionUntouched) {
  CacheScratch scratch;
  auto good = prepare_artifact_dir_in(scratch.root(), cache_test_payload());
  ASSERT_TRUE(good.has_value()) << good.error();
  const auto before = artifact_cache_names(*good);
  // The first payload has a good entry ahead of the bad one, so `ok.txt` must not remain either.
  // The second uses an absolute path, and the third is no archive at all.
  for (const std::string& bad :
       {make_zip({{"ok.txt", "x"}, {"../x", "no"}}), make_zip({{"/etc/x", "no"}}), std::string("no zip")}) {
    auto refused = prepare_artifact_dir_in(scratch.root(), bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(artifact_cache_names(scratch.root()), std::vector<std::string>{good->filename().string()}) << refused.error();
  }
  EXPECT_EQ(artifact_cache_names(*good), before);
  // From inside an extraction folder `../x` would land in the cache root, where the name list
  // above would show it. This line covers the path being taken from the root itself.
  EXPECT_FALSE(fs::exists(scratch.path() / "sorbel" / "x"));
}

TEST(ArtifactCache, RefusesFoldersOthersCouldHaveWritten) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  auto folder = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The payload and its marker are unchanged, yet the folder is refused on its mode alone, as
  // others could have altered its files.
  fs::permissions(*folder, fs::perms(0777));
  auto reuse = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_FALSE(reuse.has_value());
  EXPECT_EQ(reuse.error(), "refusing to reuse the artifact cache at " + folder->string() +
                               ": it is not owned by this user, or it is writable by others. Remove it and run "
                               "this again.");
  // Now the cache root is open to its group. A different payload is used so that the folder
  // spoiled above plays no part, and the message says `use` where the earlier one says `reuse`.
  fs::permissions(scratch.root(), fs::perms(0775));
  auto other = prepare_artifact_dir_in(scratch.root(), make_zip({{"pipeline/q.json", "{}"}}));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "refusing to use the artifact cache at " + scratch.root().string() +
                               ": it is not owned by this user, or it is writable by others. Remove it and run "
                               "this again.");
}

TEST(ArtifactCache, AnUnfinishedFolderInTheWayStopsWithTheRenameError) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  const fs::path folder = scratch.root() / ("sorbel-artifact-" + sha256_hex(payload));
  // A folder with content but no marker. It cannot be reused, and a rename cannot replace a
  // directory that is not empty, so the new extraction has nowhere to go.
  fs::create_directories(folder / "junk");
  auto refused = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_FALSE(refused.has_value());
  // The temporary folder's name ends in a part that changes from run to run, so the message is
  // checked in two pieces around it.
  EXPECT_TRUE(refused.error().starts_with("rename " + (scratch.root() / ("sorbel-artifact-" + sha256_hex(payload))).string() + "-tmp-"))
      << refused.error();
  EXPECT_TRUE(refused.error().find(" -> " + folder.string() + ": ") != std::string::npos) << refused.error();
  // One name is left, the folder in the way: the temporary folder is gone although the rename
  // failed.
  EXPECT_EQ(artifact_cache_names(scratch.root()).size(), 1u);
  // An empty one (a folder made but never filled) is taken over.
  fs::remove(folder / "junk");
  auto taken = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(fs::exists(folder / ".sorbel-ok"));
}

TEST(ArtifactCache, RemovesTheTemporaryFoldersOfDeadStartsOnly) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  auto folder = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // A process that has ended: its id is free (until reused, which this test cannot rule out,
  // so the id is checked to be gone first).
  pid_t child = ::fork();
  // `_exit` ends the child at once, without running the exit handlers and flushing the buffers it
  // copied from the test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Signal 0 sends nothing and just asks whether the process exists. The child must have been
  // waited for first, since an ended process that nobody has collected still counts.
  ASSERT_NE(::kill(child, 0), 0);
  // The hash belongs to no payload used here, so the cleanup has to cover leftovers of other
  // artifacts too.
  const std::string hash(64, 'a');
  const std::string dead = "sorbel-artifact-" + hash + "-tmp-" + std::to_string(child) + "-0123456789abcdef";
  const std::string alive = "sorbel-artifact-" + hash + "-tmp-" + std::to_string(::getpid()) + "-0123456789abcdef";
  // The process is dead, but the ending `short` is not the 16 hex digits of a temporary folder's
  // name. Such a folder is left alone, because it may not be ours.
  const std::string other = "sorbel-artifact-" + hash + "-tmp-" + std::to_string(child) + "-short";
  for (const auto& name : {dead, alive, other}) fs::create_directories(scratch.root() / name / "bin");
  // Also a start that only reuses its own extraction cleans up after a crashed one.
  auto reused = prepare_artifact_dir_in(scratch.root(), payload);
  ASSERT_TRUE(reused.has_value()) << reused.error();
  std::vector<std::string> kept{alive, other, folder->filename().string()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(artifact_cache_names(scratch.root()), kept);
}

TEST(ArtifactCache, ConcurrentFirstStartsAllGetTheOneFolder) {
  CacheScratch scratch;
  const std::string payload = cache_test_payload();
  // The vector has its full size before any thread starts, so each thread writes its own element
  // and nothing moves. Results are read after all the joins, and no lock is needed.
  std::vector<std::expected<fs::path, std::string>> results(4);
  std::vector<std::thread> starts;
  for (auto& r : results) starts.emplace_back([&] { r = prepare_artifact_dir_in(scratch.root(), payload); });
  for (auto& t : starts) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, results[0].value());
  }
  // Starts that lose the race must take the winner's folder and remove their own temporary one.
  EXPECT_EQ(artifact_cache_names(scratch.root()).size(), 1u);
}

}  // namespace
}  // namespace sorbel

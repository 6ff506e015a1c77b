// The one check of the paths a table's own metadata gives: every caller (DuckLake catalogs,
// Iceberg metadata and REST catalogs, Delta logs) is held to what these cases decide.
#include "engine/base/files/table_paths.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// A scratch folder holding the table folder `lake` (with `t/`, a link to a file outside, a link
// to a folder outside, a link to a folder inside, a dangling link), a sibling `lake-old` whose
// name begins with the folder's, and `outside/` beside them.
class TablePaths : public testing::Test {
 protected:
  // The folders come first because a file or link can only be created in a folder that exists.
  // `create_symlink` does not look at its target, which is what allows the dangling link below.
  void SetUp() override {
    fs::create_directories(dir_ / "lake" / "t");
    fs::create_directories(dir_ / "lake-old");
    fs::create_directories(dir_ / "outside");
    write_file(dir_ / "lake" / "t" / "a.parquet", "x");
    write_file(dir_ / "outside" / "secret.parquet", "x");
    // This path reads as `lake/t/out.parquet`, inside the folder by its text alone; only following
    // the link shows that its file lies in `outside`.
    fs::create_symlink(dir_ / "outside" / "secret.parquet", dir_ / "lake" / "t" / "out.parquet");
    fs::create_symlink(dir_ / "outside", dir_ / "lake" / "out-dir");
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // `lake/t` and not to a `t` in the scratch folder.
    fs::create_symlink("t", dir_ / "lake" / "in-dir");
    // The target does not exist, but a write through this link would create it in `outside`, so a
    // missing file must not pass as a harmless new one.
    fs::create_symlink(dir_ / "outside" / "made-by-a-write.parquet", dir_ / "lake" / "t" / "dangling.parquet");
    fs::create_symlink(dir_ / "lake", dir_ / "lake-link");
  }
  // The labels given here are the words the refusal message is built from: the cases below expect
  // "the table main.t of node src" and "outside the lake's data folder", so a change here must be
  // made there too.
  TableFence fence(const fs::path& folder) const {
    return TableFence{"src", "the table main.t", folder.string(), "the lake's data folder"};
  }
  ScratchDir dir_;
};

struct LocalCase {
  std::string_view name;
  std::string path;      // "@" at the start stands for the scratch folder
  std::string base;      // relative to the scratch folder; empty: the fence's folder
  std::string expected;  // relative to the scratch folder; empty: refused
  // For refused cases, whether the message must end with the hint about a symbolic link. It is
  // checked both ways: a plain `..` escape must not carry the hint. Accepted cases do not read it.
  bool through_link = false;
};

TEST_F(TablePaths, ALocalPathStaysInTheFolderAsTheFileSystemResolvesIt) {
  const std::string at = dir_.path().string();
  // Only the "@" is replaced and the slash after it stays: "@/lake/t/a.parquet" becomes the
  // scratch path followed by "/lake/t/a.parquet". A path without "@" reaches the check as written.
  auto expand = [&](const std::string& p) { return p.starts_with("@") ? at + p.substr(1) : p; };
  // Several refused paths name a file that exists, so absence cannot explain the refusal:
  // "../../outside/secret.parquet" from `lake/t` climbs to the scratch folder and lands on the
  // real file. In `nul_byte` the explicit length of 20 keeps the bytes after the NUL, which a
  // plain literal would drop.
  const std::vector<LocalCase> cases = {
      {"relative", "t/a.parquet", "", "lake/t/a.parquet"},
      {"relative_to_a_base", "a.parquet", "lake/t", "lake/t/a.parquet"},
      {"absolute_inside", "@/lake/t/a.parquet", "", "lake/t/a.parquet"},
      {"not_there_yet", "t/new.parquet", "", "lake/t/new.parquet"},
      {"the_folder_itself", "@/lake/", "", "lake/"},
      {"dotdot_that_reenters", "t/../t/a.parquet", "", "lake/t/a.parquet"},
      {"link_to_a_folder_inside", "in-dir/a.parquet", "", "lake/in-dir/a.parquet"},
      {"dotdot_out", "../outside/secret.parquet", "", ""},
      {"dotdot_out_of_a_base", "../../outside/secret.parquet", "lake/t", ""},
      {"absolute_outside", "@/outside/secret.parquet", "", ""},
      {"absolute_dotdot_out", "@/lake/../outside/secret.parquet", "", ""},
      {"missing_outside", "@/outside/none.parquet", "", ""},
      {"sibling_sharing_the_prefix", "@/lake-old/x.parquet", "", ""},
      {"system_file", "/etc/passwd", "", ""},
      {"link_to_a_file_outside", "t/out.parquet", "", "", true},
      {"through_a_link_to_a_folder_outside", "out-dir/secret.parquet", "", "", true},
      {"new_file_in_a_link_to_a_folder_outside", "out-dir/new.parquet", "", "", true},
      {"dangling_link", "t/dangling.parquet", "", "", true},
      {"store_location", "s3://bucket/lake/t/a.parquet", "", ""},
      {"nul_byte", std::string("t/a.parquet\0/../../x", 20), "", ""},
      {"empty", "", "", ""},
  };
  for (const LocalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = confine_table_path(fence(dir_ / "lake"), "the data file", expand(c.path),
                                  c.base.empty() ? fs::path() : dir_ / c.base);
    if (c.expected.empty()) {
      // A fatal check, since the error may be read only when there is no value. It ends the whole
      // test, so the cases after a failing one do not run.
      ASSERT_FALSE(got) << got->string();
      EXPECT_EQ(got.error().kind(), ErrorKind::Config);
      // The message quotes the path as the metadata gave it, after "@" is expanded, and not the
      // place it resolves to.
      EXPECT_TRUE(got.error().message().starts_with("the table main.t of node src names the data file " + expand(c.path) +
                                                    ", outside the lake's data folder " + (dir_ / "lake").string()))
          << got.error().message();
      EXPECT_EQ(got.error().message().ends_with(" (a symbolic link on its way leads out)"), c.through_link)
          << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // The result is the joined path with its `..` steps folded, but links keep their names:
      // `in-dir/a.parquet` comes back under `lake/in-dir`, not `lake/t`.
      EXPECT_EQ(*got, (dir_ / c.expected).lexically_normal());
    }
  }
}

// The folder is judged as the file system resolves it too: a folder reached through a link holds
// its own files, and a relative folder is the working folder's.
TEST_F(TablePaths, TheFolderItselfIsResolved) {
  // The fence names the link while the file is given by its real path, so comparing the two texts
  // would refuse it; both sides have to be resolved first.
  auto through_link = confine_table_path(fence(dir_ / "lake-link"), "the data file", (dir_ / "lake/t/a.parquet").string());
  ASSERT_TRUE(through_link) << through_link.error().message();
  // `fs::relative` writes the folder as seen from the working folder, yet the result expected
  // below is the full path.
  auto relative = confine_table_path(fence(fs::relative(dir_ / "lake")), "the data file", "t/a.parquet");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*relative, dir_ / "lake/t/a.parquet");
  // A store address is no local folder: even a harmless relative path is refused, rather than
  // looked up under a directory called "s3:".
  auto store_fence = confine_table_path(fence("s3://bucket/lake"), "the data file", "t/a.parquet");
  EXPECT_FALSE(store_fence);
}

struct StoreCase {
  std::string_view name;
  std::string folder, url;
  // Empty is a real answer here, the one for the prefix itself, so a refusal needs its own mark;
  // in `LocalCase` empty means refused.
  std::string relative;  // "!" refused
  // Text expected after the folder in the refusal. The whole message is compared, so leaving it
  // empty also demands that nothing follows the folder.
  std::string why = {};
};

TEST(TableObjects, AStorePathStaysInTheBucketAndPrefix) {
  // Schemes may differ in spelling (s3a for s3), but bucket and prefix must match as whole names:
  // `wh-old` starts with `wh` and is still outside. Dot segments are refused even where they would
  // stay inside, as in `wh/./a.parquet`.
  const std::vector<StoreCase> cases = {
      {"below_the_prefix", "s3://lake/wh", "s3://lake/wh/sales/orders/data/a.parquet", "sales/orders/data/a.parquet"},
      {"prefix_written_with_a_slash", "s3://lake/wh/", "s3://lake/wh/a.parquet", "a.parquet"},
      {"the_prefix_itself", "s3://lake/wh", "s3://lake/wh", ""},
      {"whole_bucket", "s3://lake", "s3://lake/any/key.parquet", "any/key.parquet"},
      {"s3a_is_s3", "s3://lake/wh", "s3a://lake/wh/a.parquet", "a.parquet"},
      {"gcs_is_gs", "gs://lake/wh", "gcs://lake/wh/a.parquet", "a.parquet"},
      {"azure_is_az", "az://box/wh", "azure://box/wh/a.parquet", "a.parquet"},
      {"another_bucket", "s3://lake/wh", "s3://other/wh/a.parquet", "!"},
      {"bucket_sharing_the_prefix", "s3://lake", "s3://lake-old/a.parquet", "!"},
      {"key_sharing_the_prefix", "s3://lake/wh", "s3://lake/wh-old/a.parquet", "!"},
      {"another_store", "s3://lake/wh", "gs://lake/wh/a.parquet", "!"},
      {"dotdot_out", "s3://lake/wh", "s3://lake/wh/../other/a.parquet", "!", ", whose key holds a '.' or '..' segment"},
      {"dot_segment", "s3://lake/wh", "s3://lake/wh/./a.parquet", "!", ", whose key holds a '.' or '..' segment"},
      {"dotdot_at_the_end", "s3://lake", "s3://lake/a/..", "!", ", whose key holds a '.' or '..' segment"},
      {"web_address", "s3://lake/wh", "https://lake.example/wh/a.parquet", "!"},
      {"local_path", "s3://lake/wh", "/lake/wh/a.parquet", "!"},
      {"local_fence", "/lake/wh", "s3://lake/wh/a.parquet", "!"},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TableFence fence{"snk", "the table sales.orders", c.folder, "the warehouse"};
    auto got = confine_table_object(fence, "the manifest", c.url);
    if (c.relative == "!") {
      ASSERT_FALSE(got) << got->key;
      EXPECT_EQ(got.error().message(), "the table sales.orders of node snk names the manifest " + c.url +
                                           ", outside the warehouse " + c.folder + c.why);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->relative, c.relative);
      EXPECT_EQ(got->bucket, c.url.substr(c.url.find("://") + 3, c.url.find('/', c.url.find("://") + 3) - c.url.find("://") - 3));
    }
  }
}

}  // namespace
}  // namespace sorbel

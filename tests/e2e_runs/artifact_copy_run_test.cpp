// xf.artifact.copy through the real runner: artifacts named by upstream rows are copied from a
// local file and from an S3 store (the loopback S3 fake: no real S3 peer is packaged here) to a
// local folder and to S3; a rerun finds every target there and reports the stage unchanged.

#include <gtest/gtest.h>

#include "engine/base/sha256.h"
#include "tests/connectors/remote/s3_fake.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

std::string copy_pipeline(const std::string& destination, const std::string& endpoint,
                          const std::string& extra = "") {
  return R"({"nodes":[
    {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"copy","type":"transform","position":{"x":1,"y":0},"data":{"label":"Copy",
     "componentId":"xf.artifact.copy","properties":{"destination":")" + destination + R"(",
     "accessKey":"AKIDFAKE","secretKey":"fake-secret-never-shown","endpoint":"http://)" + endpoint +
         R"(","urlStyle":"path")" + extra + R"(}}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"in","target":"copy"},{"id":"e2","source":"copy","target":"out"}]})";
}

class ArtifactCopyRun : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir_.path() / "report.pdf", "%PDF-1.7 local");
    store_.put("src", "in/data.csv", "a,b\n1,2\n");
    write_text(dir_.path() / "in.csv", "uri\n" + (dir_.path() / "report.pdf").string() + "\ns3://src/in/data.csv\n");
  }
  ProcResult run(const std::string& pipeline) {
    write_text(dir_.path() / "copy.json", pipeline);
    return run_runner({"--pipeline", "copy.json"}, dir_.path(), env_);
  }
  static bool stage_line_has(const std::string& out, const std::string& word) {
    for (const std::string& line : lines_of(out)) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start != std::string::npos && line.compare(start, 5, "copy ") == 0 && line.find(word) != std::string::npos)
        return true;
    }
    return false;
  }
  TempDir dir_;
  testing_support::S3Fake store_;
  const std::map<std::string, std::optional<std::string>> env_{{"SORBEL_WORKSPACE", std::nullopt}};
};

TEST_F(ArtifactCopyRun, CopiesFromLocalAndS3ToALocalFolderAndARerunIsUnchanged) {
  const std::string dest = (dir_.path() / "landed").string();
  auto first = run(copy_pipeline(dest, store_.endpoint()));
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(read_text(dir_.path() / "landed" / "report.pdf"), "%PDF-1.7 local");
  EXPECT_EQ(read_text(dir_.path() / "landed" / "data.csv"), "a,b\n1,2\n");
  const std::string rows = read_text(dir_.path() / "out.csv");
  EXPECT_NE(rows.find(dest + "/data.csv,s3://src/in/data.csv,data.csv,text/csv,8," + sha256_hex("a,b\n1,2\n") + ",true"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("report.pdf,application/pdf,14,"), std::string::npos) << rows;
  EXPECT_FALSE(stage_line_has(first.out, "unchanged")) << first.out;
  // The store's secret never reaches what the runner prints.
  EXPECT_EQ((first.out + first.err).find("fake-secret-never-shown"), std::string::npos);

  auto second = run(copy_pipeline(dest, store_.endpoint()));
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_TRUE(stage_line_has(second.out, "unchanged")) << second.out;
  const std::string again = read_text(dir_.path() / "out.csv");
  EXPECT_NE(again.find("s3://src/in/data.csv,data.csv,text/csv,,,false"), std::string::npos) << again;
}

TEST_F(ArtifactCopyRun, CopiesToS3ByContentAndAFailedRowStopsTheRun) {
  auto first = run(copy_pipeline("s3://dst/landing/", store_.endpoint(), R"(,"naming":"hash")"));
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(store_.object("dst", "landing/" + sha256_hex("%PDF-1.7 local") + ".pdf"), "%PDF-1.7 local");
  EXPECT_EQ(store_.object("dst", "landing/" + sha256_hex("a,b\n1,2\n") + ".csv"), "a,b\n1,2\n");
  auto second = run(copy_pipeline("s3://dst/landing/", store_.endpoint(), R"(,"naming":"hash")"));
  ASSERT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_TRUE(stage_line_has(second.out, "unchanged")) << second.out;
  // Content naming still knows size and digest of what was already there.
  EXPECT_NE(read_text(dir_.path() / "out.csv").find(",8," + sha256_hex("a,b\n1,2\n") + ",false"), std::string::npos);

  write_text(dir_.path() / "in.csv", "uri\ns3://src/in/missing.csv\n");
  auto failed = run(copy_pipeline("s3://dst/landing/", store_.endpoint()));
  EXPECT_NE(failed.code, 0) << failed.out;
  EXPECT_NE((failed.out + failed.err).find("s3 GET src/in/missing.csv: HTTP 404"), std::string::npos)
      << failed.out << failed.err;
}

TEST_F(ArtifactCopyRun, PathNamingIfExistsErrorNoRowsAndRowsWithoutAUri) {
  store_.put("src", "a/b.csv", "ab");
  write_text(dir_.path() / "in.csv", "uri\ns3://src/a/b.csv\n");
  const std::string dest = (dir_.path() / "by-path").string();
  auto first = run(copy_pipeline(dest, store_.endpoint(), R"(,"naming":"path","ifExists":"error")"));
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(read_text(dir_.path() / "by-path" / "a" / "b.csv"), "ab");
  auto again = run(copy_pipeline(dest, store_.endpoint(), R"(,"naming":"path","ifExists":"error")"));
  EXPECT_NE(again.code, 0);
  EXPECT_NE((again.out + again.err).find("artifact.copy: " + dest + "/a/b.csv already exists and ifExists is 'error'"),
            std::string::npos)
      << again.out << again.err;
  // Any other ifExists copies again without looking.
  auto replace = run(copy_pipeline(dest, store_.endpoint(), R"(,"naming":"path","ifExists":"replace")"));
  ASSERT_EQ(replace.code, 0) << replace.out << replace.err;
  EXPECT_FALSE(stage_line_has(replace.out, "unchanged")) << replace.out;

  write_text(dir_.path() / "in.csv", "uri\n");
  auto empty = run(copy_pipeline(dest, store_.endpoint()));
  ASSERT_EQ(empty.code, 0) << empty.out << empty.err;
  EXPECT_TRUE(stage_line_has(empty.out, "0 copied (0 B), 0 already there")) << empty.out;
  EXPECT_FALSE(stage_line_has(empty.out, "unchanged")) << empty.out;
  EXPECT_EQ(lines_of(read_text(dir_.path() / "out.csv")).front(), "uri,source_uri,name,media_type,size_bytes,sha256,copied");

  write_text(dir_.path() / "in.csv", "uri,other\n,x\n");
  auto blank = run(copy_pipeline(dest, store_.endpoint()));
  EXPECT_NE(blank.code, 0);
  EXPECT_NE((blank.out + blank.err).find("artifact.copy: row has no 'uri' to copy from. Set the URI column to "
                                         "whichever column names the artifact."),
            std::string::npos)
      << blank.out << blank.err;
}

// With "path" naming the source's folders are made inside the destination: one already there
// that is a link leading out of it is not followed out, and the copy says so.
TEST_F(ArtifactCopyRun, PathNamingFollowsNoLinkOutOfTheDestination) {
  TempDir outside;
  store_.put("src", "a/b.csv", "ab");
  write_text(dir_.path() / "in.csv", "uri\ns3://src/a/b.csv\n");
  const std::string dest = (dir_.path() / "by-path").string();
  std::filesystem::create_directories(dest);
  std::filesystem::create_directory_symlink(outside.path(), dir_.path() / "by-path" / "a");
  auto linked = run(copy_pipeline(dest, store_.endpoint(), R"(,"naming":"path")"));
  EXPECT_NE(linked.code, 0);
  EXPECT_NE((linked.out + linked.err)
                .find("artifact.copy: " + dest + "/a/b.csv would land at " + (outside.path() / "b.csv").string() +
                      ", outside the destination " + dest + ", through a link on its way; it is not copied"),
            std::string::npos)
      << linked.out << linked.err;
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "b.csv"));

  // A link that stays inside the destination is followed as before.
  std::filesystem::remove(dir_.path() / "by-path" / "a");
  std::filesystem::create_directories(dir_.path() / "by-path" / "real");
  std::filesystem::create_directory_symlink("real", dir_.path() / "by-path" / "a");
  auto inside = run(copy_pipeline(dest, store_.endpoint(), R"(,"naming":"path")"));
  ASSERT_EQ(inside.code, 0) << inside.out << inside.err;
  EXPECT_EQ(read_text(dir_.path() / "by-path" / "real" / "b.csv"), "ab");
}

}  // namespace
}  // namespace sorbel::e2e

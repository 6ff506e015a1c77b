// Documents as local files: local paths in place, remote documents spooled into private,
// exclusively created files that go with the FetchedFile.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/connectors/remote/artifact/fetch.h"
#include "tests/connectors/remote/http_docs_fake.h"
#include "tests/connectors/remote/s3_fake.h"
#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

class Fetch : public testing::Test {
 protected:
  void SetUp() override {
    env_.clear_http_env();
    dir_ = ts::make_temp_dir("fetch");
    access_.s3 = store_.config();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t files_in_dir() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  ts::EnvGuard env_;
  fs::path dir_;
  ts::S3Fake store_;
  ts::HttpDocs web_;
  ArtifactAccess access_;
};

TEST_F(Fetch, LocalPathsAreUsedInPlaceAndNeverRemoved) {
  ts::write_file(dir_ / "in.pdf", "%PDF");
  for (const std::string& uri : {(dir_ / "in.pdf").string(), std::string("C:\\data\\in.pdf"),
                                 std::string("./in.zip"), "file://" + (dir_ / "in.pdf").string()}) {
    auto fetched = fetch_artifact_uri(access_, uri, dir_);
    ASSERT_TRUE(fetched.has_value());
    EXPECT_EQ(fetched->path().string(), uri);
    EXPECT_FALSE(fetched->temporary());
  }
  EXPECT_TRUE(fs::exists(dir_ / "in.pdf"));
}

TEST_F(Fetch, RemoteDocumentsAreSpooledPrivatelyAndRemovedOnRelease) {
  web_.serve("/r/report.pdf", "%PDF-1.7 web");
  store_.put("b", "docs/", "folder body");
  {
    auto fetched = fetch_artifact_uri(access_, web_.url("/r/report.pdf?x=1"), dir_);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().display();
    EXPECT_TRUE(fetched->temporary());
    EXPECT_EQ(fetched->path().parent_path(), dir_);
    const std::string name = fetched->path().filename().string();
    EXPECT_TRUE(name.starts_with("sorbel_input_" + std::to_string(::getpid()) + "_")) << name;
    EXPECT_TRUE(name.ends_with("_report.pdf_x_1")) << name;
    EXPECT_EQ(ts::read_file(fetched->path()), "%PDF-1.7 web");
    struct stat st {};
    ASSERT_EQ(::stat(fetched->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Two fetches of the same name at once get two files.
    auto again = fetch_artifact_uri(access_, web_.url("/r/report.pdf?x=1"), dir_);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->path(), fetched->path());

    auto folder = fetch_artifact_uri(access_, "s3://b/docs/", dir_);
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    EXPECT_TRUE(folder->path().filename().string().ends_with("_artifact"));
    EXPECT_EQ(ts::read_file(folder->path()), "folder body");
    EXPECT_EQ(files_in_dir(), 3u);
  }
  EXPECT_EQ(files_in_dir(), 0u);
}

TEST_F(Fetch, FailuresLeaveNoSpoolFileBehind) {
  auto broken = fetch_artifact_uri(access_, web_.url("/broken"), dir_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("fetching " + web_.url("/broken") + ": query: artifact.copy: fetching "))
      << broken.error().message();

  web_.serve("/big.bin", std::string(10000, 'x'));
  auto capped = fetch_artifact_uri(access_, web_.url("/big.bin"), dir_, 9999);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(), "fetching " + web_.url("/big.bin") +
                                          ": the document is larger than 9999 bytes, the most a fetched "
                                          "document may hold");
  EXPECT_TRUE(fetch_artifact_uri(access_, web_.url("/big.bin"), dir_, 10000).has_value());

  auto no_keys = fetch_artifact_uri(ArtifactAccess{}, "s3://b/k.pdf", dir_);
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ(no_keys.error().kind(), ErrorKind::Config);

  auto no_folder = fetch_artifact_uri(access_, web_.url("/big.bin"), dir_ / "missing");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(), "spooling " + web_.url("/big.bin") + ": No such file or directory");
  EXPECT_EQ(files_in_dir(), 0u);
}

}  // namespace
}  // namespace sorbel

// Pure naming rules of the artifact layer: media types, spool-file names, target joins and the
// names the artifact copy gives its targets.

#include <gtest/gtest.h>

#include "engine/connectors/remote/artifact/copy.h"
#include "engine/connectors/remote/artifact/fetch.h"
#include "engine/connectors/remote/artifact/source.h"
#include "engine/connectors/remote/media_type.h"
#include "engine/connectors/remote/remote_files.h"

namespace sorbel {
namespace {

TEST(DetectMediaType, ExtensionAfterTheLastDotOfTheWholeName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", "application/pdf"},
      {"photo.JPEG", "image/jpeg"},
      {"scan.tif", "image/tiff"},
      {"data.tar.gz", "application/gzip"},
      {"archive.tgz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"ends.with.", "application/octet-stream"},
      // The extension runs across a slash and includes a query.
      {"docs.old/readme", "application/octet-stream"},
      {"a.csv?sig=1", "application/octet-stream"},
      {"s3://bucket/in/orders.CSV", "text/csv"},
      {"index.htm", "text/html"},
      {"index.html", "text/html"},
      {"page.xhtml", "application/octet-stream"},
      {"notes.md", "application/octet-stream"},
      {"data.ndjson", "application/octet-stream"},
      {"t.parquet", "application/vnd.apache.parquet"},
      {"x.ZIP", "application/zip"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(detect_media_type(name), type) << name;
}

TEST(SanitizeFileName, OneUnderscorePerCharacterNotPerByte) {
  EXPECT_EQ(sanitize_file_name("Q3 report/final"), "Q3_report_final");
  EXPECT_EQ(sanitize_file_name(""), "");
  EXPECT_EQ(sanitize_file_name("caf\xC3\xA9 1.pdf"), "caf__1.pdf");
  EXPECT_EQ(sanitize_file_name("\xF0\x9F\x98\x80-ok_.x"), "_-ok_.x");
  EXPECT_EQ(sanitize_file_name("report.pdf?x=1"), "report.pdf_x_1");
}

TEST(SafeJoinTarget, NamesNeverClimbOutOfTheDestination) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"s3://b/out/", "a/b.csv", "s3://b/out/a/b.csv"},
      {"/land//", "../../etc/passwd", "/land/etc/passwd"},
      {"/land", "C:\\data\\in\\x.csv", "/land/C/data/in/x.csv"},
      {"/land", "./a/./b/../c", "/land/a/b/c"},
      {"/land", "", "/land/"},
  };
  for (const auto& [dest, name, want] : cases) EXPECT_EQ(safe_join_target(dest, name), want) << name;
}

TEST(ArtifactCopyNames, SourceNameAndPathName) {
  EXPECT_EQ(artifact_source_name("s3://b/a/b.csv"), "b.csv");
  EXPECT_EQ(artifact_source_name("https://host/dir/"), "dir");
  EXPECT_EQ(artifact_source_name("C:\\data\\x.pdf"), "x.pdf");
  EXPECT_EQ(artifact_source_name(""), "artifact");
  EXPECT_EQ(artifact_source_name("//"), "artifact");

  EXPECT_EQ(artifact_path_name("s3://bucket/a/b.csv"), "a/b.csv");
  EXPECT_EQ(artifact_path_name("C:\\data\\in\\x.csv"), "data/in/x.csv");
  EXPECT_EQ(artifact_path_name("/srv/in/x.csv"), "srv/in/x.csv");
  // A host with no path: nothing follows it, so the host itself is the name.
  EXPECT_EQ(artifact_path_name("https://example.org"), "example.org");
}

TEST(UriForMessage, PasswordsInTheAuthorityAreMasked) {
  EXPECT_EQ(uri_for_message("https://ann:hunter2@host/a?b=c@d"), "https://ann:***@host/a?b=c@d");
  EXPECT_EQ(uri_for_message("sftp://ann@host/x"), "sftp://ann@host/x");
  EXPECT_EQ(uri_for_message("/local/p:q@r"), "/local/p:q@r");
}

}  // namespace
}  // namespace sorbel

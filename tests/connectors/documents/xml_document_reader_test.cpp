/*
 * Reads XML documents from local files, a loopback HTTP server and a private SSH server, and
 * checks the rows or the error that come out. Most tests write bytes into a temporary folder and
 * pass a path or URL to read_rows, which collects each row's JSON text and puts a failure last.
 * One comparison therefore covers the rows, their order and the error. The web fixture builds on
 * the local one, so a file written by name is also served by that name. The read-ahead test uses
 * no document and drives the byte stream directly. The web and SFTP tests skip themselves when
 * their server does not start.
 */
#include "engine/connectors/documents/xml/document_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/connectors/documents/xml_test_files.h"
#include "tests/support/remote_peers.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::make_temp_dir;
using xml_test::gzip_member;
using xml_test::write_bytes;
using xml_test::write_zip;

const std::string kDoc = "<r><i>1</i><i>2</i></r>";

// The rows of the document at `path` (row path "i"), or "!" and the error's display form.
std::vector<std::string> read_rows(const XmlPathDocument& doc) {
  // Rows handed out before a failure stay in the list, and the error follows them as the last
  // entry. The callback copies each view into a string of its own.
  std::vector<std::string> rows;
  auto done = read_xml_path_document(doc, nullptr, [&](std::string_view row) -> Result<void> {
    rows.emplace_back(row);
    return {};
  });
  if (!done) rows.push_back("!" + done.error().display());
  return rows;
}

std::vector<std::string> read_rows(const std::string& path) { return read_rows(XmlPathDocument{path, "i"}); }

class XmlLocalDocuments : public testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("xml_docs"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(XmlLocalDocuments, PlainGzipAndZipAreToldApartByTheirFirstBytes) {
  const std::vector<std::string> both{"\"1\"", "\"2\""};
  write_bytes(at("plain.xml"), kDoc);
  // Two gzip members, split inside an element: read as one document, with or without the suffix.
  const std::string two_members = gzip_member("<r><i>1</i><") + gzip_member("i>2</i></r>");
  write_bytes(at("two.xml.gz"), two_members);
  write_bytes(at("two-no-suffix"), two_members);
  // The XML member is the first whose name ends in .xml in any case, wherever it stands.
  write_zip(at("upper.zip"), {{"readme.txt", "not xml"}, {"DATA.XML", kDoc}});
  // With no member ending in .xml, the first member is read. Picking the second would give no
  // rows, since <x/> has no i element.
  write_zip(at("none.zip"), {{"first.dat", kDoc}, {"second.txt", "<x/>"}});
  // An empty file gives no rows and no error, while a file holding just <r> is reported as cut
  // short.
  write_bytes(at("empty.xml"), "");

  EXPECT_EQ(read_rows(at("plain.xml")), both);
  EXPECT_EQ(read_rows(at("two.xml.gz")), both);
  EXPECT_EQ(read_rows(at("two-no-suffix")), both);
  EXPECT_EQ(read_rows(at("upper.zip")), both);
  EXPECT_EQ(read_rows(at("none.zip")), both);
  EXPECT_EQ(read_rows(at("empty.xml")), std::vector<std::string>{});
}

TEST_F(XmlLocalDocuments, FailuresNameThePathAsWritten) {
  const std::string gz = gzip_member(kDoc);
  // A gzip member ends in an 8-byte checksum and length, so cutting 6 bytes leaves the compressed
  // data whole and damages only that trailer. The end must still be reported.
  write_bytes(at("cut.xml.gz"), gz.substr(0, gz.size() - 6));
  write_bytes(at("junk-after.gz"), gz + "garbage!");
  // The text begins with a zip entry's signature, so it is taken for a zip and fails on opening
  // instead of reaching the XML parser.
  write_bytes(at("bad.zip"), std::string("PK\x03\x04", 4) + "not really a zip");
  write_zip(at("empty.zip"), {});
  write_bytes(at("tiny.xml"), "<r>");
  write_bytes(at("cut.xml"), kDoc.substr(0, 15));  // "<r><i>1</i><i>2"

  struct Case {
    std::string path;
    std::string error_start;
  };
  for (const Case& c : {Case{at("missing.xml"), "!query: xml: read " + at("missing.xml") + ": No such file"},
                        Case{at("cut.xml.gz"), "!query: xml: parse " + at("cut.xml.gz") + ": gzip: unexpected end"},
                        Case{at("junk-after.gz"), "!query: xml: parse " + at("junk-after.gz") + ": gzip: "},
                        Case{at("tiny.xml"), "!query: xml: parse " + at("tiny.xml") +
                                                 ": the input ends inside <r> with 1 element(s) still open, after 3 "
                                                 "bytes and 0 row(s): the document is cut short"},
                        Case{at("cut.xml"), "!query: xml: parse " + at("cut.xml") +
                                                ": the input ends inside <i> with 2 element(s) still open, after 15 "
                                                "bytes and 1 row(s): the document is cut short"},
                        Case{at("bad.zip"), "!query: xml: open zip " + at("bad.zip") + ": "},
                        Case{at("empty.zip"), "!query: xml: "}}) {
    auto rows = read_rows(c.path);
    ASSERT_FALSE(rows.empty()) << c.path;
    // The last entry is the one checked because rows may come before it: cut.xml hands out its
    // first row, then fails with both r and the second i open.
    EXPECT_TRUE(rows.back().starts_with(c.error_start)) << c.path << ": " << rows.back();
  }
}

// The first i is complete and reaches the callback before the bad end tag is seen. The second
// never closes, so it gives no row. A caller must expect rows from a document that fails later.
TEST_F(XmlLocalDocuments, RowsPushedBeforeAParseErrorWereHandedOut) {
  write_bytes(at("broken.xml"), "<r><i>1</i><i>2</x></r>");
  auto rows = read_rows(at("broken.xml"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "\"1\"");
  EXPECT_TRUE(rows[1].starts_with("!query: xml: parse " + at("broken.xml") + ": mismatched end tag")) << rows[1];
}

// Web documents from Python's own http.server on loopback.
class XmlWebDocuments : public XmlLocalDocuments {
 protected:
  // The base SetUp has to run first, because the server is started on the folder it creates. The
  // test body runs only once the port answers; a skip in SetUp keeps it from running at all.
  void SetUp() override {
    XmlLocalDocuments::SetUp();
    port_ = testing_support::free_port();
    if (!server_.start({"/usr/bin/python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                        "--directory", dir_.string()},
                       dir_ / "server.log") ||
        !server_.wait_for_port(port_))
      GTEST_SKIP() << "python3 http.server did not start";
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int port_ = 0;
  testing_support::ChildProcess server_;
};

TEST_F(XmlWebDocuments, GzipIsStreamedAndZipRefusedAndErrorsSaySo) {
  const std::vector<std::string> both{"\"1\"", "\"2\""};
  // The split falls between two elements, and neither member is a complete document alone, so the
  // streamed members must be joined before parsing.
  write_bytes(at("two.gz"), gzip_member("<r><i>1</i>") + gzip_member("<i>2</i></r>"));
  write_bytes(at("plain.xml"), kDoc);
  write_zip(at("doc.zip"), {{"a.xml", kDoc}});
  write_bytes(at("short.xml"), "<r>");

  EXPECT_EQ(read_rows(url("two.gz")), both);
  EXPECT_EQ(read_rows(url("plain.xml")), both);
  EXPECT_EQ(read_rows(url("short.xml")),
            std::vector<std::string>{"!query: xml: parse " + url("short.xml") +
                                     ": the input ends inside <r> with 1 element(s) still open, after 3 bytes and 0 "
                                     "row(s): the document is cut short"});
  // The zip is refused as a config error, while a cut document or a missing page is a query error.
  EXPECT_EQ(read_rows(url("doc.zip")),
            std::vector<std::string>{"!config: xml: a zip over http/sftp can't be streamed (its directory is at the end "
                                     "of the file); use a .gz file or a local path"});
  auto missing = read_rows(url("missing.xml"));
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], "!query: xml: GET " + url("missing.xml") + ": HTTP status 404");
}

// The read-ahead thread gives the inner stream's bytes unchanged in order whatever the reader's
// buffer, then its error in its place; a reader dropped while the thread waits on a full queue
// ends it (no hang).
TEST(XmlReadAhead, GivesTheBytesInOrderThenTheErrorAndStopsWhenDropped) {
  std::string source;
  // Counting numbers fill a little over 3 MiB, so a lost, repeated or swapped block changes the
  // text.
  for (int i = 0; source.size() < 3 * 1024 * 1024; ++i) source += std::to_string(i) + ',';
  // Each call makes a new stream with its own position, while the source text is shared by
  // reference and must outlive every reader.
  auto inner = [&source](bool fail_at_end) {
    return XmlReadFn([&source, fail_at_end, at = std::size_t{0}](char* dest, std::size_t cap) mutable
                     -> std::expected<std::size_t, std::string> {
      if (at == source.size()) {
        if (fail_at_end) return std::unexpected(std::string("disk gone"));
        return 0;
      }
      // A single read gives at most 70001 bytes, so even a 1 MiB buffer meets short reads, and the
      // piece size lines up with none of the buffer sizes below.
      const std::size_t n = std::min({cap, source.size() - at, std::size_t{70001}});
      std::memcpy(dest, source.data() + at, n);
      at += n;
      return n;
    });
  };
  for (const std::size_t cap : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
    SCOPED_TRACE(cap);
    for (const bool fail : {false, true}) {
      XmlReadFn read = xml_read_ahead(inner(fail));
      std::string got;
      std::string buffer(cap, '\0');
      std::expected<std::size_t, std::string> n;
      while ((n = read(buffer.data(), cap)) && *n > 0) got.append(buffer.data(), *n);
      EXPECT_EQ(got.size(), source.size());
      // Compared as a plain boolean, because EXPECT_EQ would print megabytes of text on a
      // mismatch.
      EXPECT_TRUE(got == source);
      if (fail) {
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), "disk gone");
      } else {
        EXPECT_TRUE(n);
      }
    }
  }
  XmlReadFn dropped = xml_read_ahead(inner(false));
  char one = 0;
  ASSERT_TRUE(dropped(&one, 1));
  EXPECT_EQ(one, '0');
  // Assigning an empty function destroys the reader after one byte, with nearly all of the source
  // still unread. A thread that did not notice would leave the test hanging here.
  dropped = {};
}

TEST(XmlSftpDocuments, ReadsOverSftpAndRefusesAWrongHostKeyAndAMissingUser) {
  const fs::path dir = make_temp_dir("xml_sftp");
  testing_support::PrivateSshd sshd;
  if (std::string why = sshd.start(dir / "sshd"); !why.empty()) GTEST_SKIP() << why;
  write_bytes(dir / "feed.xml.gz", gzip_member("<r><i>1</i>") + gzip_member("<i>2</i></r>"));
  const std::string user = testing_support::current_user_name();
  const std::string location = "sftp://" + user + "@127.0.0.1:" + std::to_string(sshd.port()) + (dir / "feed.xml.gz").string();

  XmlPathDocument doc{location, "i"};
  doc.private_key = sshd.private_key();
  doc.host_fingerprint = sshd.host_fingerprint();
  EXPECT_EQ(read_rows(doc), (std::vector<std::string>{"\"1\"", "\"2\""}));

  // The key, user and path are the ones that worked just above, so only the fingerprint can cause
  // the refusal. The message must not present it as a failed connection.
  doc.host_fingerprint = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto refused = read_rows(doc);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("!query: xml/sftp: ")) << refused[0];
  EXPECT_EQ(refused[0].find("connect 127.0.0.1"), std::string::npos) << refused[0];

  // Without a user in the URL the result is a config error that shows the expected form.
  doc.path = "sftp://127.0.0.1:" + std::to_string(sshd.port()) + "/x.xml";
  EXPECT_EQ(read_rows(doc), std::vector<std::string>{
                                "!config: xml: an sftp URL needs a user, e.g. sftp://user@host/path/file.xml.gz"});
  // The server's own files are under this folder, so it is stopped before the folder is removed.
  sshd.stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorbel

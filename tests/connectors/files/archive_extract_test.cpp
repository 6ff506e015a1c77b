// Archive extraction against real archives made by Python's tarfile, zipfile and gzip modules:
// where members land (never outside the destination), which entries count, the limits, the
// ifExists modes and the single gzip file.

#include "engine/connectors/files/archive/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/base/sha256.h"
#include "tests/context/http_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;


// Runs a Python snippet in `dir` to build a fixture archive there.
void make_fixture(const fs::path& dir, const std::string& script) {
  std::ofstream(dir / "make.py") << script;
  auto r = e2e::run_program("/usr/bin/python3", {"make.py"}, dir);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
}

// Every file and link below `root`, as relative paths, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory() || it->is_symlink()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Extracted {
  Result<void> result;
  std::vector<JsonValue> rows;
  std::vector<ArtifactRef> artifacts;
};

Extracted extract(const ArchiveExtractSettings& s, const fs::path& archive) {
  Extracted e;
  e.result = extract_archive(s, ArchiveItem{archive.string(), std::nullopt, JsonValue()}, e.rows, e.artifacts);
  return e;
}

ArchiveExtractSettings settings_to(const fs::path& destination) {
  ArchiveExtractSettings s;
  s.relation = "unpack";
  s.destination = destination.string();
  return s;
}

struct JoinCase {
  std::string_view name, destination, relative, target;
};
class MemberDestination : public testing::TestWithParam<JoinCase> {};
TEST_P(MemberDestination, StaysUnderTheDestination) {
  EXPECT_EQ(member_destination(GetParam().destination, GetParam().relative), GetParam().target);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, MemberDestination,
    testing::Values(JoinCase{"parent_refs", "out", "../../etc/passwd", "out/etc/passwd"},
                    JoinCase{"drive", "out", "C:\\Windows\\x.dll", "out/C/Windows/x.dll"},
                    JoinCase{"absolute", "out", "/abs/f.txt", "out/abs/f.txt"},
                    JoinCase{"unc", "out", "\\\\server\\share\\f", "out/server/share/f"},
                    JoinCase{"colon_inside_kept", "out", "a:b/c", "out/a:b/c"},
                    JoinCase{"s3_trailing_slashes", "s3://bucket/raw//", "docs/a.pdf", "s3://bucket/raw/docs/a.pdf"},
                    JoinCase{"nothing_left", "out/", "./../", "out/"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(MemberSelection, IncludeThenExcludeWithStarsAcrossFolders) {
  ArchiveExtractSettings s;
  s.include = {"*.xml", "documents/*.pdf"};
  s.exclude = {"__MACOSX/*", "*.tmp"};
  for (const char* taken : {"a.xml", "dir/b.xml", "documents/x/y.pdf"}) EXPECT_TRUE(member_selected(taken, s)) << taken;
  for (const char* left : {"c.XML", "notes.pdf", "__MACOSX/a.xml", "x.tmp"}) EXPECT_FALSE(member_selected(left, s)) << left;
  EXPECT_TRUE(archive_glob_matches("a?c[1]", "abc[1]"));  // no classes: brackets are plain
  EXPECT_FALSE(archive_glob_matches("a*b", "a/c"));
}

TEST(ArchiveKinds, UnknownSuffixIsAConfigErrorBeforeAnythingIsOpened) {
  TempDir dir;
  for (const char* uri : {"/nowhere/a.zip?sig=1", "/nowhere/a.rar", "/nowhere/a"}) {
    ArchiveExtractSettings s = settings_to(dir.path() / "out");
    std::vector<JsonValue> rows;
    std::vector<ArtifactRef> artifacts;
    auto r = extract_archive(s, ArchiveItem{uri, std::nullopt, JsonValue()}, rows, artifacts);
    ASSERT_FALSE(r.has_value()) << uri;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().message(), fmt::format("archive: {} is not an archive this can open - expected "
                                               ".zip, .tar, .tar.gz, .tgz or .gz", uri));
  }
}

TEST(ZipExtraction, FoldersCountInTheIndexAndHostileNamesLandInside) {
  TempDir dir;
  make_fixture(dir.path(), R"(import zipfile
with zipfile.ZipFile('in.ZIP', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('docs/', '')
    z.writestr('docs/a.pdf', 'pdf bytes')
    z.writestr('b.csv', 'x,y\n')
    z.writestr('../../etc/passwd', 'root')
    z.writestr('C:\\Windows\\x.dll', 'dll')
    z.writestr('/abs/f.txt', '')
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "in.ZIP");
  ASSERT_TRUE(e.result.has_value()) << e.result.error().display();
  ASSERT_EQ(e.rows.size(), 5u);
  const Json& first = e.rows[0].get();
  EXPECT_EQ(first["member_name"], "docs/a.pdf");
  EXPECT_EQ(first["member_index"], 1);
  EXPECT_EQ(first["uri"], (dir.path() / "out" / "docs" / "a.pdf").string());
  EXPECT_EQ(first["media_type"], "application/pdf");
  EXPECT_EQ(first["size_bytes"], 9);
  EXPECT_EQ(first["sha256"], sha256_hex("pdf bytes"));
  EXPECT_TRUE(first["compressed_size"].is_number());
  EXPECT_EQ(e.rows[1].get()["member_index"], 2);
  EXPECT_EQ(e.rows[4].get()["sha256"], sha256_hex(""));
  EXPECT_EQ(tree(dir.path() / "out"),
            (std::vector<std::string>{"C/Windows/x.dll", "abs/f.txt", "b.csv", "docs/a.pdf", "etc/passwd"}));
  EXPECT_EQ(e2e::read_text(dir.path() / "out" / "etc" / "passwd"), "root");
  EXPECT_FALSE(fs::exists(dir.path() / "etc"));
  ASSERT_EQ(e.artifacts.size(), 5u);
  EXPECT_EQ(e.artifacts[0].node, "unpack");
  EXPECT_EQ(e.artifacts[0].role, "output");
  EXPECT_EQ(e.artifacts[0].name, "a.pdf");
  EXPECT_EQ(e.artifacts[0].sizeBytes, 9u);
}

TEST(ZipExtraction, FlatNamingAndTheMemberLimit) {
  TempDir dir;
  make_fixture(dir.path(), R"(import zipfile
with zipfile.ZipFile('in.zip', 'w') as z:
    z.writestr('docs/2024/a.pdf', '1')
    z.writestr('skip.tmp', '2')
    z.writestr('b.pdf', '3')
    z.writestr('c.pdf', '4')
)");
  ArchiveExtractSettings s = settings_to(dir.path() / "out");
  s.naming = "flat";
  s.exclude = {"*.tmp"};
  s.max_members = 2;
  auto e = extract(s, dir.path() / "in.zip");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Config);
  EXPECT_EQ(e.result.error().message(),
            "archive: " + (dir.path() / "in.zip").string() +
                " holds more members than the limit allows (stopped at 'c.pdf'). Raise the member "
                "limit, or narrow the include filter.");
  // Members landed before the stop stay, with their rows.
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].get()["member_name"], "docs/2024/a.pdf");
  EXPECT_EQ(tree(dir.path() / "out"), (std::vector<std::string>{"a.pdf", "b.pdf"}));
}

TEST(TarExtraction, OnlyRegularFilesLandAndLinksAreNeverCreated) {
  TempDir dir;
  make_fixture(dir.path(), R"(import tarfile, io
def add(t, name, data=None, kind=tarfile.REGTYPE, link=''):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link
    if data is not None: i.size = len(data)
    t.addfile(i, io.BytesIO(data) if data is not None else None)
with tarfile.open('in.tgz', 'w:gz', format=tarfile.PAX_FORMAT) as t:
    add(t, 'dir', kind=tarfile.DIRTYPE)
    add(t, 'dir/link', kind=tarfile.SYMTYPE, link='/etc/passwd')
    add(t, 'dir/a.txt', b'alpha')
    add(t, 'hard', kind=tarfile.LNKTYPE, link='dir/a.txt')
    add(t, 'a\\b.txt', b'beta')
    add(t, 'deep/' + 'x' * 150 + '/n\u00e9.csv', b'long')
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "in.tgz");
  ASSERT_TRUE(e.result.has_value()) << e.result.error().display();
  ASSERT_EQ(e.rows.size(), 3u);
  EXPECT_EQ(e.rows[0].get()["member_name"], "dir/a.txt");
  EXPECT_EQ(e.rows[0].get()["member_index"], 2);
  EXPECT_EQ(e.rows[0].get()["compressed_size"], 5);
  EXPECT_EQ(e.rows[1].get()["member_name"], "a/b.txt");
  EXPECT_EQ(e.rows[1].get()["member_index"], 4);
  EXPECT_EQ(e.rows[2].get()["member_name"], "deep/" + std::string(150, 'x') + "/n\xc3\xa9.csv");
  EXPECT_EQ(e.rows[2].get()["member_index"], 5);
  EXPECT_EQ(tree(dir.path() / "out"),
            (std::vector<std::string>{"a/b.txt", "deep/" + std::string(150, 'x') + "/n\xc3\xa9.csv", "dir/a.txt"}));
}

TEST(TarExtraction, ASymbolicLinkAlreadyInTheDestinationIsNotFollowed) {
  TempDir dir;
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "out" / "docs");
  make_fixture(dir.path(), R"(import tarfile, io
with tarfile.open('in.tar', 'w') as t:
    i = tarfile.TarInfo('docs/a.txt'); i.size = 3
    t.addfile(i, io.BytesIO(b'bad'))
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "in.tar");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Query);
  EXPECT_NE(e.result.error().message().find("creating " + (dir.path() / "out").string() + "/docs: "),
            std::string::npos)
      << e.result.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(TarExtraction, AMemberWithNoPathLeftIsRefusedAndWritesNothing) {
  TempDir dir;
  make_fixture(dir.path(), R"(import tarfile, io
with tarfile.open('in.tar', 'w') as t:
    i = tarfile.TarInfo('../..'); i.size = 3
    t.addfile(i, io.BytesIO(b'bad'))
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "in.tar");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Query);
  EXPECT_NE(e.result.error().message().find("keeps no path inside the destination"), std::string::npos);
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"in.tar", "make.py"}));
}

TEST(ExpansionLimit, CountsBytesReadAndKeepsACutMemberOffItsName) {
  TempDir dir;
  make_fixture(dir.path(), R"(import tarfile, io
with tarfile.open('in.tar.gz', 'w:gz') as t:
    for name, size in (('a.bin', 600), ('b.bin', 400), ('c.bin', 10)):
        i = tarfile.TarInfo(name); i.size = size
        t.addfile(i, io.BytesIO(b'0' * size))
)");
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "b.bin") << "previous";
  ArchiveExtractSettings s = settings_to(dir.path() / "out");
  s.if_exists = "replace";
  s.max_uncompressed_bytes = 1000;  // a + b reach the limit exactly: b fails
  auto e = extract(s, dir.path() / "in.tar.gz");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(e.result.error().message().starts_with("archive: " + (dir.path() / "in.tar.gz").string() +
                                                     " expands past the 0 GB limit for one archive."))
      << e.result.error().message();
  EXPECT_TRUE(e.result.error().message().ends_with(" The limit was reached at member 1 \"b.bin\"."))
      << e.result.error().message();
  EXPECT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(e2e::read_text(dir.path() / "out" / "b.bin"), "previous");
  EXPECT_EQ(tree(dir.path() / "out"), (std::vector<std::string>{"a.bin", "b.bin"}));
}

TEST(IfExists, SkipVerifiesErrorStopsReplaceOverwrites) {
  TempDir dir;
  make_fixture(dir.path(), R"(import zipfile
with zipfile.ZipFile('in.zip', 'w') as z:
    z.writestr('a.txt', 'abc')
)");
  const std::string archive = (dir.path() / "in.zip").string();
  const std::string target = (dir.path() / "out" / "a.txt").string();
  fs::create_directories(dir.path() / "out");
  std::ofstream(target) << "abc";  // the member is there already

  ArchiveExtractSettings s = settings_to(dir.path() / "out");
  auto skip = extract(s, dir.path() / "in.zip");
  ASSERT_TRUE(skip.result.has_value()) << skip.result.error().display();
  ASSERT_EQ(skip.rows.size(), 1u);
  EXPECT_EQ(skip.rows[0].get()["sha256"], sha256_hex("abc"));
  EXPECT_EQ(e2e::read_text(target), "abc");

  // Same size, other bytes: the row would vouch for a SHA-256 the file there does not have.
  std::ofstream(target) << "xyz";
  auto same_size = extract(s, dir.path() / "in.zip");
  ASSERT_FALSE(same_size.result.has_value());
  EXPECT_EQ(same_size.result.error().kind(), ErrorKind::Query);
  EXPECT_EQ(same_size.result.error().message(),
            "archive: " + archive + " member 0 \"a.txt\": " + target +
                " already exists with the same size as this member but other content (SHA-256 " + sha256_hex("xyz") +
                " there, " + sha256_hex("abc") +
                " in the archive). 'skip' means the destination is already this member; it is not. Use ifExists "
                "'replace' to overwrite it or 'error' to stop sooner.");
  EXPECT_TRUE(same_size.rows.empty());
  EXPECT_EQ(e2e::read_text(target), "xyz");

  std::ofstream(target) << "longer";
  auto mismatch = extract(s, dir.path() / "in.zip");
  ASSERT_FALSE(mismatch.result.has_value());
  EXPECT_EQ(mismatch.result.error().message(),
            "archive: " + archive + " member 0 \"a.txt\": " + target +
                " already exists at 6 bytes but this member is 3. 'skip' means the destination is "
                "already this member; it is not. Use ifExists 'replace' to overwrite it or 'error' "
                "to stop sooner.");

  s.if_exists = "error";
  auto error = extract(s, dir.path() / "in.zip");
  ASSERT_FALSE(error.result.has_value());
  EXPECT_EQ(error.result.error().kind(), ErrorKind::Config);
  EXPECT_EQ(error.result.error().message(),
            "archive: " + archive + " member 0 \"a.txt\": " + target + " already exists and ifExists is 'error'");

  s.if_exists = "replace";
  auto replace = extract(s, dir.path() / "in.zip");
  ASSERT_TRUE(replace.result.has_value());
  EXPECT_EQ(e2e::read_text(target), "abc");
  EXPECT_EQ(tree(dir.path() / "out"), (std::vector<std::string>{"a.txt"}));
}

TEST(ZipExtraction, SymbolicLinkEntriesAreSkippedLikeTarLinks) {
  TempDir dir;
  // A link entry, then a member under the link's name as a folder: landing the link as a file
  // holding its text made the second member fail, and left that file behind.
  make_fixture(dir.path(), R"(import zipfile, stat
with zipfile.ZipFile('links.zip', 'w') as z:
    i = zipfile.ZipInfo('zl'); i.create_system = 3; i.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(i, '/etc/passwd')
    z.writestr('zl/x.txt', 'x')
    f = zipfile.ZipInfo('fifo'); f.create_system = 3; f.external_attr = (stat.S_IFIFO | 0o644) << 16
    z.writestr(f, '')
    p = zipfile.ZipInfo('plain.txt'); p.create_system = 3; p.external_attr = (stat.S_IFREG | 0o644) << 16
    z.writestr(p, 'p')
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "links.zip");
  ASSERT_TRUE(e.result.has_value()) << e.result.error().display();
  ASSERT_EQ(e.rows.size(), 2u);
  EXPECT_EQ(e.rows[0].get()["member_name"], "zl/x.txt");
  EXPECT_EQ(e.rows[0].get()["member_index"], 1);
  EXPECT_EQ(e.rows[1].get()["member_name"], "plain.txt");
  EXPECT_EQ(tree(dir.path() / "out"), (std::vector<std::string>{"plain.txt", "zl/x.txt"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "out" / "zl"));
}

TEST(ZipExtraction, AFailureNamesTheArchiveAndTheMember) {
  TempDir dir;
  make_fixture(dir.path(), R"(import zipfile
with zipfile.ZipFile('in.zip', 'w') as z:
    z.writestr('ok.txt', 'fine')
    z.writestr('docs/a.txt', 'a')
)");
  fs::create_directories(dir.path() / "out");
  std::ofstream(dir.path() / "out" / "docs") << "a file where the member needs a folder";
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "in.zip");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Query);
  EXPECT_EQ(e.result.error().message(), "archive: " + (dir.path() / "in.zip").string() +
                                            " member 1 \"docs/a.txt\": creating " + (dir.path() / "out").string() +
                                            "/docs: Not a directory");
}

TEST(SingleGzip, ConcatenatedMembersReadToTheEndUnderTheNameWithoutGz) {
  TempDir dir;
  make_fixture(dir.path(), R"(import gzip
open('orders.csv.gz', 'wb').write(gzip.compress(b'id\n1\n') + gzip.compress(b'2\n'))
open('data.GZ', 'wb').write(gzip.compress(b'x'))
open('broken.gz', 'wb').write(gzip.compress(b'abcdef' * 100)[:-30])
)");
  auto e = extract(settings_to(dir.path() / "out"), dir.path() / "orders.csv.gz");
  ASSERT_TRUE(e.result.has_value()) << e.result.error().display();
  ASSERT_EQ(e.rows.size(), 1u);
  EXPECT_EQ(e.rows[0].get()["member_name"], "orders.csv");
  EXPECT_EQ(e.rows[0].get()["member_index"], 0);
  EXPECT_TRUE(e.rows[0].get()["compressed_size"].is_null());
  EXPECT_EQ(e2e::read_text(dir.path() / "out" / "orders.csv"), "id\n1\n2\n");

  auto upper = extract(settings_to(dir.path() / "out"), dir.path() / "data.GZ");
  ASSERT_TRUE(upper.result.has_value());
  EXPECT_EQ(upper.rows[0].get()["member_name"], "data.GZ");

  auto broken = extract(settings_to(dir.path() / "out"), dir.path() / "broken.gz");
  ASSERT_FALSE(broken.result.has_value());
  EXPECT_TRUE(broken.result.error().message().starts_with("archive: " + (dir.path() / "broken.gz").string() +
                                                          " member 0 \"broken\": writing " +
                                                          (dir.path() / "out" / "broken").string()))
      << broken.result.error().message();
  // A member whose reading failed leaves neither its name nor its partial file behind.
  EXPECT_EQ(tree(dir.path() / "out"), (std::vector<std::string>{"data.GZ", "orders.csv"}));
}

TEST(ArchiveCancel, ASetCancelFlagStopsBeforeTheNextMemberAndLeavesNoPartialFile) {
  TempDir dir;
  make_fixture(dir.path(), R"(import tarfile, io
with tarfile.open('in.tar', 'w') as t:
    i = tarfile.TarInfo('a.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'a'))
)");
  std::atomic<bool> cancel{true};
  ArchiveExtractSettings s = settings_to(dir.path() / "out");
  s.cancel = &cancel;
  auto e = extract(s, dir.path() / "in.tar");
  ASSERT_FALSE(e.result.has_value());
  EXPECT_EQ(e.result.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(tree(dir.path() / "out").empty());
}

// Python's http.server, a real HTTP peer on loopback, serves the archives: a TAR streamed as
// it is read and a ZIP spooled into the given folder first and removed afterwards.
TEST(RemoteArchives, HttpArchivesAreStreamedOrSpooledIntoTheRunFolder) {
  TempDir dir;
  fs::create_directories(dir.path() / "served");
  make_fixture(dir.path() / "served", R"(import tarfile, io, zipfile
with tarfile.open('a.tgz', 'w:gz') as t:
    i = tarfile.TarInfo('t.txt'); i.size = 2; t.addfile(i, io.BytesIO(b'hi'))
with zipfile.ZipFile('b.zip', 'w') as z:
    z.writestr('z.txt', 'zip')
)");
  testing_support::ChildProcess server;
  const int port = testing_support::free_port();
  ASSERT_TRUE(server.start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                            (dir.path() / "served").string(), std::to_string(port)},
                           dir.path() / "server.log"));
  ASSERT_TRUE(server.wait_for_port(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  fs::create_directories(dir.path() / "spool");
  ArchiveExtractSettings s = settings_to(dir.path() / "out");
  s.spool_folder = dir.path() / "spool";

  auto tar = extract(s, fs::path(base + "a.tgz"));
  ASSERT_TRUE(tar.result.has_value()) << tar.result.error().display();
  EXPECT_EQ(e2e::read_text(dir.path() / "out" / "t.txt"), "hi");
  EXPECT_EQ(tar.rows[0].get()["archive_uri"], base + "a.tgz");

  auto zip = extract(s, fs::path(base + "b.zip"));
  ASSERT_TRUE(zip.result.has_value()) << zip.result.error().display();
  EXPECT_EQ(e2e::read_text(dir.path() / "out" / "z.txt"), "zip");
  EXPECT_TRUE(fs::is_empty(dir.path() / "spool"));

  auto missing = extract(s, fs::path(base + "none.tar"));
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_TRUE(missing.result.error().message().starts_with("artifact.copy: fetching " + base + "none.tar: "))
      << missing.result.error().message();
}

}  // namespace
}  // namespace sorbel

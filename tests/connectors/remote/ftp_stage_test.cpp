// The FTP source and sink stages against a private vsftpd (anonymous sign-in with its PASS step,
// passive data connections), and the client's limits against a peer that never greets.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "engine/base/base64_text.h"
#include "engine/connectors/remote/ftp/client.h"
#include "engine/connectors/remote/ftp/export.h"
#include "engine/connectors/remote/ftp/sink.h"
#include "engine/connectors/remote/ftp/source.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "tests/support/ftp_peers.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::read_file;
using testing_support::write_file;

fs::path duckdb_program() { return fs::path(SORBEL_BIN_DIR) / "duckdb"; }

// One stage call with its own run database in a private folder.
struct StageCall {
  EngineContext ctx = new_run_handle(duckdb_program());
  fs::path folder;
  std::string database;
  JsonValue settings;
  PlanStage stage;

  explicit StageCall(const fs::path& dir, Json s) : folder(dir / "run"), settings(std::move(s)) {
    fs::create_directories(folder);
    database = (folder / "run.duckdb").string();
  }
  Result<std::string> run(NativeExecutor executor, std::string_view relation) {
    NativeCall call{ctx, database, {}, stage, settings, relation, nullptr, nullptr, nullptr};
    return executor(call);
  }
  std::vector<JsonValue> rows(const std::string& sql) {
    auto got = duckdb_query_json_rows(ctx, database, sql);
    return got ? *got : std::vector<JsonValue>{};
  }
};

// Run as an unprivileged user, vsftpd cannot confine an anonymous login to its folder: the login
// starts in anon_root, but an absolute path is one of the whole machine. So every remote path
// here is relative.
class FtpAgainstVsftpd : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::make_temp_dir("ftp");
    if (std::string why = server_.start(dir_ / "vsftpd"); !why.empty()) GTEST_SKIP() << why;
    env_.unset("SORBEL_TEST_REMOTE_TIMEOUT_MS");
    root_ = server_.root();
    fs::create_directories(root_ / "in" / "sub");
    // Written before the others so a listing in creation order would not put it last.
    write_file(root_ / "in" / "a.bin", std::string("line\r\nnext\n\0\xff", 13));
    write_file(root_ / "in" / "b.csv", "id\n1\n");
    write_file(root_ / "in" / "c.csv", "id\n2\n");
    write_file(root_ / "in" / "skip.txt", "x");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Json source_settings(Json extra = Json::object()) const {
    Json s{{"node_id", "files"}, {"host", "127.0.0.1"}, {"port", server_.port()}, {"user", "anonymous"},
           {"password", "anonymous@"}, {"directory", "in"}, {"pattern", nullptr}, {"max_files", 100}, {"secure", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
  }

  fs::path dir_, root_;
  testing_support::PrivateVsftpd server_;
  EnvGuard env_;
};

TEST_F(FtpAgainstVsftpd, SourceLandsEveryFileByteForByteAndSkipsWhatCannotBeDownloaded) {
  StageCall call(dir_, source_settings());
  auto summary = call.run(run_ftp_source, "files");
  ASSERT_TRUE(summary) << summary.error().message();
  // "sub" is listed but cannot be retrieved: it yields no row and no error.
  EXPECT_EQ(*summary, "ftp: materialized 4 file(s) from 127.0.0.1:" + std::to_string(server_.port()) + " into files");
  auto rows = call.rows("SELECT filename, size, modified, content_b64 FROM files ORDER BY filename");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ((*rows[0])["filename"], "a.bin");
  // Binary mode: the CR LF pair, the NUL and the 0xFF byte arrive as they are.
  EXPECT_EQ(decode_base64((*rows[0])["content_b64"].get<std::string>()).value(), std::string("line\r\nnext\n\0\xff", 13));
  EXPECT_EQ((*rows[0])["size"], 13);
  // The spill types the "YYYY-MM-DDThh:mm:ssZ" text as a timestamp.
  EXPECT_TRUE(std::regex_search((*rows[0])["modified"].get<std::string>(), std::regex(R"(^\d{4}-\d\d-\d\d.\d\d:\d\d:\d\d)")))
      << (*rows[0])["modified"];
}

TEST_F(FtpAgainstVsftpd, PatternAndMaxFilesCountOnlyFilesThatArrived) {
  // "sub" matches "*" and fails its download; it must not use up one of the two places.
  StageCall call(dir_, source_settings({{"pattern", "*"}, {"max_files", 3}}));
  ASSERT_TRUE(call.run(run_ftp_source, "files"));
  EXPECT_EQ(call.rows("SELECT * FROM files").size(), 3u);

  StageCall csv(dir_, source_settings({{"pattern", "*.csv"}}));
  ASSERT_TRUE(csv.run(run_ftp_source, "files"));
  auto names = csv.rows("SELECT filename FROM files ORDER BY 1");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ((*names[1])["filename"], "c.csv");

  StageCall nothing(dir_, source_settings({{"pattern", "*.none"}}));
  auto empty = nothing.run(run_ftp_source, "files");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "files: query returned 0 records and no schema is declared to type an empty result");
}

TEST_F(FtpAgainstVsftpd, RefusalsAndDialogueFailures) {
  struct Case {
    const char* name;
    Json extra;
    ErrorKind kind;
    std::string text;
  };
  const std::string address = "127.0.0.1:" + std::to_string(server_.port());
  const std::vector<Case> cases{
      {"port 22 is SSH", {{"port", 22}}, ErrorKind::Config, "src.ftp speaks FTP / FTPS, not SFTP"},
      {"sftp scheme", {{"host", "  SFTP://files.example "}}, ErrorKind::Config, "src.ftp speaks FTP / FTPS, not SFTP"},
      {"ftps after connecting", {{"secure", true}}, ErrorKind::Config, "src.ftp: secure=true (FTPS) requires the "},
      {"unknown user", {{"user", "nobody-here"}}, ErrorKind::Query, "ftp login: unexpected reply 530"},
      {"missing folder", {{"directory", "none"}}, ErrorKind::Query, "ftp cwd none: unexpected reply 550"},
  };
  for (const Case& c : cases) {
    StageCall call(dir_, source_settings(c.extra));
    auto failed = call.run(run_ftp_source, "files");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.name;
    EXPECT_TRUE(failed.error().message().starts_with(c.text)) << c.name << ": " << failed.error().message();
  }
}

TEST_F(FtpAgainstVsftpd, SchemeInTheHostIsStrippedAndTheSummaryKeepsTheHostAsWritten) {
  StageCall call(dir_, source_settings({{"host", " FTP://127.0.0.1// "}, {"pattern", "b.csv"}}));
  auto summary = call.run(run_ftp_source, "files");
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "ftp: materialized 1 file(s) from  FTP://127.0.0.1// :" + std::to_string(server_.port()) + " into files");
}

// A transfer cut short by the client leaves the server replies to send about it; read as the
// answers to the next commands, they once failed every SIZE, MDTM and RETR after it.
TEST_F(FtpAgainstVsftpd, ADownloadCutAtItsLimitLeavesTheConnectionInStep) {
  fs::create_directories(root_ / "big");
  write_file(root_ / "big" / "large.bin", std::string(4 << 20, 'x'));
  write_file(root_ / "big" / "small.csv", "id\n1\n");
  auto ftp = ftp_connect_with_greeting("127.0.0.1:" + std::to_string(server_.port()), nullptr);
  ASSERT_TRUE(ftp) << ftp.error();
  ASSERT_TRUE(ftp->login("anonymous", "anonymous@"));
  ASSERT_TRUE(ftp->binary_mode());
  ASSERT_TRUE(ftp->change_directory("big"));

  auto cut = ftp->retrieve("large.bin", 1000);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().failure, FtpTransferFailure::TooLarge);
  EXPECT_EQ(cut.error().text, "the file is larger than 1000 bytes");
  auto size = ftp->size("small.csv");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 5u);
  auto modified = ftp->modified("small.csv");
  EXPECT_TRUE(modified) << modified.error();
  auto small = ftp->retrieve("small.csv", 1000);
  ASSERT_TRUE(small) << small.error().text;
  EXPECT_EQ(*small, "id\n1\n");

  // A refusal carries the server's own reply, and costs the connection nothing either.
  auto missing = ftp->retrieve("none.csv", 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().failure, FtpTransferFailure::Refused);
  EXPECT_TRUE(missing.error().text.starts_with("550 ")) << missing.error().text;
  auto folder = ftp->working_directory();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->ends_with("/big")) << *folder;
  EXPECT_EQ(ftp->is_directory("small.csv", *folder), false);
  ftp->quit();
}

// A listed file the server will not send (here one that is not world-readable, which vsftpd
// keeps from anonymous users) was once skipped without a word.
TEST_F(FtpAgainstVsftpd, AListedFileTheServerRefusesFailsTheSourceNamingItAndTheReply) {
  fs::create_directories(root_ / "locked");
  write_file(root_ / "locked" / "a.csv", "id\n1\n");
  write_file(root_ / "locked" / "secret.csv", "id\n2\n");
  fs::permissions(root_ / "locked" / "secret.csv", fs::perms::owner_read | fs::perms::owner_write);
  write_file(root_ / "locked" / "z.csv", "id\n3\n");
  StageCall call(dir_, source_settings({{"directory", "locked"}, {"pattern", "*"}}));
  auto failed = call.run(run_ftp_source, "files");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_EQ(failed.error().message(),
            "ftp: secret.csv was listed but could not be downloaded: the server answered 550 Failed to open file.");
  EXPECT_TRUE(call.rows("SELECT * FROM files").empty());
}

TEST_F(FtpAgainstVsftpd, SinkUploadsTheExportUnderItsFinalNameOnly) {
  struct Case {
    const char* format;
    std::string check;
  };
  for (const Case& c : {Case{"csv", "id,name\n1,a\n2,b\n"}, Case{"jsonl", "{\"id\":1,\"name\":\"a\"}\n{\"id\":2,\"name\":\"b\"}\n"}}) {
    StageCall call(dir_ / c.format, Json{{"relation", "up"}, {"host", "127.0.0.1"}, {"user", "anonymous"}, {"password", "anonymous@"},
                              {"remote_path", std::string("out.") + c.format}, {"format", c.format},
                              {"port", server_.port()}, {"secure", false}});
    ASSERT_TRUE(run_duckdb_cli(call.ctx, call.database, "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) t(id, name);", false));
    auto summary = call.run(run_ftp_sink, "up");
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(*summary, fmt::format("ftp: uploaded {} bytes to 127.0.0.1:{}/out.{}", c.check.size(), server_.port(), c.format));
    EXPECT_EQ(read_file(root_ / (std::string("out.") + c.format)), c.check);
    // Neither the local export nor a temporary remote name is left behind.
    for (const auto& e : fs::directory_iterator(call.folder))
      EXPECT_EQ(e.path().filename().string().find("sorbel-ftp-"), std::string::npos) << e.path();
    for (const auto& e : fs::directory_iterator(root_))
      EXPECT_EQ(e.path().filename().string().find(".sorbel-"), std::string::npos) << e.path();
  }
}

TEST_F(FtpAgainstVsftpd, SinkRefusalsAndAFailedStore) {
  Json base{{"relation", "up"}, {"host", "127.0.0.1"}, {"user", "anonymous"}, {"password", "anonymous@"},
            {"remote_path", "missing/out.csv"}, {"format", "csv"}, {"port", server_.port()}, {"secure", false}};
  StageCall call(dir_, base);
  ASSERT_TRUE(run_duckdb_cli(call.ctx, call.database, "CREATE TABLE up AS SELECT 1 AS id;", false));
  auto failed = call.run(run_ftp_sink, "up");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("ftp put missing/out.csv: unexpected reply 553")) << failed.error().message();

  call.settings->at("port") = 22;
  auto ssh = call.run(run_ftp_sink, "up");
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(ssh.error().message().starts_with("snk.ftp (FTP / FTPS) cannot upload to an SFTP")) << ssh.error().message();

  call.settings->at("port") = server_.port();
  call.settings->at("secure") = true;
  auto ftps = call.run(run_ftp_sink, "up");
  ASSERT_FALSE(ftps);
  EXPECT_TRUE(ftps.error().message().starts_with("snk.ftp: secure=true (FTPS) requires the ")) << ftps.error().message();
  for (const auto& e : fs::directory_iterator(call.folder))
    EXPECT_EQ(e.path().filename().string().find("sorbel-ftp-"), std::string::npos) << e.path();
}

TEST(FtpClient, NoGreetingWithinTheLimitAndCommandsCannotCarryLineBreaks) {
  EnvGuard env;
  env.set("SORBEL_TEST_REMOTE_TIMEOUT_MS", "600");
  testing_support::SilentPeer silent;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  auto connected = ftp_connect_with_greeting(address, nullptr);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), "the server accepted the connection but sent no greeting within 600ms");
  EXPECT_TRUE(ftp_connect_with_greeting("no-such-host.invalid:21", nullptr).error().starts_with("resolve no-such-host.invalid:21: "));

  FtpConnection unused(-1, nullptr);
  EXPECT_EQ(unused.command("RETR a\r\nDELE b").error(), "a line break or NUL in a command is refused");
}

TEST(FtpClient, AServerThatFallsSilentAfterItsGreetingFailsTheNextReply) {
  EnvGuard env;
  env.set("SORBEL_TEST_REMOTE_TIMEOUT_MS", "600");
  // Greets, then never answers again (no real server can be made to do this on demand).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = testing_peers::loopback_address(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 1);
  socklen_t length = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    (void)!::write(fd, "220 hello\r\n", 11);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ::close(fd);
  });
  auto connected = ftp_connect_with_greeting("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), nullptr);
  ASSERT_TRUE(connected) << connected.error();
  const auto started = std::chrono::steady_clock::now();
  auto login = connected->login("anonymous", "anonymous@");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error(), "timeout: no answer from the server within 600ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  peer.join();
  ::close(listener);
}

TEST(FtpClient, SftpTargetsAreToldApart) {
  EXPECT_TRUE(looks_like_sftp_server("files", 22));
  EXPECT_TRUE(looks_like_sftp_server("  SFTP://files", 21));
  EXPECT_TRUE(looks_like_sftp_server("ssh://files", 2121));
  EXPECT_FALSE(looks_like_sftp_server("files", 21));
  EXPECT_FALSE(looks_like_sftp_server("ftp://files", 21));
}

TEST(FtpExport, ConcurrentExportsGetTheirOwnPrivateFiles) {
  const fs::path dir = testing_support::make_temp_dir("ftpexport");
  StageCall call(dir, Json::object());
  ASSERT_TRUE(run_duckdb_cli(call.ctx, call.database, "CREATE TABLE t AS SELECT 1 AS id;", false));
  auto a = export_relation_file(call.ctx, call.database, "t", "Parquet");
  auto b = export_relation_file(call.ctx, call.database, "t", "parquet");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The format word is exact: "Parquet" writes CSV.
  EXPECT_EQ(a->extension(), ".csv");
  EXPECT_EQ(b->extension(), ".parquet");
  EXPECT_EQ(a->parent_path(), call.folder);
  EXPECT_EQ(fs::status(*a).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

// A JSON export keeps a JSON column's numbers and every digit of a wide number, in both forms;
// DuckDB's own JSON writer gave 12345678901234568.0 for the JSON column's number.
TEST(FtpExport, JsonFilesKeepEveryDigit) {
  const fs::path dir = testing_support::make_temp_dir("ftpexportjson");
  StageCall call(dir, Json::object());
  ASSERT_TRUE(run_duckdb_cli(call.ctx, call.database,
                             "CREATE TABLE t AS SELECT '{\"n\": 12345678901234567.89}'::JSON AS j, "
                             "12345678901234567.89::DECIMAL(38,2) AS d, 18446744073709551615::UBIGINT AS u;",
                             false));
  const std::string row = R"({"j":{"n": 12345678901234567.89},"d":12345678901234567.89,"u":18446744073709551615})";
  auto lines = export_relation_file(call.ctx, call.database, "t", "jsonl");
  auto array = export_relation_file(call.ctx, call.database, "t", "json");
  ASSERT_TRUE(lines && array);
  EXPECT_EQ(read_file(*lines), row + "\n");
  EXPECT_EQ(read_file(*array), "[\n\t" + row + "\n]\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorbel

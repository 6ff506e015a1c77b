// snk.ftp and src.ftp through the real sorbel-runner: a relation uploaded to a real server and
// read back by the source, over FTP (vsftpd) and over SFTP (sshd, key from a file, the server's
// key recorded in the workspace on first use), the SSH-port refusal of the FTP protocol, and the
// listed files a run must fail on rather than leave out.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "engine/base/base64_text.h"
#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/ftp_peers.h"
#include "tests/support/remote_peers.h"

namespace sorbel::e2e {
namespace {

// A pipeline of two nodes, the first feeding the second.
std::string two_nodes(const std::string& first_component, const Json& first_props,
                      const std::string& second_component, const Json& second_props) {
  Json doc{{"nodes",
            Json::array({Json{{"id", "first"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
                              {"data", {{"label", "First"}, {"componentId", first_component}, {"properties", first_props}}}},
                         Json{{"id", "second"}, {"type", "sink"}, {"position", {{"x", 1}, {"y", 0}}},
                              {"data", {{"label", "Second"}, {"componentId", second_component}, {"properties", second_props}}}}})},
           {"edges", Json::array({Json{{"id", "e1"}, {"source", "first"}, {"target", "second"}}})}};
  return doc.dump();
}

// The base64 column of the CSV the source's rows were written to, decoded.
std::string content_of_first_row(const std::string& csv) {
  const auto lines = lines_of(csv);
  if (lines.size() < 2) return "<no rows>";
  const std::string& row = lines[1];
  const std::size_t comma = row.rfind(',');
  auto decoded = decode_base64(row.substr(comma + 1));
  return decoded ? *decoded : "<not base64>";
}

TEST(FtpRunnerRun, UploadsARelationOverFtpAndReadsItBack) {
  TempDir dir;
  testing_support::PrivateVsftpd server;
  if (std::string why = server.start(dir.path() / "vsftpd"); !why.empty()) GTEST_SKIP() << why;
  write_text(dir.path() / "in.csv", "id,name\n1,alpha\n2,beta\n");
  write_text(dir.path() / "up.json",
             two_nodes("src.csv", {{"path", "in.csv"}}, "snk.ftp",
                       {{"host", "127.0.0.1"}, {"port", server.port()}, {"remotePath", "up.csv"}}));
  auto up = run_runner({"--pipeline", "up.json"}, dir.path());
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("ftp: uploaded 23 bytes to 127.0.0.1:" + std::to_string(server.port()) + "/up.csv"), std::string::npos)
      << up.out;
  EXPECT_EQ(read_text(server.root() / "up.csv"), "id,name\n1,alpha\n2,beta\n");

  write_text(dir.path() / "down.json",
             two_nodes("src.ftp", {{"host", "127.0.0.1"}, {"port", server.port()}, {"pattern", "up.csv"}}, "snk.csv",
                       {{"path", "out.csv"}}));
  auto down = run_runner({"--pipeline", "down.json"}, dir.path());
  ASSERT_EQ(down.code, 0) << down.out << down.err;
  const std::string out = read_text(dir.path() / "out.csv");
  EXPECT_TRUE(out.starts_with("filename,size,modified,content_b64\nup.csv,23,")) << out;
  EXPECT_EQ(content_of_first_row(out), "id,name\n1,alpha\n2,beta\n");
}

// A folder of files the source must land whole or not at all: a file past the download limit
// once made the client lose step with the server, so every later file failed and was skipped
// ("materialized 1 file(s)", exit 0); a file the server refused was skipped the same way.
struct FtpLostFileCase {
  std::string name;
  std::function<void(const fs::path& folder)> make;
  std::string error;  // the run's error line, after "error    : First (first): query: "
};

class FtpRunnerLostFiles : public testing::TestWithParam<FtpLostFileCase> {};

TEST_P(FtpRunnerLostFiles, FailTheRunNamingTheFile) {
  TempDir dir;
  testing_support::PrivateVsftpd server;
  if (std::string why = server.start(dir.path() / "vsftpd"); !why.empty()) GTEST_SKIP() << why;
  const fs::path folder = server.root() / "drop";
  fs::create_directories(folder);
  write_text(folder / "a.csv", "id\n1\n");
  GetParam().make(folder);
  write_text(folder / "z.csv", "id\n3\n");
  write_text(dir.path() / "down.json",
             two_nodes("src.ftp",
                       {{"host", "127.0.0.1"}, {"port", server.port()}, {"directory", "drop"}, {"pattern", "*"}},
                       "snk.csv", {{"path", "out.csv"}}));
  auto down = run_runner({"--pipeline", "down.json"}, dir.path());
  EXPECT_EQ(down.code, 1) << down.out << down.err;
  EXPECT_NE(down.out.find("error    : First (first): query: " + GetParam().error + "\n"), std::string::npos)
      << down.out << down.err;
  EXPECT_EQ(down.out.find("materialized"), std::string::npos) << down.out;
  EXPECT_FALSE(fs::exists(dir.path() / "out.csv"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FtpRunnerLostFiles,
    testing::Values(
        FtpLostFileCase{"a_file_past_the_download_limit",
                        [](const fs::path& folder) {
                          // Sparse: 300 MiB on the listing, nothing on the disk.
                          std::ofstream(folder / "m.bin").close();
                          fs::resize_file(folder / "m.bin", 300ull << 20);
                        },
                        "ftp: m.bin is 314572800 bytes, over the download limit of 268435456 bytes (256 MiB) for one "
                        "file; a file that big is not held in memory as a row. Narrow the pattern to leave it out, or "
                        "fetch it another way."},
        FtpLostFileCase{"a_file_the_server_will_not_send",
                        [](const fs::path& folder) {
                          write_text(folder / "m.csv", "id\n2\n");
                          fs::permissions(folder / "m.csv", fs::perms::owner_read | fs::perms::owner_write);
                        },
                        "ftp: m.csv was listed but could not be downloaded: the server answered 550 Failed to open "
                        "file."}),
    [](const auto& info) { return info.param.name; });

TEST(FtpRunnerRun, UploadsOverSftpAndRecordsTheServerInTheWorkspace) {
  TempDir dir;
  testing_support::PrivateSshd sshd;
  if (std::string why = sshd.start(dir.path() / "sshd"); !why.empty()) GTEST_SKIP() << why;
  write_text(dir.path() / "in.csv", "id\n1\n2\n3\n");
  fs::create_directories(dir.path() / "remote");
  const std::string user = testing_support::current_user_name();
  const std::string remote = (dir.path() / "remote" / "up.parquet").string();
  const Json sftp{{"protocol", "SFTP"},
                  {"host", "127.0.0.1"},
                  {"port", sshd.port()},
                  {"user", user},
                  {"privateKeyPath", (dir.path() / "sshd" / "client_key").string()}};
  Json sink = sftp;
  sink["remotePath"] = remote;
  sink["format"] = "PARQUET";
  write_text(dir.path() / "up.json", two_nodes("src.csv", {{"path", "in.csv"}}, "snk.ftp", sink));
  const std::map<std::string, std::optional<std::string>> env{{"SORBEL_WORKSPACE", dir.path().string()},
                                                             {"SORBEL_SFTP_HOST_KEY_POLICY", std::nullopt}};
  auto up = run_runner({"--pipeline", "up.json"}, dir.path(), env);
  ASSERT_EQ(up.code, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("sftp: uploaded "), std::string::npos) << up.out;
  EXPECT_EQ(read_text(dir.path() / "remote" / "up.parquet").substr(0, 4), "PAR1");
  EXPECT_EQ(read_text(dir.path() / ".sorbel" / "known_hosts"),
            "127.0.0.1:" + std::to_string(sshd.port()) + " " + sshd.host_fingerprint() + "\n");

  Json source = sftp;
  source["directory"] = (dir.path() / "remote").string();
  write_text(dir.path() / "down.json", two_nodes("src.ftp", source, "snk.csv", {{"path", "out.csv"}}));
  auto down = run_runner({"--pipeline", "down.json"}, dir.path(), env);
  ASSERT_EQ(down.code, 0) << down.out << down.err;
  EXPECT_NE(down.out.find("sftp: materialized 1 file(s) from 127.0.0.1:" + std::to_string(sshd.port()) + " into first"),
            std::string::npos)
      << down.out;
  EXPECT_EQ(content_of_first_row(read_text(dir.path() / "out.csv")).substr(0, 4), "PAR1");
}

TEST(FtpRunnerRun, TheFtpProtocolRefusesAnSshPortBeforeExporting) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  write_text(dir.path() / "up.json",
             two_nodes("src.csv", {{"path", "in.csv"}}, "snk.ftp", {{"host", "files.invalid"}, {"port", 22}, {"remotePath", "x.csv"}}));
  auto up = run_runner({"--pipeline", "up.json"}, dir.path());
  EXPECT_NE(up.code, 0);
  EXPECT_NE((up.out + up.err).find("snk.ftp (FTP / FTPS) cannot upload to an SFTP (SSH File Transfer) server"),
            std::string::npos)
      << up.out << up.err;
}

TEST(FtpRunnerRun, AStopEndsARunWaitingOnASilentServer) {
  TempDir dir;
  testing_support::SilentPeer silent;
  struct Case {
    const char* name;
    Json props;
  };
  const std::vector<Case> cases{
      {"ftp greeting", {{"host", "127.0.0.1"}, {"port", silent.port()}}},
      {"ssh handshake",
       {{"host", "127.0.0.1"}, {"port", silent.port()}, {"protocol", "sftp"}, {"user", "u"}, {"password", "p"}}},
  };
  for (const Case& c : cases) {
    write_text(dir.path() / "wait.json", two_nodes("src.ftp", c.props, "snk.csv", {{"path", "out.csv"}}));
    BackgroundProgram runner(runner_bin(), {"--pipeline", "wait.json"}, dir.path(), {}, dir.path() / "runner.out",
                             dir.path() / "runner.err");
    ASSERT_TRUE(runner.started());
    // Long enough to reach the connection on a loaded machine, far short of its 30 s limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(runner.signal(SIGTERM));
    auto r = runner.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(r) << c.name << ": the runner did not stop";
    EXPECT_NE(r->out.find("\nstatus   : cancelled\n"), std::string::npos) << c.name << ": " << r->out << r->err;
  }
}

}  // namespace
}  // namespace sorbel::e2e

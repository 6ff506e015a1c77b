// xf.artifact.copy through the real runner with an SFTP source: a private sshd serves the file,
// the node carries the key and the pinned host key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/remote_peers.h"

namespace sorbel::e2e {
namespace {

TEST(ArtifactCopySftpRun, CopiesFromAnSftpServerIntoALocalFolder) {
  TempDir dir;
  testing_support::PrivateSshd sshd;
  const std::string why = sshd.start(dir.path() / "sshd");
  if (!why.empty()) GTEST_SKIP() << why;
  fs::create_directories(dir.path() / "remote");
  write_text(dir.path() / "remote" / "feed.xml", "<feed/>");
  write_text(dir.path() / "in.csv", "uri\nsftp://127.0.0.1:" + std::to_string(sshd.port()) +
                                        (dir.path() / "remote" / "feed.xml").string() + "\n");
  Json copy_props{{"destination", (dir.path() / "landed").string()},
                  {"user", testing_support::current_user_name()},
                  {"privateKey", sshd.private_key()},
                  {"hostFingerprint", sshd.host_fingerprint()}};
  Json doc{{"nodes",
            {{{"id", "in"}, {"type", "source"}, {"position", {{"x", 0}, {"y", 0}}},
              {"data", {{"label", "In"}, {"componentId", "src.csv"}, {"properties", {{"path", "in.csv"}}}}}},
             {{"id", "copy"}, {"type", "transform"}, {"position", {{"x", 1}, {"y", 0}}},
              {"data", {{"label", "Copy"}, {"componentId", "xf.artifact.copy"}, {"properties", copy_props}}}}}},
           {"edges", {{{"id", "e1"}, {"source", "in"}, {"target", "copy"}}}}};
  write_text(dir.path() / "copy.json", doc.dump());
  const std::map<std::string, std::optional<std::string>> env{{"SORBEL_WORKSPACE", std::nullopt}};
  auto ran = run_runner({"--pipeline", "copy.json"}, dir.path(), env);
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(read_text(dir.path() / "landed" / "feed.xml"), "<feed/>");
  EXPECT_EQ((ran.out + ran.err).find("PRIVATE KEY"), std::string::npos);

  // The file is gone from the server: the stage fails naming the SFTP read, not the key.
  fs::remove(dir.path() / "remote" / "feed.xml");
  fs::remove(dir.path() / "landed" / "feed.xml");
  auto failed = run_runner({"--pipeline", "copy.json"}, dir.path(), env);
  EXPECT_NE(failed.code, 0);
  EXPECT_NE((failed.out + failed.err).find("changed/sftp: open " + (dir.path() / "remote" / "feed.xml").string()),
            std::string::npos)
      << failed.out << failed.err;
}

}  // namespace
}  // namespace sorbel::e2e

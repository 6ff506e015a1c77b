// Small request helpers: the path text pages show, the log's non-blank lines, and the files
// the console's file API never touches.
#include <gtest/gtest.h>

#include <fstream>

#include "console/editor/slash_path_text.h"
#include "console/server/file_refusal.h"
#include "console/views/nonblank_lines.h"
#include "engine/base/workspace_containment.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

TEST(RequestSlashPathText, NormalisesSeparatorsAndPrefixes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\work\ws\)", "C:/work/ws"},
      {"//?///?/C:/x", "C:/x"},
      {"/work/ws/", "/work/ws"},
      {"/work/ws///", "/work/ws"},
      {"/", "/"},
      {"//", "/"},
      {"rel/dir", "rel/dir"},
      {"", ""},
      {"/ws/caf\xC3\xA9", "/ws/caf\xC3\xA9"},
      {"/ws/a\xFF", "/ws/a\xEF\xBF\xBD"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(slash_path_text(fs::path(in)), want) << in;
}

TEST(RequestNonblankLines, SkipsBlankLinesAndCarriageReturns) {
  LineWalk walk{"first\n\n   \nfourth\r\nlast"};
  EXPECT_EQ(next_nonblank_line(walk), "first");
  EXPECT_EQ(next_nonblank_line(walk), "fourth");
  EXPECT_EQ(next_nonblank_line(walk), "last");
  EXPECT_EQ(next_nonblank_line(walk), std::nullopt);
  EXPECT_EQ(next_nonblank_line(walk), std::nullopt);

  // Returned untrimmed; a line of a lone carriage return or tabs is blank; a final line feed
  // adds no line.
  LineWalk spaced{"  x  \n\r\n\t\t\n y\n"};
  EXPECT_EQ(next_nonblank_line(spaced), "  x  ");
  EXPECT_EQ(next_nonblank_line(spaced), " y");
  EXPECT_EQ(next_nonblank_line(spaced), std::nullopt);
  LineWalk empty{""};
  EXPECT_EQ(next_nonblank_line(empty), std::nullopt);
}

struct RequestRefusalCase {
  std::string_view path;
  std::optional<ProtectedFileKind> kind;
};

TEST(RequestFileRefusal, ProtectsKeysSecretsAndAccessSettings) {
  using K = ProtectedFileKind;
  const std::vector<RequestRefusalCase> cases = {
      {".sorbel/keys/secret.key", K::KeyMaterial},
      {".sorbel/keys", K::KeyMaterial},
      {"pipelines/../.Sorbel/Keys", K::KeyMaterial},
      {".sorbel/secrets/x.enc", K::KeyMaterial},
      {"./.sorbel//keys/", K::KeyMaterial},
      {R"(.sorbel\keys\secret.key)", K::KeyMaterial},
      {"secrets.env", K::SecretValues},
      {"team/Secrets.ENV", K::SecretValues},
      {"secrets.enc", K::SecretValues},
      {".sorbel/console.db", K::AccessSettings},
      {".sorbel/console.db-wal", K::AccessSettings},
      {".sorbel/console.db-shm", K::AccessSettings},
      {".sorbel/console.db-journal", K::AccessSettings},
      {".sorbel/console-users.json", K::AccessSettings},
      {".sorbel/console-users.json.migrated", K::AccessSettings},
      {".sorbel/oidc.json", K::AccessSettings},
      {".sorbel/policy.yaml", K::AccessSettings},
      {".sorbel/keysafe.txt", std::nullopt},
      {".sorbel/settings.json", std::nullopt},
      {".sorbel", std::nullopt},
      {"pipelines/keys/p.json", std::nullopt},
      {"pipelines/console.db", std::nullopt},
      {"secrets.env.example", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt}};
  for (const RequestRefusalCase& c : cases) EXPECT_EQ(console_file_refusal(c.path), c.kind) << c.path;
  EXPECT_EQ(protected_file_message(K::KeyMaterial),
            "that path holds key material and is not reachable through the file API");
}

TEST(RequestFileRefusal, AppliesToWhereALinkLeads) {
  testing_support::ScratchDir dir;
  fs::create_directories(dir / "ws" / ".sorbel" / "keys");
  std::ofstream(dir.path() / "ws" / ".sorbel" / "keys" / "secret.key") << "k";
  std::ofstream(dir.path() / "ws" / "plain.json") << "{}";
  fs::create_symlink(".sorbel/keys/secret.key", dir / "ws" / "innocent.txt");
  const fs::path ws = fs::canonical(dir / "ws");
  auto linked = resolve_inside_workspace(ws, "innocent.txt");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(console_file_refusal(ws, *linked), ProtectedFileKind::KeyMaterial);
  auto plain = resolve_inside_workspace(ws, "plain.json");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(console_file_refusal(ws, *plain), std::nullopt);
  EXPECT_EQ(console_file_refusal(ws, ws), std::nullopt);
}

}  // namespace
}  // namespace sorbel

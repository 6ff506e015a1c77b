// Where a stateful stage keeps its state file, and the file-name rule shared by every path
// built from a pipeline name or a node id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/base/sql/text.h"
#include "engine/state/state_piece.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Blanks and dots are trimmed from both ends before unsafe characters become "_": "\ta b\t" gives
// "a b", where replacing first would leave "_a b_". For the same reason "../x" loses its dots but
// keeps the replaced slash, as "_x".
TEST(ConnectorStateFile, SafePathSegments) {
  struct Case {
    const char* name;
    const char* segment;
  };
  // Each unsafe character gives its own "_", so "C:\" turns into "C__". A name of only blanks and
  // dots comes out empty, and the caller has to supply a fallback.
  const Case cases[] = {
      {"Sales / EU", "Sales _ EU"},
      {"..daily..", "daily"},
      {" . ", ""},
      {"a\tb", "a_b"},
      {"\ta b\t", "a b"},
      {"Z\xC3\xBCrich:1", "Z\xC3\xBCrich_1"},                 // Zürich:1
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE6\x9D\xB1\xE4\xBA\xAC"},  // 東京 stays
      {"cost\xE2\x82\xAC", "cost_"},                           // the euro sign is one "_"
      {"\xC2\xA0" "x" "\xC2\xA0", "x"},                        // no-break spaces trimmed
      {"bad\xFF" "byte", "bad_byte"},
      {"../x", "_x"},
      {"C:\\dir", "C__dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_path_segment(c.name), c.segment) << c.name;
}

TEST(ConnectorStateFile, PathAndRead) {
  const char* old = std::getenv("SORBEL_WORKSPACE");
  // Copied because a later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SORBEL_WORKSPACE", "/ws", 1);
  EXPECT_EQ(*connector_state_path(std::string("../x"), "n"), fs::path("/ws/state/_x/n.json"));
  EXPECT_EQ(*connector_state_path(std::string(" Daily Sales "), "n"), fs::path("/ws/state/Daily Sales/n.json"));
  // "..." trims to nothing, so the node's file name falls back to "pipeline".
  EXPECT_EQ(*connector_state_path(std::string("p"), "..."), fs::path("/ws/state/p/pipeline.json"));
  ::setenv("SORBEL_WORKSPACE", "ws\xFF", 1);
  // A workspace that is not valid UTF-8 gives no path at all.
  EXPECT_FALSE(connector_state_path(std::string("p"), "n").has_value());
  ::setenv("SORBEL_WORKSPACE", "rel", 1);
  EXPECT_EQ(*connector_state_path(std::nullopt, "n"), fs::path("rel/state/pipeline/n.json"));
  if (saved) ::setenv("SORBEL_WORKSPACE", saved->c_str(), 1); else ::unsetenv("SORBEL_WORKSPACE");

  fs::path dir = fs::temp_directory_path() / ("sorbel-state-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // reads below.
  std::ofstream(dir / "bad.json", std::ios::binary) << "{\"a\": \"\xFF\"}";
  std::ofstream(dir / "good.json", std::ios::binary) << "{\"lsn\": \"0/1\"}";
  // Damaged text, a missing file and no path all read as nullopt; the result alone cannot tell
  // them apart.
  EXPECT_FALSE(read_state_text(dir / "bad.json").has_value());
  EXPECT_FALSE(read_state_text(dir / "missing.json").has_value());
  EXPECT_FALSE(read_state_text(std::nullopt).has_value());
  EXPECT_EQ(read_state_text(dir / "good.json"), std::optional<std::string>("{\"lsn\": \"0/1\"}"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sorbel

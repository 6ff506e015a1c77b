// Small request helpers: the path text pages show and the log's non-blank lines.
#include <gtest/gtest.h>

#include "console/editor/slash_path_text.h"
#include "console/views/nonblank_lines.h"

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

}  // namespace
}  // namespace sorbel

#include "engine/readers/csv_shape.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sorbel {
namespace {

namespace fs = std::filesystem;

fs::path csv_shape_file(const std::string& name, const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / ("sorbel-csv-shape-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// The delimiter is given to DuckDB only where the header line leaves no doubt; everywhere else
// DuckDB's own guess stands, so a file that reads today reads the same.
TEST(CsvShape, TheHeaderNamesTheDelimiterOnlyWhenOneCandidateSplitsIt) {
  struct Case {
    const char* name;
    std::string header;
    std::string props;  // JSON members besides "path"
    std::optional<std::string> delim;
  };
  const Case cases[] = {
      {"comma", "id,name,amt", "", ","},
      {"semicolon", "id;name;amt", "", ";"},
      {"tab", "id\tname", "", "\t"},
      {"a quoted comma stays in its field", "\"a,b\";c", "", ";"},
      {"two candidates split it", "Betrag (EUR, brutto);Datum", "", std::nullopt},
      {"one column", "name", "", std::nullopt},
      {"the node names the delimiter", "id,name", R"(, "delimiter": ",")", std::nullopt},
      {"readOptions name it", "id,name", R"(, "readOptions": {"sep": "|"})", std::nullopt},
      {"no header line", "id,name", R"(, "hasHeader": false)", std::nullopt},
      {"after skipped lines", "junk line\nid;name", R"(, "skipLines": 1)", ";"},
      {"a byte-order mark and CRLF", "\xEF\xBB\xBFid|name\r", "", "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = csv_shape_file("delim.csv", c.header + "\n1,2\n");
    auto props = nlohmann::json::parse(R"({"path": ")" + file.string() + "\"" + c.props + "}");
    EXPECT_EQ(csv_header_delimiter(props), c.delim);
    fs::remove(file);
  }
}

TEST(CsvShape, TheFirstRaggedLineIsFoundPastPiecesAndQuotedLineBreaks) {
  // Past the 64 KiB pieces the file is read in, after a quoted field holding line breaks and a
  // quoted quote, with a three-byte delimiter: the line is counted in the file.
  std::string bytes = "a||b||c\n";
  for (int i = 0; i < 5000; ++i) bytes += "1||\"x\ny\"\"z||q\"||3\n";
  bytes += "7||8\n9||9||9\n";
  fs::path file = csv_shape_file("ragged.csv", bytes);
  auto ragged = first_ragged_csv_line(file.string(), "||", "\"", 0);
  ASSERT_TRUE(ragged);
  EXPECT_EQ(ragged->line, 2u + 5000u * 2u);
  EXPECT_EQ(ragged->fields, 2u);
  EXPECT_EQ(ragged->expected, 3u);
  EXPECT_EQ(ragged->text, "7||8");

  fs::path sound = csv_shape_file("sound.csv", "a,b\n1,\"x,y\"\n\n2,3");
  EXPECT_FALSE(first_ragged_csv_line(sound.string(), ",", "\"", 0));
  fs::remove(file);
  fs::remove(sound);
}

}  // namespace
}  // namespace sorbel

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

// The delimiter is given to DuckDB only where the file's first lines leave no doubt: one
// candidate splits the first line, or the rows after it agree with one of several. Two alike are
// refused; everywhere else DuckDB's own guess stands, so a file that reads today reads the same.
TEST(CsvShape, TheFirstLinesNameTheDelimiterOnlyWhenTheyLeaveNoDoubt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string props;  // JSON members besides "path"
    std::optional<std::string> delim;
    std::string refusal;  // a text the refusal holds, or empty for none
  };
  const Case cases[] = {
      {"comma", "id,name,amt\n1,2\n", "", ","},
      {"semicolon", "id;name;amt\n1,2\n", "", ";"},
      {"tab", "id\tname\n1,2\n", "", "\t"},
      {"a quoted comma stays in its field", "\"a,b\";c\n1,2\n", "", ";"},
      {"one column", "name\n1,2\n", "", std::nullopt},
      {"the node names the delimiter", "id,name\n1,2\n", R"(, "delimiter": ",")", std::nullopt},
      {"readOptions name it", "id,name\n1,2\n", R"(, "readOptions": {"sep": "|"})", std::nullopt},
      // Without a header line the first row tells the delimiter all the same.
      {"no header line", "1;a;2.5\n2;b\n", R"(, "hasHeader": false)", ";"},
      {"after skipped lines", "junk line\nid;name\n1,2\n", R"(, "skipLines": 1)", ";"},
      {"a byte-order mark and CRLF", "\xEF\xBB\xBFid|name\r\n1,2\n", "", "|"},
      // Two candidates split the header: the rows decide, even with a ragged one among them.
      {"the rows agree with one", "Betrag (EUR, brutto);Datum\n12,50;2024-01-01\n3;2024-01-02\n7;x;y\n", "", ";"},
      {"as many rows agree with both, one gives more fields", "a,b;c,d\n1,2;3,4\n", "", ","},
      {"two alike", "Betrag (EUR, brutto);Datum\n12,50;2024-01-01\n", "", std::nullopt,
       "has a first line that both ',' and ';' split into 2 fields, and its rows agree with both alike"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = csv_shape_file("delim.csv", c.bytes);
    auto props = nlohmann::json::parse(R"({"path": ")" + file.string() + "\"" + c.props + "}");
    EXPECT_EQ(csv_header_delimiter(props), c.delim);
    const auto refusal = csv_delimiter_refusal(props);
    EXPECT_EQ(refusal.has_value(), !c.refusal.empty()) << refusal.value_or("");
    if (refusal && !c.refusal.empty()) {
      EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
      EXPECT_NE(refusal->find(file.string()), std::string::npos) << *refusal;
    }
    fs::remove(file);
  }
}

// A glob's files each say their delimiter: the one they agree on is given, none when they differ.
TEST(CsvShape, AGlobsFilesAgreeOnTheDelimiter) {
  const fs::path dir = fs::temp_directory_path() / ("sorbel-csv-shape-glob-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a1.csv", std::ios::binary) << "id;name\n1;a\n";
  std::ofstream(dir / "a2.csv", std::ios::binary) << "id;name\n2;b;EXTRA\n";
  std::ofstream(dir / "b1.csv", std::ios::binary) << "id;name\n1;a\n";
  std::ofstream(dir / "b2.csv", std::ios::binary) << "id,name\n2,b\n";
  auto props = [&](const char* glob) { return nlohmann::json{{"path", (dir / glob).string()}}; };
  EXPECT_EQ(csv_header_delimiter(props("a*.csv")), ";");
  EXPECT_EQ(csv_header_delimiter(props("b*.csv")), std::nullopt);
  EXPECT_EQ(csv_header_delimiter(props("none*.csv")), std::nullopt);
  fs::remove_all(dir);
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

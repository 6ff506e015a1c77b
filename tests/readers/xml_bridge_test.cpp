// The XML bridge: the element records its callers walk (document order, subtrees, attributes as
// written), the two parse modes the workbook listing and the job import rely on, parse errors,
// and the Excel source when the module cannot be loaded.

#include "engine/readers/xml_bridge/xml_bridge.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/base/bridge_module.h"
#include "engine/readers/excel_reader.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

XmlDocument xml_bridge_parse(std::string_view text, XmlParseMode mode) {
  auto bridge = bridge_table<XmlBridge>("xml");
  EXPECT_TRUE(bridge) << bridge.error().display();
  return bridge ? (*bridge)->parse(text, mode) : XmlDocument{};
}

TEST(XmlBridge, ElementsComeInDocumentOrderWithTheirSubtrees) {
  const XmlDocument doc = xml_bridge_parse(
      "<?xml version=\"1.0\"?><!-- c --><p:a k=\"1\" j=\"2\" k=\"3\">one<b><c/>two</b><![CDATA[<x>]]><d/>  </p:a>",
      XmlParseMode::Standard);
  ASSERT_TRUE(doc.ok) << doc.error;
  ASSERT_EQ(doc.elements.size(), 4u);
  const XmlElement& a = doc.elements[0];
  EXPECT_EQ(a.name, "p:a");
  // Every attribute as written, repeats too: the callers take the first of a name.
  EXPECT_EQ(a.attributes, (std::vector<std::pair<std::string, std::string>>{{"k", "1"}, {"j", "2"}, {"k", "3"}}));
  EXPECT_EQ(a.text, "one<x>");
  EXPECT_EQ(doc.elements[1].name, "b");
  EXPECT_EQ(doc.elements[1].text, "two");
  EXPECT_EQ(doc.elements[2].name, "c");
  EXPECT_EQ(doc.elements[3].name, "d");
  const std::size_t none = static_cast<std::size_t>(-1);
  const std::vector<std::pair<std::size_t, std::size_t>> end_and_parent = {{4, none}, {3, 0}, {3, 1}, {4, 0}};
  for (std::size_t i = 0; i < doc.elements.size(); ++i)
    EXPECT_EQ(std::make_pair(doc.elements[i].end, doc.elements[i].parent), end_and_parent[i]) << i;
}

TEST(XmlBridge, EachModeReadsAsItsCallerAlwaysHas) {
  struct ModeCase {
    XmlParseMode mode;
    const char* text;
    const char* value;  // of the root's attribute v
    const char* body;   // the root's text
  };
  const ModeCase cases[] = {
      // The workbook listing: line ends and white space in attributes normalized, CDATA read.
      {XmlParseMode::Standard, "<r v=\"a\r\nb\tc &amp; &#65;\">x<![CDATA[y]]></r>", "a b c & A", "xy"},
      // The job import: attribute values exactly as written bar their references; CDATA dropped;
      // an unknown entity stays as written.
      {XmlParseMode::ReferencesOnly, "<r v=\"a\r\nb\tc &amp; &#65; &nope;\">x<![CDATA[y]]></r>",
       "a\r\nb\tc & A &nope;", "x"},
  };
  for (const ModeCase& c : cases) {
    const XmlDocument doc = xml_bridge_parse(c.text, c.mode);
    ASSERT_TRUE(doc.ok) << doc.error;
    ASSERT_EQ(doc.elements.size(), 1u);
    ASSERT_EQ(doc.elements[0].attributes.size(), 1u);
    EXPECT_EQ(doc.elements[0].attributes[0].second, c.value) << static_cast<int>(c.mode);
    EXPECT_EQ(doc.elements[0].text, c.body) << static_cast<int>(c.mode);
  }
  // A workbook member written as UTF-16 with its byte order mark is read by the listing.
  const std::string utf16("\xff\xfe<\0r\0 \0n\0=\0\"\0S\0\"\0/\0>\0", 22);
  const XmlDocument wide = xml_bridge_parse(utf16, XmlParseMode::Standard);
  ASSERT_TRUE(wide.ok) << wide.error;
  ASSERT_EQ(wide.elements.size(), 1u);
  EXPECT_EQ(wide.elements[0].attributes, (std::vector<std::pair<std::string, std::string>>{{"n", "S"}}));
}

TEST(XmlBridge, AMalformedTextGivesTheReasonAndOffsetAndNoElements) {
  for (XmlParseMode mode : {XmlParseMode::Standard, XmlParseMode::ReferencesOnly}) {
    const XmlDocument doc = xml_bridge_parse("<r><a></b></r>", mode);
    EXPECT_FALSE(doc.ok);
    EXPECT_EQ(doc.error, "Start-end tags mismatch");
    EXPECT_EQ(doc.offset, 8);
    EXPECT_TRUE(doc.elements.empty());
  }
}

// Points the loader at a folder without the module, builds the SQL of an src.excel node with
// and without "allSheets", prints what came back and exits (the process keeps no loaded bridge).
void build_excel_sql_without_the_xml_bridge() {
  testing_util::TempDir empty;
  set_bridge_folder(empty.path().string());
  auto named = excel_source_sql(Json{{"path", "book.xlsx"}, {"sheet", "Data"}}, {});
  auto all = excel_source_sql(Json{{"path", "book.xlsx"}, {"allSheets", true}}, {});
  std::fprintf(stderr, "[%s] [%s]\n", named ? named->c_str() : "failed",
               all ? "built" : all.error().message().c_str());
  std::exit(0);
}

TEST(XmlBridgeMissing, OnlyTheSheetListNeedsItAndItsFailureNamesTheModule) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_excel_sql_without_the_xml_bridge(), testing::ExitedWithCode(0),
              "\\[SELECT \\* FROM read_xlsx\\('book.xlsx', sheet = 'Data'\\)\\] "
              "\\[xml support could not be loaded: .*sorbel-xml.so");
}

}  // namespace
}  // namespace sorbel

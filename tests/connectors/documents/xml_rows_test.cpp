#include "engine/connectors/documents/xml/rows.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/json/text.h"

namespace sorbel {
namespace {

XmlPullReader::ReadFn from_text(std::string text) {
  return [text = std::move(text), at = std::size_t{0}](char* dest, std::size_t cap) mutable
         -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(cap, text.size() - at);
    std::memcpy(dest, text.data() + at, n);
    at += n;
    return n;
  };
}

// The rows of `xml` for `row_path`, one compact JSON text per row, or "!" and the error.
std::vector<std::string> rows_of(const std::string& xml, const std::string& row_path,
                                 XmlDuplicateAttribute duplicates = XmlDuplicateAttribute::LastWins) {
  std::vector<std::string> rows;
  auto done = parse_xml_rows(from_text(xml), "in.xml", xml_row_path_segments(row_path), nullptr, duplicates,
                             [&](std::string_view row) -> Result<void> {
                               rows.emplace_back(row);
                               return {};
                             });
  if (!done) rows.push_back("!" + done.error().display());
  return rows;
}

struct RowsCase {
  const char* name;
  const char* row_path;
  const char* xml;
  std::vector<std::string> rows;
};

class XmlRowShapes : public testing::TestWithParam<RowsCase> {};

TEST_P(XmlRowShapes, GivesTheRows) {
  EXPECT_EQ(rows_of(GetParam().xml, GetParam().row_path), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlRowShapes,
    testing::Values(
        RowsCase{"attributes_children_repeats_and_tail", "Item",
                 "<Root><Item id=\"7\"><Name>x</Name><Tag>a</Tag><Tag>b</Tag>  tail  </Item></Root>",
                 {R"({"@id":"7","Name":"x","Tag":["a","b"],"_text":"tail"})"}},
        RowsCase{"path_matches_at_any_depth_and_ignores_prefixes", "Root/Items/Item",
                 "<w><Root><b:Items><a:Item>1</a:Item></b:Items><Other><Item>no</Item></Other></Root></w>",
                 {R"("1")"}},
        RowsCase{"text_only_string_and_empty_null", "i", "<r><i>t</i><i/><i></i></r>", {R"("t")", "null", "null"}},
        RowsCase{"nested_row_leaves_the_outer_one", "i", "<r><i><i>in</i><x>1</x></i></r>",
                 {R"("in")", R"({"x":"1"})"}},
        RowsCase{"no_row_path_gives_the_root", "", "<a><b>1</b><b>2</b></a>", {R"({"b":["1","2"]})"}},
        RowsCase{"slashes_and_empty_segments_ignored", "//r//i/", "<r><i>1</i></r>", {R"("1")"}},
        RowsCase{"text_joined_across_comments_and_cdata", "i", "<r><i>a<!--c-->b<![CDATA[<c>]]> </i></r>",
                 {R"("ab<c>")"}},
        RowsCase{"whitespace_between_children_is_no_text", "i", "<r><i>\n  <a>1</a>\n  <b>2</b>\n</i></r>",
                 {R"({"a":"1","b":"2"})"}},
        RowsCase{"mixed_content_keeps_inner_blanks", "p", "<r><p>Hello <b>big</b> world</p></r>",
                 {R"({"b":"big","_text":"Hello  world"})"}},
        RowsCase{"references", "i", "<r><i a=\"x &amp; y\">&nope;&#x41;&amp;</i></r>",
                 {R"({"@a":"x &amp; y","_text":"&nope;A&"})"}},
        RowsCase{"child_named_text_replaced_in_place", "i", "<r><i><_text>old</_text><z/>new</i></r>",
                 {R"({"_text":"new","z":null})"}},
        RowsCase{"unmatched_path_emits_nothing", "zzz", "<r><i>1</i></r>", {}},
        RowsCase{"mismatched_end_tag_after_a_row", "i", "<r><i>1</i><i>2</x></r>",
                 {R"("1")", "!query: xml: parse in.xml: mismatched end tag </x>, expected </i> at byte 15"}},
        RowsCase{"text_that_is_not_utf8", "i", "<r><i>\xff</i></r>",
                 {"!query: xml: parse in.xml: text of <i> is not UTF-8"}},
        // A document cut off is well formed up to the cut: the open elements are what tell.
        RowsCase{"cut_inside_a_row", "i", "<r><i>1</i><i>2",
                 {R"("1")", "!query: xml: parse in.xml: the input ends inside <i> with 2 element(s) still open, "
                            "after 15 bytes and 1 row(s): the document is cut short"}},
        RowsCase{"cut_between_rows", "i", "<r><i>1</i>",
                 {R"("1")", "!query: xml: parse in.xml: the input ends inside <r> with 1 element(s) still open, "
                            "after 11 bytes and 1 row(s): the document is cut short"}},
        RowsCase{"nothing_at_all_is_no_document_and_no_rows", "i", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One document of the shapes where a row's text is easiest to get wrong, with the exact line of
// every row: members in document order (attributes first, a repeat joining the first entry of its
// name even after other children), prefixes kept in keys, references resolved in text and kept in
// attribute values, CDATA taken as it is, line ends normalised, Unicode blanks trimmed, and the
// JSON escapes of quotes, backslashes and control characters, with other bytes left as they are.
TEST(XmlRows, HardShapesGiveTheirExactRowTexts) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE feed [<!ENTITY e \"x\">]>\n"
      "<feed xmlns:p=\"urn:p\"><meta><n>skip</n></meta>\n"
      // attributes: a reference and quotes kept as written, a prefixed and a namespace declaration
      "<p:row id='1' q='say \"hi\"' a=\"x &amp; y\" p:k=\"v\" xmlns:z=\"urn:z\">"
      "<a>1</a><b/><a><c>2</c></a><p:d>D</p:d><a>3</a></p:row>\n"
      // text: every escape, a backslash, DEL, non-ASCII, CR LF, numeric references and unknown ones
      "<row><t>q\"b\\s\t&#13;&#1;&#x1F;\x7F caf\xC3\xA9 \xF0\x9F\x98\x80</t><u>l1\r\nl2\rl3</u>"
      "<v>&lt;&gt;&amp;&apos;&quot;&#233;&#xE9;&#0;&#xD800;&#x110000;&e;&#X41;</v></row>\n"
      // CDATA, comments and processing instructions inside text; Unicode blanks trimmed, inner ones kept
      "<row><w>\xE3\x80\x80 <![CDATA[a]]b<&>]]><!--c--><?pi x?>  z\xC2\xA0</w><e> \n </e><f></f></row>\n"
      // a child named _text replaced in place by the element's own text, even when repeated
      "<row k=\"1\"><_text>a</_text><g>1</g><_text>b</_text> own </row>\n"
      // mixed content, nesting, and a row element below a row, which the path does not name
      "<row><h><i><j>deep</j></i></h>x<row>inner</row>y</row>\n"
      "<row/><row>  </row><row>only text</row>\n"
      "</feed>\n";
  EXPECT_EQ(rows_of(xml, "feed/row"),
            (std::vector<std::string>{
                R"({"@id":"1","@q":"say \"hi\"","@a":"x &amp; y","@p:k":"v","@xmlns:z":"urn:z",)"
                R"("a":["1",{"c":"2"},"3"],"b":null,"p:d":"D"})",
                "{\"t\":\"q\\\"b\\\\s\\t\\r\\u0001\\u001f\x7F caf\xC3\xA9 \xF0\x9F\x98\x80\",\"u\":\"l1\\nl2\\nl3\","
                "\"v\":\"<>&'\\\"\xC3\xA9\xC3\xA9&#0;&#xD800;&#x110000;&e;&#X41;\"}",
                "{\"w\":\"a]]b<&>  z\",\"e\":null,\"f\":null}",
                R"({"@k":"1","_text":"own","g":"1"})",
                R"({"h":{"i":{"j":"deep"}},"row":"inner","_text":"xy"})",
                "null",
                "null",
                R"("only text")",
            }));
}

// Repeated children nest an array inside each element's object, so a row's text nests about
// twice as deep as its elements: the readers that parse it back take that depth.
TEST(XmlRows, TheDeepestRowsTextParsesBackAtTheRowDepth) {
  constexpr std::size_t kLevels = 6000;
  std::string xml = "<r>";
  for (std::size_t i = 0; i < kLevels; ++i) xml += "<n>";
  for (std::size_t i = 0; i < kLevels; ++i) xml += "</n><n/>";
  xml += "</r>";
  const std::vector<std::string> rows = rows_of(xml, "r");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_NE(rows[0].substr(0, 1), "!") << rows[0].substr(0, 200);
  auto parsed = parse_json_text(rows[0], kXmlRowJsonMaxDepth);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
}

TEST(XmlRows, NotUtf8IsRefusedInNamesAttributesAndText) {
  EXPECT_EQ(rows_of("<r><i>1</i><i\xC3>2</i\xC3></r>", "i"),
            (std::vector<std::string>{R"("1")", "!query: xml: parse in.xml: element name is not UTF-8"}));
  EXPECT_EQ(rows_of("<r><i a=\"\xE9\">2</i></r>", "i"),
            std::vector<std::string>{"!query: xml: parse in.xml: attribute of <i> is not UTF-8"});
  EXPECT_EQ(rows_of("<r><i><j>\xC3</j></i></r>", "i"),
            std::vector<std::string>{"!query: xml: parse in.xml: text of <j> is not UTF-8"});
}

TEST(XmlRows, RepeatedAttributeKeepsTheLastInPathModeAndTheFirstInDocumentsMode) {
  const std::string xml = "<r><i a=\"1\" a=\"2\"/></r>";
  EXPECT_EQ(rows_of(xml, "i", XmlDuplicateAttribute::LastWins), std::vector<std::string>{R"({"@a":"2"})"});
  EXPECT_EQ(rows_of(xml, "i", XmlDuplicateAttribute::FirstWins), std::vector<std::string>{R"({"@a":"1"})"});
}

TEST(XmlRows, CancelStopsBeforeTheNextEventAndACallbackErrorEndsTheParse) {
  std::atomic<bool> cancel{false};
  int seen = 0;
  auto done = parse_xml_rows(from_text("<r><i>1</i><i>2</i><i>3</i></r>"), "in.xml", {"i"}, &cancel,
                             XmlDuplicateAttribute::LastWins, [&](std::string_view) -> Result<void> {
                               if (++seen == 1) cancel = true;
                               return {};
                             });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(seen, 1);

  auto refused = parse_xml_rows(from_text("<r><i>1</i></r>"), "in.xml", {"i"}, nullptr, XmlDuplicateAttribute::LastWins,
                                [](std::string_view) -> Result<void> { return std::unexpected(EngineError::query("spill full")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "spill full");
}

TEST(XmlRows, ARowPathThatMatchesNothingCannotGatherWithoutBound) {
  // A stream of 300 MiB of children under one root, none of them a row.
  const std::string child = "<c>" + std::string(1 << 20, 'x') + "</c>";
  std::size_t sent = 0;
  std::string pending = "<r>";
  auto read = [&](char* dest, std::size_t cap) -> std::expected<std::size_t, std::string> {
    if (pending.empty()) {
      if (sent++ >= 300) return 0;
      pending = child;
    }
    const std::size_t n = std::min(cap, pending.size());
    std::memcpy(dest, pending.data(), n);
    pending.erase(0, n);
    return n;
  };
  auto done = parse_xml_rows(read, "in.xml", {"missing"}, nullptr, XmlDuplicateAttribute::LastWins,
                             [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message().find("without a row"), std::string::npos) << done.error().message();
}

}  // namespace
}  // namespace sorbel

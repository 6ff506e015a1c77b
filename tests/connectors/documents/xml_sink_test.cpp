#include "engine/connectors/documents/xml/sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/documents/xml/writer.h"

namespace sorbel {
namespace {

std::string render(const std::vector<JsonValue>& rows, XmlSinkSettings s = {}) {
  auto doc = render_xml_document(s, rows, nullptr);
  return doc ? *doc : "!" + doc.error().display();
}

TEST(XmlEscaping, TextAndAttributeRules) {
  const std::string raw = "a<b & 'c' \"d\"\r\te\n ";
  EXPECT_EQ(escape_xml_text(raw), "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&#13;\te\n ");
  EXPECT_EQ(escape_xml_attribute(raw), "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&#13;&#9;e&#10; ");
  EXPECT_EQ(escape_xml_text("  plain  "), "  plain  ");
}

// Tags after tags go on their own lines, indented by open elements; text and CDATA stay on their
// tag's line.
TEST(XmlWriterLayout, EveryEventKind) {
  XmlWriter w;
  w.declaration();
  w.doctype("r");
  w.comment(" c ");
  w.start("r", {{"a", "x\ty"}});
  w.processing_instruction("pi data");
  w.start("e");
  w.text("t");
  w.end("e");
  w.empty("z");
  w.entity_reference("amp");
  w.start("c");
  w.cdata("<raw>");
  w.end("c");
  w.end("r");
  EXPECT_EQ(w.output(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r>\n<!-- c -->\n<r a=\"x&#9;y\">\n  <?pi data?>\n"
            "  <e>t</e>\n  <z/>\n  &amp;\n  <c><![CDATA[<raw>]]></c>\n</r>");
}

TEST(XmlSinkDocument, LaysOutRowsColumnsAndValues) {
  std::vector<JsonValue> rows;
  rows.emplace_back(Json::parse(R"({"id":1,"ok":true,"name":"x<y","none":null,"tags":["a"],"order id":2.5})"));
  rows.emplace_back(Json("not an object"));
  EXPECT_EQ(render(rows),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<root>\n"
            "  <row>\n"
            "    <id>1</id>\n"
            "    <ok>true</ok>\n"
            "    <name>x&lt;y</name>\n"
            "    <none>\n"
            "    </none>\n"
            "    <tags><![CDATA[[\"a\"]]]></tags>\n"
            "    <order_id name=\"order id\">2.5</order_id>\n"
            "  </row>\n"
            "  <row>\n"
            "  </row>\n"
            "</root>");
  EXPECT_EQ(render({}), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n</root>");
}

TEST(XmlSinkDocument, ColumnElementNames) {
  struct Case {
    const char* column;
    const char* element;
  };
  for (const Case& c : {Case{"order id", "order_id"}, Case{"2nd", "_nd"}, Case{"a.b-c", "a.b-c"}, Case{"", "_"},
                        Case{"-x", "_x"}, Case{"caf\xC3\xA9", "caf__"}}) {
    EXPECT_EQ(xml_column_element_name(c.column), c.element) << c.column;
  }
}

// What the sink writes, the source reads back: CDATA that had to be split, a carriage return,
// names kept in the name attribute.
TEST(XmlSinkDocument, ReadsBackThroughTheSource) {
  std::vector<JsonValue> rows;
  rows.emplace_back(Json::parse(R"({"j":["]]>", {"k": 1}],"t":"a\r\nb","2nd":"v"})"));
  const std::string doc = render(rows);
  EXPECT_NE(doc.find("]]]]><![CDATA[>"), std::string::npos) << doc;
  std::vector<Json> back;
  auto done = parse_xml_rows(
      [doc, at = std::size_t{0}](char* dest, std::size_t cap) mutable -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(cap, doc.size() - at);
        doc.copy(dest, n, at);
        at += n;
        return n;
      },
      "written.xml", {"row"}, nullptr, XmlDuplicateAttribute::LastWins, [&](std::string_view row) -> Result<void> {
        back.push_back(Json::parse(row));
        return {};
      });
  ASSERT_TRUE(done) << done.error().display();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Json::parse(back[0]["j"].get<std::string>()), rows[0].get()["j"]);
  EXPECT_EQ(back[0]["t"], "a\r\nb");
  EXPECT_EQ(back[0]["_nd"]["@name"], "2nd");
}

TEST(XmlSinkDocument, RefusesRootAndRowNamesThatAreNotXmlNames) {
  for (const char* bad : {"1row", "a b", "<x>", "r\"ow"}) {
    XmlSinkSettings root_bad;
    root_bad.root_element = bad;
    EXPECT_EQ(render({}, root_bad), std::string("!config: xml: rootElement '") + bad + "' is not a valid XML element name");
    XmlSinkSettings row_bad;
    row_bad.row_element = bad;
    EXPECT_EQ(render({}, row_bad), std::string("!config: xml: rowElement '") + bad + "' is not a valid XML element name");
  }
  XmlSinkSettings ok;
  ok.root_element = "ns:Feed";
  ok.row_element = "r\xC3\xA9" "cord";
  EXPECT_FALSE(render({}, ok).starts_with("!"));
}

}  // namespace
}  // namespace sorbel

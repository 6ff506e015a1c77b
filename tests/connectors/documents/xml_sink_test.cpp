/*
 * Pins the exact text the XML sink produces, from the escaping functions and the writer up to
 * whole documents, and the errors that come in a document's place. Tests that start from JSON rows
 * go through render, which converts them to exact rows, calls render_xml_document and folds
 * success or failure into one string. Where JSON cannot express the input, such as a NaN or a
 * column with a declared type, the exact rows are built by hand. One test feeds the written text
 * to the source's parser, so escaping and parsing are checked against each other.
 */
#include "engine/connectors/documents/xml/sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/documents/xml/writer.h"

namespace sorbel {
namespace {

// The rows as query_exact_rows reads them: columns those of the first row, kinds by its values,
// numbers and nested values as their texts.
ExactRows xml_exact_rows(const std::vector<JsonValue>& rows) {
  // Columns come from the first row alone: a key that turns up only in a later row gets no column,
  // and an empty list or a first row that is no object leaves none at all.
  ExactRows out;
  if (!rows.empty() && rows.front().get().is_object())
    for (const auto& [key, v] : rows.front().get().items())
      out.columns.push_back({key, "", v.is_boolean() ? ExactKind::Bool
                                      : v.is_number() ? ExactKind::Number
                                      : v.is_structured() ? ExactKind::Json
                                                        : ExactKind::Text});
  // The number 2.5 turns into the string "2.5" and ["a"] into its compact JSON text, while
  // strings, booleans and nulls pass unchanged.
  for (const JsonValue& row : rows) {
    Json exact = row.get();
    if (exact.is_object())
      for (auto& [key, v] : exact.items())
        if (v.is_number() || v.is_structured()) v = v.dump();
    out.rows.emplace_back(std::move(exact));
  }
  return out;
}

// A failure comes back as "!" plus the error's text. A document begins with "<", so the first
// character tells the two apart.
std::string render(const std::vector<JsonValue>& rows, XmlSinkSettings s = {}) {
  auto doc = render_xml_document(s, xml_exact_rows(rows), nullptr);
  return doc ? *doc : "!" + doc.error().display();
}

TEST(XmlEscaping, TextAndAttributeRules) {
  // A parser turns a bare carriage return into a line feed, so it is written as &#13; in both
  // places. Tab and newline survive in text but would be read as spaces in an attribute, so only
  // the attribute form escapes them.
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
  // The null still gets its element, with the closing tag on a line of its own because no text
  // came between. "order id" cannot be an element name, so the original goes into the name
  // attribute.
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
  // Each byte that does not fit is replaced, not each character: the two bytes C3 A9 give two
  // underscores. A leading digit is replaced rather than prefixed, so "2nd" becomes "_nd", and an
  // empty name still yields "_".
  for (const Case& c : {Case{"order id", "order_id"}, Case{"2nd", "_nd"}, Case{"a.b-c", "a.b-c"}, Case{"", "_"},
                        Case{"-x", "_x"}, Case{"caf\xC3\xA9", "caf__"}}) {
    EXPECT_EQ(xml_column_element_name(c.column), c.element) << c.column;
  }
}

// What the sink writes, the source reads back: CDATA that had to be split, a carriage return,
// names kept in the name attribute.
TEST(XmlSinkDocument, ReadsBackThroughTheSource) {
  std::vector<JsonValue> rows;
  // The text of j contains "]]>", which would close its CDATA section early. The writer ends the
  // section after "]]" and opens a new one for ">", and the parser joins the two again.
  rows.emplace_back(Json::parse(R"({"j":["]]>", {"k": 1}],"t":"a\r\nb","2nd":"v"})"));
  const std::string doc = render(rows);
  EXPECT_NE(doc.find("]]]]><![CDATA[>"), std::string::npos) << doc;
  std::vector<Json> back;
  // Hands out the document in pieces of at most cap bytes and returns 0 once the offset reaches
  // the end; mutable lets the captured offset advance between calls.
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

// What XML 1.0 cannot hold fails naming the column and the row; DEL, C1 controls and other
// characters it holds are written as they are, and a double's NaN and infinities in XML Schema's
// words.
TEST(XmlSinkDocument, CharactersXmlCannotHoldFailNamingTheColumnAndRow) {
  struct Case { std::string text; const char* code; };
  // The explicit length 3 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "a".
  for (const Case& c : std::vector<Case>{{std::string("a\0b", 3), "U+0000"}, {"a\x01", "U+0001"}, {"\x1f", "U+001F"},
                                         {"\xEF\xBF\xBE", "U+FFFE"}, {"x\xEF\xBF\xBF", "U+FFFF"}}) {
    // The fault sits in the second row and the message must say "row 2", so rows are counted from
    // 1.
    std::vector<JsonValue> rows{Json::parse(R"({"id":1,"t":"ok"})"), Json::object({{"id", 2}, {"t", c.text}})};
    EXPECT_EQ(render(rows), std::string("!query: xml: column 't' holds the character ") + c.code +
                                " in row 2, which an XML document cannot hold: remove it upstream, or write the rows "
                                "to a format that keeps it (JSON, Parquet, CSV)");
  }
  // There are no rows here, so the column's name alone has to make the rendering fail.
  ExactRows named;
  named.columns.push_back({"a\x02", "VARCHAR", ExactKind::Text});
  EXPECT_FALSE(render_xml_document({}, named, nullptr));
  ExactRows numbers;
  numbers.columns = {{"d", "DOUBLE", ExactKind::Number}, {"t", "VARCHAR", ExactKind::Text}};
  for (const char* n : {"nan", "inf", "-inf", "12345678901234567.89"})
    numbers.rows.emplace_back(Json::object({{"d", n}, {"t", "\x7f\xC2\x85\t\n"}}));
  const std::string doc = render_xml_document({}, numbers, nullptr).value();
  for (const char* n : {"<d>NaN</d>", "<d>INF</d>", "<d>-INF</d>", "<d>12345678901234567.89</d>", "<t>\x7f\xC2\x85\t\n</t>"})
    EXPECT_NE(doc.find(n), std::string::npos) << n << "\n" << doc;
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
  // A colon and raw non-ASCII bytes are accepted in configured names, though column names have
  // such bytes replaced.
  XmlSinkSettings ok;
  ok.root_element = "ns:Feed";
  // The literal is split because the "c" of "cord" would otherwise be read as another hex digit of
  // the escape.
  ok.row_element = "r\xC3\xA9" "cord";
  EXPECT_FALSE(render({}, ok).starts_with("!"));
}

}  // namespace
}  // namespace sorbel

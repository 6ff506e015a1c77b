// src.xml and snk.xml through the real runner: rows from a plain and a two-member gzip file,
// columns typed by an XSD schema set, the workspace's contract for that set under the fail and
// warn policies, and a document written by the sink and read back by the source.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/connectors/documents/xml_test_files.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

// source_props is pasted in as raw JSON and must be a complete object; out lands between quotes
// unescaped, so it must hold no quote or backslash.
std::string xml_to_json_pipeline(const std::string& source_props, const std::string& out) {
  return R"({"nodes":[
    {"id":"feed","type":"source","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":"src.xml",
     "properties":)" + source_props + R"(}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.json",
     "properties":{"path":")" + out + R"(","format":"newline_delimited"}}}],
    "edges":[{"id":"e1","source":"feed","target":"out"}]})";
}

// Parses each line on its own, as the sink is set to newline_delimited; the empty piece after a
// final newline is skipped.
std::vector<Json> json_lines(const fs::path& path) {
  std::vector<Json> rows;
  for (const std::string& line : lines_of(read_text(path)))
    if (!line.empty()) rows.push_back(Json::parse(line));
  return rows;
}

// The three Count values cover the conversions the typed test looks at: 10 fits an integer, abc
// does not, and the last is empty.
const char* kItems = R"(<?xml version="1.0"?>
<Root><Items>
  <Item id="1"><Name>alpha</Name><Count>10</Count></Item>
  <Item id="2"><Name>beta &amp; co</Name><Count>abc</Count></Item>
  <Item id="3"><Name>gamma</Name><Count></Count></Item>
</Items></Root>)";

std::string xsd(const std::string& body) {
  return R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">)" + body + "</xs:schema>";
}

// ItemType is used here but defined only in types.xsd, so a test can change the schema set, and
// the type of Count, without touching this main document.
const char* kMainXsd = R"(
  <xs:include schemaLocation="types.xsd"/>
  <xs:element name="Root" type="RootType"/>
  <xs:complexType name="RootType"><xs:sequence><xs:element name="Items" type="ItemsType"/></xs:sequence></xs:complexType>
  <xs:complexType name="ItemsType"><xs:sequence><xs:element name="Item" type="ItemType" maxOccurs="unbounded"/></xs:sequence></xs:complexType>)";

std::string types_xsd(const char* count_type) {
  return xsd(std::string(R"(<xs:complexType name="ItemType"><xs:sequence>
      <xs:element name="Name" type="xs:string"/><xs:element name="Count" type=")") + count_type + R"(" minOccurs="0"/>
    </xs:sequence><xs:attribute name="id" type="xs:int" use="required"/></xs:complexType>)");
}

// Each test gets its own folder with the sample document and the two schemas, so a contract
// recorded by one test cannot reach another. Within a test, successive runs share that folder,
// which is what the contract tests build on.
class XmlSourceRun : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "ws");
    fs::create_directories(dir_.path() / "schema");
    write_text(dir_.path() / "items.xml", kItems);
    write_text(dir_.path() / "schema" / "feed.xsd", xsd(kMainXsd));
    write_text(dir_.path() / "schema" / "types.xsd", types_xsd("xs:long"));
  }
  // Overwrites p.json on each call but leaves the contract store alone, so a later run meets what
  // an earlier one recorded. Pass another out name when the previous result must stay readable.
  ProcResult run(const std::string& source_props, const std::string& out = "out.json") {
    write_text(dir_.path() / "p.json", xml_to_json_pipeline(source_props, out));
    return run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", (dir_.path() / "ws").string()}});
  }
  // The runner's workspace is the pipeline's folder.
  fs::path store() const { return dir_.path() / ".sorbel" / "xsd_contracts"; }
  TempDir dir_;
};

TEST_F(XmlSourceRun, RowsFromAPlainAndATwoMemberGzipFile) {
  // With neither a schema nor declared columns, values stay text: the id is "2", not 2. Attributes
  // become columns with an "@" in front, and &amp; arrives decoded.
  auto plain = run(R"({"path":"items.xml","rowPath":"Root/Items/Item"})");
  ASSERT_EQ(plain.code, 0) << plain.out << plain.err;
  auto rows = json_lines(dir_.path() / "out.json");
  ASSERT_EQ(rows.size(), 3u) << read_text(dir_.path() / "out.json");
  EXPECT_EQ(rows[1]["@id"], "2");
  EXPECT_EQ(rows[1]["Name"], "beta & co");
  EXPECT_NE(plain.out.find("xml: materialized 3 rows into feed"), std::string::npos) << plain.out;

  const std::string text = kItems;
  // "<Item" is five characters long, so the cut falls inside the second item's start tag. A reader
  // that stopped after the first gzip member, or parsed the members separately, could not deliver
  // three rows.
  const std::size_t cut = text.find("<Item id=\"2\"") + 5;
  xml_test::write_bytes(dir_.path() / "items.gz", xml_test::gzip_member(text.substr(0, cut)) +
                                                       xml_test::gzip_member(text.substr(cut)));
  // The row path is the bare element name this time, not the full path from the root, and has to
  // match the same items.
  auto gz = run(R"({"path":"items.gz","rowPath":"Item"})", "gz.json");
  ASSERT_EQ(gz.code, 0) << gz.out << gz.err;
  auto gz_rows = json_lines(dir_.path() / "gz.json");
  ASSERT_EQ(gz_rows.size(), 3u);
  EXPECT_EQ(gz_rows[2]["Name"], "gamma");
}

// Declared columns: the schema location is not even read, the rows go to DuckDB as they are
// parsed (no part is written, whatever batchRows says), and object storage in path mode is
// refused before anything happens.
TEST_F(XmlSourceRun, DeclaredColumnsStreamAndObjectStorageIsRefused) {
  // Written out in full because the declared columns sit in a "schema" entry beside "properties",
  // which the helper has no place for. The xsdPath names a file that does not exist, so a run that
  // succeeds shows it was not opened.
  write_text(dir_.path() / "p.json", R"({"nodes":[
    {"id":"feed","type":"source","position":{"x":0,"y":0},"data":{"label":"Feed","componentId":"src.xml",
     "properties":{"path":"items.xml","rowPath":"Item","xsdPath":"no/such.xsd","batchRows":"1"},
     "schema":[{"name":"@id","type":"int32"},{"name":"Count","type":"int64"}]}},
    {"id":"out","type":"sink","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.json",
     "properties":{"path":"out.json","format":"newline_delimited"}}}],
    "edges":[{"id":"e1","source":"feed","target":"out"}]})");
  auto ran = run_runner({"--pipeline", "p.json"}, dir_.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  // The line break is part of the expected text: nothing may follow "feed" in the summary.
  EXPECT_NE(ran.out.find("xml: materialized 3 rows into feed\n"), std::string::npos) << ran.out;
  auto rows = json_lines(dir_.path() / "out.json");
  ASSERT_EQ(rows.size(), 3u);
  // Both values are numbers, as declared, and Name is gone because only declared columns are kept.
  EXPECT_EQ(rows[0], Json::parse(R"({"@id":1,"Count":10})"));
  EXPECT_FALSE(fs::exists(store()));

  // The upper-case scheme must be recognised as well; taken for a local path, it would fail with a
  // different message.
  auto s3 = run(R"({"path":"S3://bucket/feed.xml","rowPath":"Item"})");
  EXPECT_NE(s3.code, 0);
  EXPECT_NE((s3.out + s3.err).find("xml: s3 object storage is not supported for src.xml yet"), std::string::npos)
      << s3.out << s3.err;
}

TEST_F(XmlSourceRun, XsdColumnsTypeTheTableAndTheContractGuardsTheSet) {
  const std::string props =
      R"({"path":"items.xml","rowPath":"Root/Items/Item","xsdPath":"schema/feed.xsd","xsdChangePolicy":"fail"})";
  // No store exists yet, so even under "fail" the first run accepts the set and records it. The
  // later steps compare against this record, which makes their order matter.
  auto first = run(props);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto rows = json_lines(dir_.path() / "out.json");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], Json::parse(R"({"@id":1,"Name":"alpha","Count":10})")) << rows[0].dump();
  EXPECT_TRUE(rows[1]["Count"].is_null());  // "abc" does not convert: NULL, the row stays
  EXPECT_TRUE(rows[2]["Count"].is_null());  // empty text: NULL
  // The record is keyed by the location as the pipeline spells it, followed by a space and the
  // fingerprint.
  const std::string recorded = read_text(store());
  EXPECT_TRUE(recorded.starts_with("schema/feed.xsd ")) << recorded;

  // The included schema changes: under "fail" the run stops and names the key and the store.
  write_text(dir_.path() / "schema" / "types.xsd", types_xsd("xs:int"));
  // Only types.xsd differs, from xs:long to xs:int, so the refusal proves that included documents
  // count towards the fingerprint and not just the one named in xsdPath.
  auto refused = run(props);
  EXPECT_NE(refused.code, 0);
  const std::string said = refused.out + refused.err;
  EXPECT_NE(said.find("xsd: the schema set behind schema/feed.xsd is not the one this workspace accepted"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(".sorbel/xsd_contracts and the next run"), std::string::npos) << said;
  // A refused run must leave the record as it was; if it stored the new set, simply running again
  // would get past the "fail" policy.
  EXPECT_EQ(read_text(store()), recorded);

  // Under the default policy the change is accepted with a warning and recorded.
  auto warned = run(R"({"path":"items.xml","rowPath":"Root/Items/Item","xsdPath":"schema/feed.xsd"})");
  ASSERT_EQ(warned.code, 0) << warned.out << warned.err;
  EXPECT_NE(warned.err.find("sorbel: xsd: the schema set behind schema/feed.xsd changed ("), std::string::npos)
      << warned.err;
  // The new record is what lets the next run, again under "fail", succeed with the changed schema.
  EXPECT_NE(read_text(store()), recorded);
  auto again = run(props);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
}

TEST_F(XmlSourceRun, AnUnreadableContractStoreRefusesUnderFailOnly) {
  fs::create_directories(store());  // a folder where the store should be: it cannot be read
  // The policy is spelled in capitals here and must act just like "fail".
  auto refused = run(R"({"path":"items.xml","rowPath":"Root/Items/Item","xsdPath":"schema/feed.xsd","xsdChangePolicy":"FAIL"})");
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.out + refused.err).find("xsd: the XSD contract store"), std::string::npos) << refused.out << refused.err;
  // The folder still blocks the store, but under the default policy that does not stop the run.
  auto warned = run(R"({"path":"items.xml","rowPath":"Root/Items/Item","xsdPath":"schema/feed.xsd"})");
  EXPECT_EQ(warned.code, 0) << warned.out << warned.err;
}

TEST_F(XmlSourceRun, SinkWritesADocumentTheSourceReadsBack) {
  // The names hold "&", "<" and ">", which would break the document if the sink wrote them
  // unescaped.
  write_text(dir_.path() / "in.csv", "id,name\n1,a & b\n2,<c>\n");
  write_text(dir_.path() / "w.json", R"({"nodes":[
    {"id":"src","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"x","type":"sink","position":{"x":1,"y":0},"data":{"label":"Xml","componentId":"snk.xml",
     "properties":{"path":"out.xml","rootElement":"Feed","rowElement":"Rec"}}}],
    "edges":[{"id":"e1","source":"src","target":"x"}]})");
  auto wrote = run_runner({"--pipeline", "w.json"}, dir_.path(), {{"SORBEL_WORKSPACE", (dir_.path() / "ws").string()}});
  ASSERT_EQ(wrote.code, 0) << wrote.out << wrote.err;
  EXPECT_NE(wrote.out.find("xml: wrote 2 rows to out.xml"), std::string::npos) << wrote.out;
  const std::string doc = read_text(dir_.path() / "out.xml");
  EXPECT_NE(doc.find("<name>&lt;c&gt;</name>"), std::string::npos) << doc;

  // The path is built from the rootElement and rowElement given to the sink, so it finds rows only
  // if both names were really used.
  auto back = run(R"({"path":"out.xml","rowPath":"Feed/Rec"})", "back.json");
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  auto rows = json_lines(dir_.path() / "back.json");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "a & b");
  EXPECT_EQ(rows[1]["name"], "<c>");

  // A root name that is no XML name is refused and no file is written.
  write_text(dir_.path() / "w.json", std::string(read_text(dir_.path() / "w.json"))
                                         .replace(read_text(dir_.path() / "w.json").find("\"Feed\""), 6, "\"1 bad\""));
  // The file of the first run has to go, or the last check would find it whatever the refused run
  // did.
  fs::remove(dir_.path() / "out.xml");
  auto bad = run_runner({"--pipeline", "w.json"}, dir_.path(), {{"SORBEL_WORKSPACE", (dir_.path() / "ws").string()}});
  EXPECT_NE(bad.code, 0);
  EXPECT_NE((bad.out + bad.err).find("rootElement '1 bad' is not a valid XML element name"), std::string::npos)
      << bad.out << bad.err;
  EXPECT_FALSE(fs::exists(dir_.path() / "out.xml"));
}

}  // namespace
}  // namespace sorbel::e2e

namespace sorbel::e2e {
namespace {

// Here src.xml is a transform in the middle: it has no path of its own and takes its documents
// from the rows of docs.csv.
std::string documents_pipeline(const std::string& xml_props) {
  return R"({"nodes":[
    {"id":"docs","type":"source","position":{"x":0,"y":0},"data":{"label":"Docs","componentId":"src.csv",
     "properties":{"path":"docs.csv"}}},
    {"id":"feed","type":"transform","position":{"x":1,"y":0},"data":{"label":"Feed","componentId":"src.xml",
     "properties":)" + xml_props + R"(}},
    {"id":"out","type":"sink","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.json",
     "properties":{"path":"out.json","format":"newline_delimited"}}}],
    "edges":[{"id":"e1","source":"docs","target":"feed"},{"id":"e2","source":"feed","target":"out"}]})";
}

TEST(XmlDocumentsRun, UpstreamRowsNameTheDocumentsAndFailedOnesAreSkippedOnRequest) {
  TempDir dir;
  write_text(dir.path() / "a.xml", "<r><item id='1'>x</item></r>");
  // The root element opens in the first member and closes in the second, so neither half is a
  // document by itself.
  xml_test::write_bytes(dir.path() / "b.xml.gz",
                        xml_test::gzip_member("<r><item id='2'>y</item>") + xml_test::gzip_member("<item id='3'/></r>"));
  // oops is never closed, so the parser fails at the closing r tag, after item 4 has already been
  // read.
  write_text(dir.path() / "broken.xml", "<r><item id='4'>z</item><oops></r>");
  // Only a.xml has a sha256; the empty fields of the other two are read as null. The broken
  // document stands in the middle, so the run must carry on past it.
  write_text(dir.path() / "docs.csv",
             "uri,sha256,company\n" + (dir.path() / "a.xml").string() + ",abc,7\n" + (dir.path() / "broken.xml").string() +
                 ",,8\n" + (dir.path() / "b.xml.gz").string() + ",,9\n");
  write_text(dir.path() / "p.json", documents_pipeline(R"({"rowPath":"item","carryColumns":"company","onError":"skip"})"));
  auto ran = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
  // One row from a.xml, one from broken.xml before its fault and two from b.xml.gz make 4: a
  // skipped document's earlier rows are counted too.
  EXPECT_NE(ran.out.find("xml: materialized 4 rows into feed (1 document(s) skipped)"), std::string::npos) << ran.out;
  const std::string broken = (dir.path() / "broken.xml").string();
  EXPECT_NE(ran.err.find("sorbel: xml: skipping " + broken + ": query: xml: parse " + broken + ": "), std::string::npos)
      << ran.err;
  std::vector<Json> rows;
  for (const std::string& line : lines_of(read_text(dir.path() / "out.json")))
    if (!line.empty()) rows.push_back(Json::parse(line));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["@id"], "1");
  // The carried column keeps the type it had upstream, here a number, while values from the XML
  // stay text.
  EXPECT_EQ(rows[0]["company"], 7);
  EXPECT_EQ(rows[0]["source_uri"], (dir.path() / "a.xml").string());
  EXPECT_EQ(rows[0]["source_sha256"], "abc");
  EXPECT_EQ(rows[1]["@id"], "4");  // rows of the skipped document that came before its fault stay
  EXPECT_EQ(rows[3]["@id"], "3");
  EXPECT_TRUE(rows[3]["source_sha256"].is_null());

  // A zip is refused whatever the error policy.
  write_text(dir.path() / "docs.csv", "uri\n" + (dir.path() / "x.ZIP").string() + "\n");
  // p.json still says onError skip. x.ZIP is never written to disk, so its name alone, in
  // capitals, must trigger the refusal.
  auto zip = run_runner({"--pipeline", "p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  EXPECT_NE(zip.code, 0);
  EXPECT_NE((zip.out + zip.err).find("is a zip, and a zip directory is at the END of the file"), std::string::npos)
      << zip.out << zip.err;
}

}  // namespace
}  // namespace sorbel::e2e

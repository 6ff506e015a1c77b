// The job file reader: what it takes out of a job file's elements and attributes, what it
// leaves, and how a broken file fails.

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/base/bridge_module.h"
#include "engine/import/job/file_reader.h"
#include "tests/import/import_test_support.h"

namespace sorbel {
namespace {

using import_test::Component;
using import_test::job_file;

// A failed read is recorded as a non-fatal failure and an empty model is returned, so the calling
// test carries on. That is why callers assert the component count before they index into it. The
// streamed error() is evaluated only when the check fails, so it is not touched on a good read.
TalendJobModel read_ok(const std::string& text) {
  auto model = read_talend_job_model(text);
  EXPECT_TRUE(model) << model.error().display();
  return model ? *model : TalendJobModel{};
}

// One job text mixes well-formed parts with odd ones: a repeated parameter, a table without rows,
// a parameter without a value, a stray table value, a position that is no number and a connection
// without a target. The odd parts must be dropped or defaulted while the read as a whole succeeds.
TEST(JobFileReader, ReadsComponentsParametersAndTables) {
  const std::string text = R"(<talendfile:ProcessType xmlns:talendfile="x">
  <node componentName="tFileInputDelimited" posX="32" posY="-4.5">
    <elementParameter field="TEXT" name="UNIQUE_NAME" value="in_1"/>
    <elementParameter field="TEXT" name="PROPERTY:PROPERTY_TYPE" value="BUILT_IN"/>
    <elementParameter field="TEXT" name="PROPERTY:PROPERTY_TYPE" value="REPOSITORY"/>
    <elementParameter field="TABLE" name="MAPPING">
      <elementValue elementRef="SCHEMA_COLUMN" value="a"/><elementValue elementRef="VALUE" value="1"/>
      <elementValue elementRef="SCHEMA_COLUMN" value="b"/><elementValue elementRef="VALUE" value="2"/>
    </elementParameter>
    <elementParameter field="TABLE" name="WIDE">
      <elementValue elementRef="A" value="1"/><elementValue elementRef="B" value="2"/><elementValue elementRef="C" value="3"/>
    </elementParameter>
    <elementParameter field="TABLE" name="EMPTY"/>
    <elementParameter field="TEXT" name="NO_VALUE"/>
    <elementValue elementRef="STRAY" value="after a plain parameter"/>
  </node>
  <node componentName="tMap" posX="oops"><elementParameter name="X" value="y"/></node>
  <connection connectorName="FLOW" source="in_1" target="tMap_2" label="row1">
    <elementParameter field="CHECK" name="MONITOR_CONNECTION" value="false"/>
  </connection>
  <connection connectorName="FLOW" source="in_1"/>
</talendfile:ProcessType>)";
  const TalendJobModel m = read_ok(text);
  ASSERT_EQ(m.components.size(), 2u);
  const TalendComponent& in = m.components[0];
  EXPECT_EQ(in.uniqueName, "in_1");
  EXPECT_EQ(in.x, 32);
  EXPECT_EQ(in.y, -4.5);
  EXPECT_EQ(in.params.at("PROPERTY:PROPERTY_TYPE"), "REPOSITORY");  // the later one
  // A parameter without a value attribute is still stored, as an empty string. If it were left
  // out, at() would throw here.
  EXPECT_EQ(in.params.at("NO_VALUE"), "");
  // The file lists table cells flat, with no row element. The four MAPPING cells run
  // SCHEMA_COLUMN, VALUE, SCHEMA_COLUMN, VALUE, and the second SCHEMA_COLUMN is where the second
  // row begins.
  const std::vector<TalendTableRow> mapping = {{{"SCHEMA_COLUMN", "a"}, {"VALUE", "1"}},
                                               {{"SCHEMA_COLUMN", "b"}, {"VALUE", "2"}}};
  EXPECT_EQ(in.tables.at("MAPPING"), mapping);
  // Three different references in a row stay together as one row, so a row is not limited to two
  // cells.
  EXPECT_EQ(in.tables.at("WIDE"), (std::vector<TalendTableRow>{{{"A", "1"}, {"B", "2"}, {"C", "3"}}}));
  // A TABLE parameter with no cells keeps its key with zero rows, which lets a reader of the model
  // tell an empty table from an absent one.
  EXPECT_TRUE(in.tables.at("EMPTY").empty());
  // The stray elementValue follows the plain parameter NO_VALUE. It must not open a table under
  // that name, nor be added to a table read earlier.
  EXPECT_FALSE(in.tables.contains("NO_VALUE"));
  // A component without UNIQUE_NAME is named by its place; a position that is no number is 0.
  EXPECT_EQ(m.components[1].uniqueName, "tMap_2");
  EXPECT_EQ(m.components[1].x, 0);
  // The parameter inside the connection belongs to no component; a connection needs both ends.
  EXPECT_FALSE(m.components[1].params.contains("MONITOR_CONNECTION"));
  // Two connections are in the text and the one without a target is dropped. The assert also
  // guards the index into the list below.
  ASSERT_EQ(m.connections.size(), 1u);
  EXPECT_EQ(m.connections[0], (TalendConnection{"in_1", "tMap_2", "FLOW", "row1"}));
}

// Parameters from all contexts land in one map. Default comes first, so inDir stays /data/in and
// Prod's /prod/in is ignored, while the parameter named only, which Prod alone defines, is still
// added.
TEST(JobFileReader, ContextsKeepTheFirstDefinitionAndSubjobsTheirStarts) {
  const std::string text = R"(<ProcessType>
  <context name="Default">
    <contextParameter name="inDir" value="/data/in"/>
    <contextParameter name="pass" value="enc:system.encryption.key.v1:AbC="/>
  </context>
  <context name="Prod"><contextParameter name="inDir" value="/prod/in"/><contextParameter name="only" value="p"/></context>
  <node componentName="tJava"><elementParameter name="UNIQUE_NAME" value="tJava_1"/></node>
  <subjob><elementParameter name="UNIQUE_NAME" value="tJava_1"/><elementParameter name="OTHER" value="x"/></subjob>
  <subjob><elementParameter name="UNIQUE_NAME" value="tDBInput_2"/></subjob>
</ProcessType>)";
  const TalendJobModel m = read_ok(text);
  // The map compares in key order, not file order. The enc: value has to come through character
  // for character, since the reader does not interpret it.
  EXPECT_EQ(m.contexts, (std::map<std::string, std::string>{
                            {"inDir", "/data/in"}, {"only", "p"}, {"pass", "enc:system.encryption.key.v1:AbC="}}));
  // Starts keep the order of the subjob elements. tDBInput_2 has no node in this text and is
  // listed all the same, so a start is not checked against the components.
  EXPECT_EQ(m.subjobStarts, (std::vector<std::string>{"tJava_1", "tDBInput_2"}));
  ASSERT_EQ(m.components.size(), 1u);
  // The subjob elements follow the node in the file, so their parameters must not be credited to
  // the last component read.
  EXPECT_FALSE(m.components[0].params.contains("OTHER"));
}

TEST(JobFileReader, ReadsTheFirstFlowMetadataAndDecimalSizes) {
  // attrs is pasted as raw XML into the amount column's tag. An empty size means that the column
  // must get no entry in decimalSizes.
  struct SizeCase {
    const char* attrs;
    std::optional<DecimalSize> size;
  };
  // A size counts when length is 1 to 38 and precision is 0 to length. 38 with 38 is the upper
  // edge; 0, 39 and a precision of 11 on a length of 10 fall just outside. Surrounding spaces are
  // accepted, while a missing, negative or non-numeric value gives no size.
  const SizeCase cases[] = {
      {R"(length="10" precision="2")", DecimalSize{10, 2}},
      {R"(length=" 12 " precision="0")", DecimalSize{12, 0}},
      {R"(length="38" precision="38")", DecimalSize{38, 38}},
      {R"(length="0" precision="0")", std::nullopt},
      {R"(length="39" precision="2")", std::nullopt},
      {R"(length="10" precision="11")", std::nullopt},
      {R"(length="10")", std::nullopt},
      {R"(length="-1" precision="0")", std::nullopt},
      {R"(length="x" precision="0")", std::nullopt},
  };
  for (const SizeCase& c : cases) {
    // The FLOW metadata is surrounded by decoys: a REJECT block before it, a MAIN block after it,
    // and a column that follows an empty REJECT element and sits in no metadata at all. The first
    // literal is wrapped in std::string because two char pointers cannot be joined with +.
    const std::string text = std::string(R"(<ProcessType><node componentName="tMap">
      <metadata connector="REJECT"><column name="r" type="id_String"/></metadata>
      <metadata connector="FLOW"><column name="amount" type="id_BigDecimal" )") +
                             c.attrs + R"(/><column name="note"/><column type="id_String"/></metadata>
      <metadata connector="MAIN"><column name="second" type="id_String"/></metadata>
      <metadata connector="REJECT"/><column name="after_reject" type="id_String"/>
    </node></ProcessType>)";
    const TalendJobModel m = read_ok(text);
    ASSERT_EQ(m.components.size(), 1u);
    const TalendComponent& comp = m.components[0];
    // Of the six columns in the text, two remain. r, second and after_reject lie outside the first
    // FLOW block, and the column without a name is skipped. note has no type and keeps an empty
    // one. A bad size does not cost amount its place.
    EXPECT_EQ(comp.columns, (std::vector<TalendColumn>{{"amount", "id_BigDecimal"}, {"note", ""}})) << c.attrs;
    EXPECT_EQ(comp.columnNames, (std::vector<std::string>{"amount", "note"}));
    if (c.size)
      EXPECT_EQ(comp.decimalSizes, (std::map<std::string, DecimalSize>{{"amount", *c.size}})) << c.attrs;
    else
      EXPECT_TRUE(comp.decimalSizes.empty()) << c.attrs;
  }
}

// The type map at the end is built from input, variable and output entries. For the bare name id
// the types met are Integer, Long, String and Integer, and the first stays. Input columns are also
// stored under their table name, as in row2.id, but variables and outputs are not. The entry named
// bare has no type and so gets no key.
TEST(JobFileReader, ReadsMapperTablesVariablesAndFilters) {
  const std::string text = R"(<ProcessType><node componentName="tMap">
  <elementParameter name="UNIQUE_NAME" value="tMap_1"/>
  <nodeData>
    <inputTables name="row1"><mapperTableEntries name="id" type="id_Integer"/><mapperTableEntries name="amount" type="id_Double"/></inputTables>
    <inputTables name="row2" innerJoin="true">
      <mapperTableEntries name="id" type="id_Long" expression=" row1.id "/>
      <mapperTableEntries name="name" type="id_String" expression="  "/>
    </inputTables>
    <inputTables><mapperTableEntries name="k" type="id_String" expression="row1.id"/></inputTables>
    <varTables name="Var"><mapperTableEntries name="total" type="id_Double" expression="row1.amount * 2"/><mapperTableEntries name="id" type="id_String" expression="1"/></varTables>
    <outputTables activateExpressionFilter="true" expressionFilter="row1.amount &gt; 10">
      <mapperTableEntries name="id" expression="row1.id" type="id_Integer"/>
      <mapperTableEntries name="bare"/>
    </outputTables>
    <outputTables name="rejects" activateExpressionFilter="true" expressionFilter="   "><mapperTableEntries name="id" expression="row1.id" type="id_Integer"/></outputTables>
    <outputTables activateExpressionFilter="false" expressionFilter="x"/>
  </nodeData>
</node></ProcessType>)";
  const TalendJobModel m = read_ok(text);
  ASSERT_EQ(m.components.size(), 1u);
  const TalendComponent& c = m.components[0];
  ASSERT_EQ(c.inputTables.size(), 3u);
  // The entries of row1 carry no expression, so the table has no join keys, and a missing
  // innerJoin reads as false.
  EXPECT_EQ(c.inputTables[0], (MapperInputTable{"row1", false, {}}));
  // The join expression keeps its outer spaces, but one made of spaces alone, as on name, is no
  // key.
  EXPECT_EQ(c.inputTables[1], (MapperInputTable{"row2", true, {{"id", " row1.id "}}}));
  // An input table without a name holds no join keys.
  EXPECT_EQ(c.inputTables[2], (MapperInputTable{"", false, {}}));
  EXPECT_EQ(c.varEntries, (std::vector<MapperEntry>{{"total", "row1.amount * 2"}, {"id", "1"}}));
  ASSERT_EQ(c.outputTables.size(), 3u);
  // An output table without a name is named by its place, counted from 1 over all output tables.
  // The third is therefore out3, although the second has a name of its own.
  EXPECT_EQ(c.outputTables[0].name, "out1");
  EXPECT_EQ(c.outputTables[1].name, "rejects");
  EXPECT_EQ(c.outputTables[2].name, "out3");
  EXPECT_EQ(c.outputTables[0].entries,
            (std::vector<MapperOutputEntry>{{"id", "row1.id", "id_Integer"}, {"bare", "", ""}}));
  // This list joins the entries of all output tables: two from the first, one from rejects and
  // none from the last.
  EXPECT_EQ(c.outputEntries.size(), 3u);
  // A filter needs both the flag and text that is not blank. rejects has the flag with only
  // spaces, and the last table has text with the flag off, so just out1 is left. The &gt; in the
  // file arrives as a plain > sign.
  EXPECT_EQ(c.outputFilters, (std::vector<MapperOutputFilter>{{"out1", "row1.amount > 10"}}));
  // Qualified keys take the later type, bare names the first.
  EXPECT_EQ(c.mapperSchema, (std::map<std::string, std::string>{{"amount", "id_Double"},
                                                               {"id", "id_Integer"},
                                                               {"k", "id_String"},
                                                               {"name", "id_String"},
                                                               {"row1.amount", "id_Double"},
                                                               {"row1.id", "id_Integer"},
                                                               {"row2.id", "id_Long"},
                                                               {"row2.name", "id_String"},
                                                               {"total", "id_Double"}}));
}

// Predefined and numeric character references are decoded, while entities declared in the DOCTYPE
// are left as written, whether their text is inline or names a file.
TEST(JobFileReader, DecodesReferencesAndExpandsNoEntity) {
  const std::string text =
      "<!DOCTYPE ProcessType [<!ENTITY boom \"expanded\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n"
      "<ProcessType><node componentName=\"tJava\">"
      "<elementParameter name=\"CODE\" value=\"context.a = &quot;x &amp; y&quot;;&#10;  // done\r\nline\"/>"
      "<elementParameter name=\"ODD\" value=\"&boom;&ext;&unknown;&#xZZ;\"/>"
      "</node></ProcessType>";
  const TalendJobModel m = read_ok(text);
  ASSERT_EQ(m.components.size(), 1u);
  // &#10; becomes a line feed. The literal carriage return and line feed inside the attribute also
  // survive, where standard XML attribute normalization would turn them into a space.
  EXPECT_EQ(m.components[0].params.at("CODE"), "context.a = \"x & y\";\n  // done\r\nline");
  // Unknown names and a malformed numeric reference stay as spelled and do not fail the read.
  EXPECT_EQ(m.components[0].params.at("ODD"), "&boom;&ext;&unknown;&#xZZ;");
}

TEST(JobFileReader, MalformedXmlFailsWithItsOffset) {
  const std::string whole = job_file({Component{"tLogRow", "tLogRow_1"}});
  // Four kinds of damage: a document cut in half, an end tag that does not match, an attribute
  // quote that is never closed, and a root element whose end tag is missing.
  for (const std::string& broken : {whole.substr(0, whole.size() / 2), std::string("<ProcessType><node></nod></ProcessType>"),
                                    std::string("<ProcessType><node a=\"1></node></ProcessType>"),
                                    whole.substr(0, whole.rfind("</talendfile"))}) {
    auto m = read_talend_job_model(broken);
    ASSERT_FALSE(m) << broken;
    EXPECT_EQ(m.error().kind(), ErrorKind::Other);
    EXPECT_TRUE(m.error().message().starts_with("talend import: malformed XML at ")) << m.error().message();
  }
  // The offset counts from zero. <ProcessType> takes 13 characters and <a> three more, so </b>
  // starts at 16 and its name, the mismatch, at 18.
  auto at = read_talend_job_model("<ProcessType><a></b></ProcessType>");
  ASSERT_FALSE(at);
  EXPECT_TRUE(at.error().message().starts_with("talend import: malformed XML at 18: ")) << at.error().message();
}

// With 100000 open elements, a walk that called itself once per level could exhaust the stack.
TEST(JobFileReader, DeepNestingIsWalkedWithoutRecursion) {
  std::string text = "<ProcessType><node componentName=\"tLogRow\">";
  for (int i = 0; i < 100000; ++i) text += "<x>";
  // The parameter sits at the very bottom and still belongs to the enclosing node. Were it lost,
  // the component would be named by its place instead of deep.
  text += "<elementParameter name=\"UNIQUE_NAME\" value=\"deep\"/>";
  for (int i = 0; i < 100000; ++i) text += "</x>";
  text += "</node></ProcessType>";
  const TalendJobModel m = read_ok(text);
  ASSERT_EQ(m.components.size(), 1u);
  EXPECT_EQ(m.components[0].uniqueName, "deep");
}

// Points the loader at a folder without the XML module, reads a job file, prints the error and
// exits (the process keeps no loaded bridge).
void read_job_file_without_the_xml_bridge() {
  // mkdtemp overwrites the six X characters in place, so the path must be a writable string and
  // holds the real folder name afterwards.
  std::string empty = (std::filesystem::temp_directory_path() / "sorbel-no-bridges-XXXXXX").string();
  // A code other than 0 makes the exit check fail, so a setup problem cannot pass for the expected
  // error.
  if (mkdtemp(empty.data()) == nullptr) std::exit(3);
  // The folder has to be set before the first read in this process, because the read is what needs
  // the module.
  set_bridge_folder(empty);
  auto m = read_talend_job_model("<ProcessType/>");
  // The message goes to stderr because that is the stream the death test matches. If the read
  // succeeds, the word printed does not match the pattern.
  std::fprintf(stderr, "%s\n", m ? "read" : m.error().message().c_str());
  std::filesystem::remove(empty);
  std::exit(0);
}

TEST(JobFileReader, WithoutTheXmlBridgeTheReadFailsNamingIt) {
  // In threadsafe style the child process starts the test binary afresh instead of continuing from
  // a fork, so a module loaded by an earlier test is not carried into it. The style must be set
  // before the EXPECT_EXIT statement runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_job_file_without_the_xml_bridge(), testing::ExitedWithCode(0),
              "xml support could not be loaded: .*sorbel-xml.so");
}

}  // namespace
}  // namespace sorbel

// The YAML and TOML stages: how documents become JSON (scalar typing, key order, date-times,
// limits), the rows they land, the files the sinks write and read back, and the messages of
// every failure.

#include <gtest/gtest.h>

#include "engine/base/json/exact_number.h"

#include "engine/connectors/documents/yaml_toml/stages.h"
#include "engine/plan/compilers/documents/connector_compiler.h"
#include "tests/connectors/documents/documents_test_support.h"

namespace sorbel {
namespace {

using namespace documents_testing;

// A failed conversion becomes a JSON string starting with "error: ", so a comparison against
// expected JSON fails with the parser's message in its output, and the error is never dereferenced
// as a value.
Json yaml_json(const std::string& text) {
  auto r = yaml_text_to_json(text);
  return r ? *r : Json("error: " + r.error());
}

// A plain scalar takes a type only when its whole text fits one: 1.2.3 and 12abc stay text, and so
// does yes, which the core schema does not count as a boolean. NaN and the infinities turn into
// null because JSON has no such numbers. A key with nothing after the colon gives the same null as
// a tilde.
TEST(YamlToJson, ScalarsAreTypedByTheCoreSchemaAndQuotedOnesStayText) {
  struct Case {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"v: 12", R"({"v":12})"},
      {"v: '12'", R"({"v":"12"})"},
      {"v: \"true\"", R"({"v":"true"})"},
      {"v: !!str 7", R"({"v":"7"})"},
      {"v: -3", R"({"v":-3})"},
      {"v: 0x1F", R"({"v":31})"},
      {"v: 0o17", R"({"v":15})"},
      {"v: 1.5", R"({"v":1.5})"},
      {"v: 2e3", R"({"v":2000.0})"},
      {"v: .nan", R"({"v":null})"},
      {"v: -.inf", R"({"v":null})"},
      {"v: True", R"({"v":true})"},
      {"v: yes", R"({"v":"yes"})"},
      {"v: ~", R"({"v":null})"},
      {"v:", R"({"v":null})"},
      {"v: 1.2.3", R"({"v":"1.2.3"})"},
      {"v: 12abc", R"({"v":"12abc"})"},
      {"42", "42"},
      {"b: 1\na: 2", R"({"b":1,"a":2})"},
      {"- x\n- [1, {k: v}]", R"(["x",[1,{"k":"v"}]])"},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_json(c.yaml), Json::parse(c.json)) << c.yaml;
}

TEST(YamlToJson, RefusesEmptyStreamsSeveralDocumentsDeepNestingAndComplexKeys) {
  // The first two texts hold no document at all, the third holds two, and the fourth uses a
  // sequence as a key, which a JSON object cannot express. The last one never closes its bracket.
  for (const char* text : {"", "# only a comment\n", "a: 1\n---\nb: 2\n", "? [1, 2]\n: x\n", "a: [1, 2"}) {
    auto r = yaml_text_to_json(text);
    EXPECT_FALSE(r) << "accepted: " << text;
  }
  // The brackets balance in both texts, so depth is the one thing that separates them: 128 levels
  // pass and 129 do not.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(yaml_text_to_json(deep));
  std::string fine = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(yaml_text_to_json(fine));
}

// A number past the range of a 64-bit float once became a null, as if the value were missing.
TEST(YamlToJson, NumbersTooLargeForAFloatAreRefusedNamingTheirKey) {
  // Lines and columns count from 1 and point at the value, not its key. In the second case two
  // blanks and "max: " fill seven columns, so the number stands at column 8. Sequence items appear
  // in the key path by index from 0, which makes 1e309 the item a[1][1]. The fourth case is a
  // plain integer of 401 digits, so the range check covers more than exponent forms.
  struct Case {
    std::string yaml;
    const char* error;
  } cases[] = {
      {"v: 1e999", "the number 1e999 at key v (line 1, column 4) is too large for a 64-bit number"},
      {"limits:\n  max: -2.5E+400\n", "the number -2.5E+400 at key limits.max (line 2, column 8) is too large"},
      {"a:\n  - 1\n  - [x, 1e309]\n", "the number 1e309 at key a[1][1] (line 3, column 9) is too large"},
      {"- {k: 9" + std::string(400, '9') + "}\n", "the number 9999"},
      {"1e999", "the number 1e999 at the document's top level (line 1, column 1) is too large"},
  };
  for (const Case& c : cases) {
    auto r = yaml_text_to_json(c.yaml);
    ASSERT_FALSE(r) << c.yaml << " gave " << r->dump();
    // The expected texts are only beginnings of the messages, which go on after them. For the
    // 401-digit number the first four digits are enough.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // What a float holds stays a number: the largest double. A number whose digits a double does
  // not hold keeps them (a tiny one, an integer past 64 bits, a decimal of 19 digits, written in
  // YAML's own forms), and the landing decides whether a type holds it.
  EXPECT_EQ(yaml_json("v: 1.7976931348623157e308"), Json::parse(R"({"v":1.7976931348623157e308})"));
  // The digits survive but the spelling becomes valid JSON: a plus sign and leading zeros go, a
  // bare trailing point gains a zero, and a leading point gains one in front. So
  // +00012345678901234567.89 is kept as 12345678901234567.89.
  struct ExactCase {
    std::string yaml, digits;
  } exact[] = {
      {"v: 1e-999", "1e-999"},
      {"v: 123456789012345678901234567890", "123456789012345678901234567890"},
      {"v: -123456789012345678901234567890", "-123456789012345678901234567890"},
      {"v: +00012345678901234567.89", "12345678901234567.89"},
      {"v: 12345678901234567.", "12345678901234567.0"},
      {"v: -.12345678901234567891", "-0.12345678901234567891"},
  };
  for (const ExactCase& c : exact) {
    const Json v = yaml_json(c.yaml)["v"];
    // The kind is checked as well as the digits, because a value rounded to a double would already
    // have lost some of them.
    EXPECT_TRUE(is_exact_json_number(v)) << c.yaml << " gave " << v.dump();
    EXPECT_EQ(exact_json_number_text(v), c.digits) << c.yaml;
  }
  EXPECT_EQ(yaml_json("v: 0.5"), Json::parse(R"({"v":0.5})"));
  // Quoted, it is text.
  EXPECT_EQ(yaml_json("v: '1e999'"), Json::parse(R"({"v":"1e999"})"));
}

TEST(YamlToJson, AliasExpansionIsBounded) {
  // Each level doubles the values the aliases stand for: 2^30 values from a few hundred bytes.
  std::string text = "a0: &a0 [x, x]\n";
  // The first pass writes a1 as [*a0, *a0], which stands for four x, and a2 then stands for eight.
  // Each line adds two references but doubles the expansion. Nesting reaches only 32 levels, far
  // below the 128 accepted above, so the refusal has to come from counting values and not from
  // depth.
  for (int i = 1; i <= 30; ++i)
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  auto r = yaml_text_to_json(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("more than"), std::string::npos) << r.error();
}

// The dumped text is compared, which pins the key order at every level: b comes before a in the
// input and after it in the output, and y moves ahead of z inside t. A full date-time, a date
// alone and a time alone are all wrapped in an object with the same single key.
TEST(TomlToJson, TablesSortTheirKeysAndDateTimesStayTomlText) {
  auto r = toml_text_to_json(
      "b = 1\na = \"x\"\nf = nan\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
      "[t]\nz = [1, 2.5]\ny = { q = true, p = 07:32:00 }\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"a":"x","b":1,"day":{"$__toml_private_datetime":"1979-05-27"},"f":null,)"
                       R"("t":{"y":{"p":{"$__toml_private_datetime":"07:32:00"},"q":true},"z":[1,2.5]},)"
                       R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})");
  auto bad = toml_text_to_json("a = \n");
  ASSERT_FALSE(bad);
  // The error is a structure here, not a plain string: a flag marks it as a parse error and the
  // message gives the line.
  EXPECT_TRUE(bad.error().parse);
  EXPECT_NE(bad.error().message.find("line 1"), std::string::npos) << bad.error().message;
}

TEST(TomlYamlWriters, TextsThatWouldReadBackAsOtherTypesAreQuoted) {
  // Written plain, the first four strings would read back as a boolean, a number and two nulls.
  // The row also carries a real integer, float and null, so quoting everything would fail the
  // round trip too.
  std::vector<JsonValue> rows{Json::parse(R"({"s":"true","n":"12","z":"null","e":"","t":"plain","i":7,"f":1.0,"x":null})")};
  auto yaml = rows_to_yaml_text(rows);
  ASSERT_TRUE(yaml) << yaml.error();
  auto back = yaml_text_to_json(*yaml);
  ASSERT_TRUE(back) << back.error() << "\n" << *yaml;
  // YAML gives the rows back as a top-level sequence with the null member still present. TOML
  // needs a table at the top, so its rows come back under the key rows.
  EXPECT_EQ(*back, Json::array({rows[0].get()})) << *yaml;

  auto toml = rows_to_toml_text(rows);
  ASSERT_TRUE(toml) << toml.error();
  auto toml_back = toml_text_to_json(*toml);
  ASSERT_TRUE(toml_back);
  // TOML has no null: the member is left out.
  EXPECT_EQ(*toml_back, Json::parse(R"({"rows":[{"e":"","f":1.0,"i":7,"n":"12","s":"true","t":"plain","z":"null"}]})"));

  // No rows must still give a document that reads back, since an empty YAML file is refused by the
  // parser.
  EXPECT_EQ(*rows_to_yaml_text(std::vector<JsonValue>{}), "[]\n");
  EXPECT_EQ(*toml_text_to_json(*rows_to_toml_text({})), Json::parse(R"({"rows":[]})"));
}

TEST(TomlYamlWriters, TomlRefusesWhatItCannotHoldNamingWhere) {
  // A null member of a row can be left out, but dropping an array element would shift the ones
  // after it, so this is an error. The first row is valid, which shows that the index in the
  // message counts rows from 0.
  auto null_in_array = rows_to_toml_text({Json::parse(R"({"a":1})"), Json::parse(R"({"tags":["x",null]})")});
  ASSERT_FALSE(null_in_array);
  EXPECT_EQ(null_in_array.error(), "rows[1].tags[1]: TOML has no null value for an array element");
  // 18446744073709551615 is 2^64 - 1, while a TOML integer is signed and 64 bits wide.
  auto too_big = rows_to_toml_text({Json::parse(R"({"n":18446744073709551615})")});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("rows[0].n"), std::string::npos);
}

// Runs the source and sink stages by name on files in the run's folder and checks the result with
// SQL. GoogleTest builds a new fixture for each test, so run_ is not shared between tests. Within
// one test, tables and files stay from one step to the next, and several cases below rely on that.
class TomlYamlStages : public testing::Test {
 protected:
  Json source(const std::string& path, bool toml, const std::string& relation = "node_1") {
    return Json{{"node_id", relation}, {"path", path}, {"toml", toml}};
  }
  // The relation is fixed to up, so a test that reads another one overwrites that key afterwards.
  Json sink(const std::string& path, bool toml) { return Json{{"relation", "up"}, {"path", path}, {"toml", toml}}; }
  StageRun run_;
};

TEST_F(TomlYamlStages, SourcesLandRowsByTheDocumentsShape) {
  struct Case {
    const char* file;
    bool toml;
    const char* summary;
    const char* rows;
  } cases[] = {
      {"- {id: 1, name: a}\n- {id: 2, name: b}\n- {id: 3, name: c}\n", false,
       "Yaml: materialized 3 rows into node_1", R"([{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"}])"},
      {"id: 9\nname: z\n", false, "Yaml: materialized 1 rows into node_1", R"([{"id":9,"name":"z"}])"},
      {"b = 2\na = \"s\"\n", true, "Toml: materialized 1 rows into node_1", R"([{"a":"s","b":2}])"},
      // The sink's shape, an array of tables `rows` alone, is its rows; beside another key, or
      // holding values that are not tables, it is one row's column as any other key.
      {"[[rows]]\nid = 1\n[[rows]]\nid = 2\nx = \"b\"\n", true, "Toml: materialized 2 rows into node_1",
       R"([{"id":1,"x":null},{"id":2,"x":"b"}])"},
      {"title = \"t\"\n[[rows]]\nid = 1\n", true, "Toml: materialized 1 rows into node_1",
       R"([{"rows":[{"id":1}],"title":"t"}])"},
      {"rows = [1, 2]\n", true, "Toml: materialized 1 rows into node_1", R"([{"rows":[1,2]}])"},
  };
  // Every case uses the same file name and the same relation, so each landing has to replace the
  // previous table or old rows would appear in the SELECT. Columns are the union over the rows: in
  // the fourth case the first row has no x and gets NULL.
  for (const Case& c : cases) {
    const fs::path file = run_.dir() / "in.doc";
    write_file(file, c.file);
    auto r = run_.call("run_toml_yaml_source", source(file.string(), c.toml), "node_1");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.summary);
    EXPECT_EQ(run_.rows("SELECT * FROM node_1"), Json::parse(c.rows)) << c.file;
  }
  // A bare scalar is the only row.
  write_file(run_.dir() / "in.doc", "42\n");
  ASSERT_TRUE(run_.call("run_toml_yaml_source", source((run_.dir() / "in.doc").string(), false), "node_1"));
  EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM node_1"), Json::parse(R"([{"n":1}])"));
  // A TOML date-time is an object column, not a timestamp.
  write_file(run_.dir() / "in.doc", "at = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(run_.call("run_toml_yaml_source", source((run_.dir() / "in.doc").string(), true), "node_1"));
  // The pattern fixes the column's type as a struct with that one field name first and leaves the
  // field's own type open. A column landed as a timestamp would not match.
  EXPECT_EQ(run_.rows("SELECT typeof(\"at\") LIKE 'STRUCT(\"$__toml_private_datetime\" %' AS is_object FROM node_1"),
            Json::parse(R"([{"is_object":true}])"));
}

TEST_F(TomlYamlStages, SourceFailuresCarryTheirMessages) {
  const fs::path file = run_.dir() / "in.doc";
  const std::string p = file.string();
  // Bytes that are not UTF-8 count as a read failure, not a parse failure. An empty sequence
  // parses well and fails later, because there is neither a row nor a schema to give the columns
  // types.
  struct Case {
    const char* content;  // null: no file
    bool toml;
    std::string expected_start;
  } cases[] = {
      {nullptr, false, "query: Yaml source: read " + p + ": "},
      {nullptr, true, "query: Toml source: read " + p + ": "},
      {"a: [1\n", false, "query: yaml parse " + p + ": "},
      {"", false, "query: yaml parse " + p + ": "},
      {"a: 1\n---\nb: 2\n", false, "query: yaml parse " + p + ": "},
      {"a = = 1\n", true, "query: toml parse " + p + ": "},
      {"\xff\xfe: 1\n", false, "query: Yaml source: read " + p + ": stream did not contain valid UTF-8"},
      {"[]\n", false, "query: node_1: query returned 0 records and no schema is declared to type an empty result"},
      {"v = 1e999\n", true, "query: toml parse " + p + ": "},
      {"- {id: 1, amount: 1e999}\n", false,
       "query: yaml parse " + p + ": the number 1e999 at key [0].amount (line 1, column 19) is too large"},
  };
  for (const Case& c : cases) {
    // The old file goes first, so a case with null content really finds no file. An empty string
    // is different: it writes an empty file, which is read and then fails to parse.
    fs::remove(file);
    if (c.content) write_file(file, c.content);
    auto r = run_.call("run_toml_yaml_source", source(p, c.toml), "node_1");
    EXPECT_TRUE(error_text(r).starts_with(c.expected_start)) << error_text(r);
  }
}

TEST_F(TomlYamlStages, SinksWriteFilesTheSourcesReadBack) {
  // The second row holds the text true next to a real boolean column, so a missing quote would
  // change its type, and a NULL, which TOML can only leave out. The flag column still returns from
  // TOML because the first row has it, and the landing fills the gap with NULL.
  run_.sql("CREATE TABLE up AS SELECT * FROM (VALUES (1, 'a', true), (2, 'true', NULL)) t(id, name, flag)");
  for (bool toml : {false, true}) {
    const fs::path out = run_.dir() / (toml ? "rows.toml" : "rows.yaml");
    auto w = run_.call("run_toml_yaml_sink", sink(out.string(), toml), "up");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(*w, std::string(toml ? "Toml" : "Yaml") + ": wrote 2 rows to " + out.string());
    auto r = run_.call("run_toml_yaml_source", source(out.string(), toml, "back"), "back");
    ASSERT_TRUE(r) << r.error().display() << "\n" << read_file(out);
    if (toml) {
      // The same rows; a TOML table keeps no key order, so the columns come in name order.
      EXPECT_EQ(*r, "Toml: materialized 2 rows into back");
      EXPECT_EQ(run_.rows("SELECT * FROM back"),
                Json::parse(R"([{"flag":true,"id":1,"name":"a"},{"flag":null,"id":2,"name":"true"}])"))
          << read_file(out);
    } else {
      EXPECT_EQ(run_.rows("SELECT * FROM back"),
                Json::parse(R"([{"id":1,"name":"a","flag":true},{"id":2,"name":"true","flag":null}])"))
          << read_file(out);
    }
  }
  // No upstream rows: an empty sequence, or an empty rows array.
  run_.sql("CREATE TABLE none AS SELECT 1 AS id WHERE false");
  Json empty = sink((run_.dir() / "empty.yaml").string(), false);
  empty["relation"] = "none";
  EXPECT_EQ(*run_.call("run_toml_yaml_sink", empty, "none"), "Yaml: wrote 0 rows to " + empty["path"].get<std::string>());
  EXPECT_EQ(read_file(empty["path"].get<std::string>()), "[]\n");
  // Only the flag changes and the path still ends in .yaml, so the format follows the setting and
  // not the file name. The second write also has to replace the first one's text.
  empty["toml"] = true;
  ASSERT_TRUE(run_.call("run_toml_yaml_sink", empty, "none"));
  EXPECT_EQ(*toml_text_to_json(read_file(empty["path"].get<std::string>())), Json::parse(R"({"rows":[]})"));
}

TEST_F(TomlYamlStages, SinkFailuresLeaveTheOldFileWhole) {
  const fs::path out = run_.dir() / "rows.toml";
  write_file(out, "old = true\n");
  // The list's second element is NULL, so the rows can be queried but not serialized, and the
  // target must keep its old content.
  run_.sql("CREATE TABLE up AS SELECT [1, NULL] AS tags");
  auto r = run_.call("run_toml_yaml_sink", sink(out.string(), true), "up");
  EXPECT_EQ(error_text(r), "query: toml serialize: rows[0].tags[1]: TOML has no null value for an array element");
  EXPECT_EQ(read_file(out), "old = true\n");

  // The sink does not create a missing parent folder; the write fails and names the full path.
  const std::string missing = (run_.dir() / "no-such-folder" / "rows.yaml").string();
  auto w = run_.call("run_toml_yaml_sink", sink(missing, false), "up");
  EXPECT_TRUE(error_text(w).starts_with("query: Yaml sink: write " + missing + ": ")) << error_text(w);

  Json s = sink(out.string(), false);
  s["relation"] = "no_such_relation";
  auto q = run_.call("run_toml_yaml_sink", s, "no_such_relation");
  EXPECT_FALSE(q);
  EXPECT_EQ(read_file(out), "old = true\n");
  // Nothing but the target is left in the folder.
  std::size_t entries = 0;
  // Any name containing rows is counted, so a temporary file named after the target and left by
  // one of the failures would raise the count above 1.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(run_.dir()))
    if (e.path().filename().string().find("rows") != std::string::npos) ++entries;
  EXPECT_EQ(entries, 1u);
}

// An empty path and one that is not a string give the same error. The format is taken from the
// ending of the component's own name, so src.yaml gives false even for a path without a suffix.
// The leading blank in " a.toml" is kept, as paths are not trimmed.
TEST(TomlYamlSettings, PathIsRequiredAndTheFormatComesFromTheComponent) {
  EXPECT_EQ(toml_yaml_source_settings("src.yaml", "n", Json::parse(R"({"path":""})")).error().display(),
            "config: src.yaml: path required");
  EXPECT_EQ(toml_yaml_sink_settings("snk.toml", "up", Json::parse(R"({"path":7})")).error().display(),
            "config: snk.toml: path required");
  EXPECT_EQ(*toml_yaml_source_settings("src.toml", "n", Json::parse(R"({"path":" a.toml"})")),
            Json::parse(R"({"node_id":"n","path":" a.toml","toml":true})"));
  EXPECT_EQ((*toml_yaml_source_settings("src.yaml", "n", Json::parse(R"({"path":"a"})")))["toml"], false);
  EXPECT_EQ((*toml_yaml_sink_settings("snk.yaml", "up", Json::parse(R"({"path":"a"})")))["toml"], false);
}

}  // namespace
}  // namespace sorbel

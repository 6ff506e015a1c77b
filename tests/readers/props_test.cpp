/*
 * Checks the small helpers that reader and writer code leans on: lenient access to JSON
 * properties, the relation names of node ports, SQL for views and alias rewriting, and the setup
 * statements that run ahead of a query. All of it is plain input and output, with no files and no
 * DuckDB run. The property tests mostly settle what a missing, blank or wrongly typed value turns
 * into, since callers see an empty result there and not an exception.
 */
#include "engine/readers/props.h"
#include "engine/builders/node_inputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/readers/setup_sql.h"

namespace sorbel {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(PropReaders, LenientNumbersAndTexts) {
  // Numbers appear both as JSON numbers and as text, since the strict and the lenient readers
  // differ in just that.
  Json p = J(R"({"t":"  x ","blank":"   ","num":12,"s10":" 10 ","e":"1e3","neg":-1,"frac":1.5,
                 "ten":10,"p70000":70000,"p8080":"8080","pbig":"65536","f":" 2.5 "})");
  EXPECT_EQ(prop_trimmed_text(p, "t"), "x");
  EXPECT_EQ(prop_trimmed_text(p, "blank"), std::nullopt);
  // A number is not turned into text: the reader reports nothing instead of "12".
  EXPECT_EQ(prop_trimmed_text(p, "num"), std::nullopt);

  // The strict reader takes JSON numbers only, so the text " 10 " is refused here, while
  // prop_u64_lenient below trims and parses it to 10. Negative and fractional numbers are refused,
  // not rounded.
  EXPECT_EQ(value_as_u64(&p["s10"]), std::nullopt);
  EXPECT_EQ(value_as_u64(&p["ten"]), 10u);
  EXPECT_EQ(value_as_u64(&p["neg"]), std::nullopt);
  EXPECT_EQ(value_as_u64(&p["frac"]), std::nullopt);
  EXPECT_EQ(value_as_u64(nullptr), std::nullopt);
  EXPECT_EQ(prop_u64_lenient(p, "s10"), 10u);
  // Text in exponent form is not accepted as a whole number, even though 1e3 has a whole value.
  EXPECT_EQ(prop_u64_lenient(p, "e"), std::nullopt);
  EXPECT_EQ(prop_u64_or_zero(p, "missing"), 0u);

  // Values above 65535 give nothing. Cutting them to 16 bits would turn 65536 into port 0.
  EXPECT_EQ(prop_port(p, "p70000"), std::nullopt);
  EXPECT_EQ(prop_port(p, "p8080"), 8080);
  EXPECT_EQ(prop_port(p, "pbig"), std::nullopt);
  EXPECT_EQ(prop_f64_lenient(p, "f"), 2.5);
  EXPECT_EQ(prop_f64_lenient(p, "frac"), 1.5);

  // A properties value that is not an object finds nothing.
  EXPECT_EQ(prop_trimmed_text(Json(nullptr), "t"), std::nullopt);
  EXPECT_EQ(prop_u64_lenient(J("[1]"), "t"), std::nullopt);
}

TEST(PropReaders, RequireTextProp) {
  Json p = J(R"({"url":" http://x ","blank":" "})");
  // Trimming only serves to detect a blank value; the text itself is returned with its spaces. The
  // error is the same for a blank and a missing property.
  EXPECT_EQ(require_text_prop(p, "rest", "url"), " http://x ");
  EXPECT_EQ(require_text_prop(p, "rest", "blank").error(), "rest: blank required");
  EXPECT_EQ(require_text_prop(p, "rest", "nope").error(), "rest: nope required");
}

TEST(PropReaders, Lists) {
  Json p = J(R"({"s":" a, ,b ","a":[" a ",3,""],"raw":["x",1," y "],"num":5})");
  // Text is split at commas and an array is taken item by item. Both ways trim the pieces and drop
  // empty ones, and the array also drops items that are not text.
  EXPECT_EQ(prop_text_list(p, "s"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prop_text_list(p, "a"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(prop_text_list(p, "num"), std::vector<std::string>{});
  // Unlike prop_text_list, this one leaves spaces in place.
  EXPECT_EQ(prop_string_array(p, "raw"), (std::vector<std::string>{"x", " y "}));
  // nullopt means the property is not an array, while an array without any text gives an empty
  // list, so a caller can tell the two apart.
  EXPECT_EQ(prop_string_array(p, "s"), std::nullopt);
  EXPECT_EQ(prop_string_array(J(R"({"a":[1]})"), "a"), std::vector<std::string>{});
}

TEST(PropReaders, KeyValuePairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An empty key is skipped, a number becomes its text, and a nested object is kept as its JSON
  // text.
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":{"a":1,"":"x","b":"t","c":{"k":true}}})"), "o"),
            (Pairs{{"a", "1"}, {"b", "t"}, {"c", R"({"k":true})"}}));
  // In the list form an entry needs a key. One without a value gets an empty text, while one
  // without a key, or one that is no object, is dropped.
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":[{"key":"k"},{"value":"v"},{"key":"n","value":5},7]})"), "o"),
            (Pairs{{"k", ""}, {"n", "5"}}));
  EXPECT_EQ(prop_key_value_pairs(J(R"({"o":"a=b"})"), "o"), Pairs{});
}

TEST(PropReaders, ContractsList) {
  Json p = J(R"({"contracts":{"requireColumns":["id",2,"ts"],"pii":"email"}})");
  // The list is looked up inside the `contracts` object. Items that are not text are skipped, and
  // a single text is not taken for a list of one.
  EXPECT_EQ(contracts_list(&p, "requireColumns"), (std::vector<std::string>{"id", "ts"}));
  EXPECT_EQ(contracts_list(&p, "pii"), std::vector<std::string>{});
  EXPECT_EQ(contracts_list(nullptr, "pii"), std::vector<std::string>{});
}

// The reject and filter ports share one relation, case_2 and default each get their own, and every
// other port listed here, empty or absent included, falls back to the node's plain name.
TEST(PortRelations, ByPort) {
  struct Case { std::optional<std::string> port; const char* relation; };
  for (const auto& c : std::vector<Case>{{"reject", "n__reject"}, {"filter", "n__reject"},
                                         {"case_2", "n__case_2"}, {"default", "n__default"},
                                         {"main", "n"}, {"lookup_1", "n"}, {"", "n"},
                                         {std::nullopt, "n"}})
    EXPECT_EQ(port_relation_name("n", c.port), c.relation) << c.port.value_or("<none>");
}

// The ports sort as text, so main_10 comes before main_2: main gives a and b, main_1 gives e,
// main_10 gives c, main_2 gives d. "mainly" begins the same way but has no underscore after
// "main", so it is no main port.
TEST(PortRelations, MainPortsInByteOrder) {
  NodeInputs in{{"main_2", {"d"}}, {"main", {"a", "b"}}, {"main_10", {"c"}}, {"lookup", {"x"}},
                {"mainly", {"no"}}, {"main_1", {"e"}}};
  EXPECT_EQ(main_input_relations(in), (std::vector<std::string>{"a", "b", "e", "c", "d"}));
}

TEST(SqlHelpers, ViewsAndAliasRewrite) {
  EXPECT_EQ(alias_view_sql("a\"b", "rel"), R"(CREATE OR REPLACE VIEW "a""b" AS SELECT * FROM "rel")");
  // The condition is never true, so the view has its status column but no rows.
  EXPECT_EQ(status_view_sql("v", "it's"),
            R"(CREATE OR REPLACE VIEW "v" AS SELECT 'it''s' AS status WHERE 1=0)");
  // The alias is replaced only where the name ends: a following digit or underscore makes it
  // another name, so sorbel_src2 and sorbel_src_x stay.
  EXPECT_EQ(rewrite_source_alias("SELECT * FROM sorbel_src.t JOIN sorbel_src2 JOIN sorbel_src_x; DETACH sorbel_src", "S"),
            "SELECT * FROM S.t JOIN sorbel_src2 JOIN sorbel_src_x; DETACH S");
  // What stands before the name is not looked at.
  EXPECT_EQ(rewrite_source_alias("xsorbel_src", "S"), "xS");
}

TEST(SqlHelpers, SecretNamesAndSlots) {
  // The word is found anywhere in the name and in any letter case. The function answers whether
  // such a word is lacking, hence false for these.
  for (const char* secret : {"authToken", "clientSecret", "dbPassword", "APIKEY"})
    EXPECT_FALSE(name_lacks_secret_word(secret)) << secret;
  EXPECT_TRUE(name_lacks_secret_word("path"));
  EXPECT_TRUE(is_slot_name("slot_1"));
  EXPECT_FALSE(is_slot_name(""));
  // 63 characters is the longest name accepted. Capitals, hyphens and the empty name are refused.
  EXPECT_FALSE(is_slot_name(std::string(64, 'a')));
  EXPECT_TRUE(is_slot_name(std::string(63, 'a')));
  EXPECT_FALSE(is_slot_name("Slot"));
  EXPECT_FALSE(is_slot_name("a-b"));
}

TEST(SetupSql, FileFormatsNeedNothingAndFilesAttach) {
  Json none = Json::object();
  // An unknown id gives an empty setup as well, not an error.
  for (const char* id : {"src.csv", "src.tsv", "src.json", "src.parquet", "snk.csv", "snk.tsv",
                         "snk.json", "snk.jsonl", "snk.parquet", "xf.filter", "no.such.id"})
    EXPECT_EQ(build_setup_sql(id, none), "") << id;
  // A source is attached read-only as sorbel_src, the name that rewrite_source_alias looks for.
  // The sinks below are attached as sorbel_dst without READ_ONLY, since they have to be written.
  EXPECT_EQ(build_setup_sql("src.duckdb", J(R"({"database":"/d/it's.db"})")),
            "ATTACH '/d/it''s.db' AS sorbel_src (READ_ONLY); ");
  EXPECT_EQ(build_setup_sql("snk.sqlite", J(R"({"database":"x.db"})")),
            "ATTACH 'x.db' AS sorbel_dst (TYPE SQLITE); ");
  EXPECT_EQ(build_setup_sql("snk.duckdb", J(R"({"database":"x.db"})")), "ATTACH 'x.db' AS sorbel_dst; ");
  // Without a database there is nothing to attach, so the setup stays empty.
  EXPECT_EQ(build_setup_sql("src.duckdb", none), "");
  EXPECT_EQ(build_setup_sql("snk.excel", none), "LOAD excel; ");
  // A blank token counts as none, leaving just the statements that load the extension.
  EXPECT_EQ(build_setup_sql("src.huggingface", J(R"({"token":"   "})")), "INSTALL httpfs; LOAD httpfs; ");
}

}  // namespace
}  // namespace sorbel

// Helpers of the column builders that other areas call (workbook listing, sheet reads, XML
// names, spatial predicate, number texts), and the manifests that offer the builders' keys.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/columns/builders.h"
#include "engine/readers/excel_files.h"
#include "tests/readers/duckdb_cli_util.h"
#include "tests/support/manifest_keys.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

TEST(ExcelListing, KeepsWorkbooksInByteOrder) {
  testing_util::TempDir dir;
  for (const char* name : {"b.xlsx", "A.XLS", "notes.txt", "Sales_2024.XLSX", "report1.xls", "report12.xls"})
    std::ofstream(dir.file(name)) << "x";
  fs::create_directory(dir.path() / "folder.xlsx");  // listed like a file: entries are not tested for type

  auto names = [&](std::optional<std::string> pattern) {
    std::vector<std::string> out;
    for (const auto& p : list_excel_files(dir.path(), pattern)) out.push_back(fs::path(p).filename().string());
    return out;
  };
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"A.XLS", "Sales_2024.XLSX", "b.xlsx", "folder.xlsx",
                                                           "report1.xls", "report12.xls"}));
  EXPECT_EQ(list_excel_files(dir.path(), std::nullopt).front(), (dir.path() / "A.XLS").string());
  EXPECT_EQ(names("sales_*.xlsx"), (std::vector<std::string>{"Sales_2024.XLSX"}));
  EXPECT_EQ(names("report?.xls"), (std::vector<std::string>{"report1.xls"}));
  EXPECT_TRUE(names("*.xlsm").empty());
  EXPECT_TRUE(list_excel_files(dir.path() / "missing", std::nullopt).empty());
}

TEST(ExcelListing, WildcardMatchesWholeNames) {
  struct Case { std::string_view name, pattern; bool matches; };
  for (const Case& c : std::vector<Case>{{"abc", "a*c", true},    {"abc", "*", true},     {"", "*", true},
                                         {"abc", "a?", false},     {"abc", "*b", false},   {"aXbXc", "a*b*c", true},
                                         {"ABC.XLSX", "a*.xlsx", true}, {"é.xls", "?.xls", true}, {"ab", "ab**", true}})
    EXPECT_EQ(excel_name_matches(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

TEST(ExcelSheetSql, EscapesPathAndSheet) {
  EXPECT_EQ(excel_sheet_select_sql({"header = true", "all_varchar = true"}, true, "/d/o'k.xlsx", "Bob's"),
            "SELECT *, 'Bob''s' AS sheet_name FROM read_xlsx('/d/o''k.xlsx', sheet = 'Bob''s', header = true, "
            "all_varchar = true)");
  EXPECT_EQ(excel_sheet_select_sql({}, true, "a.xlsx", std::nullopt),
            "SELECT *, NULL AS sheet_name FROM read_xlsx('a.xlsx')");
  EXPECT_EQ(excel_sheet_select_sql({"range = 'A1:B2'"}, false, "a.xlsx", "S"),
            "SELECT * FROM read_xlsx('a.xlsx', sheet = 'S', range = 'A1:B2')");
}

TEST(XmlLocalName, StripsTheFirstPrefix) {
  EXPECT_EQ(xml_local_name("x:sheet"), "sheet");
  EXPECT_EQ(xml_local_name("sheet"), "sheet");
  EXPECT_EQ(xml_local_name("a:b:c"), "b:c");
}

TEST(SpatialPredicate, MapsRelationWordsExactly) {
  EXPECT_EQ(spatial_predicate(Json::parse(R"({"relation":"coveredby"})")), "ST_CoveredBy");
  EXPECT_EQ(spatial_predicate(Json::parse(R"({"relation":"Within"})")), "ST_Intersects");
  EXPECT_EQ(spatial_predicate(Json::parse(R"({"relation":"within"})")), "ST_Within");
  EXPECT_EQ(spatial_predicate(Json::parse(R"({"relation":3})")), "ST_Intersects");
  EXPECT_EQ(spatial_predicate(Json()), "ST_Intersects");
}

TEST(NumberTexts, PlainDecimalsWithoutExponent) {
  EXPECT_EQ(number_literal(5.0), "5");
  EXPECT_EQ(number_literal(7.5), "7.5");
  EXPECT_EQ(number_literal(-0.1), "-0.1");
  EXPECT_EQ(number_literal(1e30), "9223372036854775807");
  EXPECT_EQ(number_literal(1e-7), "0.0000001");
  EXPECT_EQ(plain_double_text(10.0), "10");
  EXPECT_EQ(plain_double_text(0.25), "0.25");
  EXPECT_EQ(plain_double_text(1e21), "1000000000000000000000");
  EXPECT_EQ(bucket_label_literal({"a", "b"}, 1, 1, "x"), "'b'");
  EXPECT_EQ(bucket_label_literal({"a"}, 1, 0, "<1"), "'<1'");
  EXPECT_EQ(unnest_options(Json::parse(R"({"keepParentNames":true})")), "");
  EXPECT_EQ(unnest_options(Json::parse(R"({"recursive":true,"keepParentNames":true})")),
            ", recursive := true, keep_parent_names := true");
}

// The measure and guard queries need the spatial extension, which this build cannot load; what
// runs here is the CRS read of a column whose type carries none.
TEST(GeometryCrsExpr, ReadsEmptyCrsOfAPlainColumn) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  auto r = testing_util::run_duckdb_script(
      dir, "CREATE TABLE t AS SELECT 'POINT(0 0)' AS g;\nSELECT " + geometry_crs_expr("t", "g") + " AS crs;\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"crs\":\"\""), std::string::npos) << r.out;
}

TEST(ColumnManifests, OfferThePropertiesTheBuildersRead) {
  const auto keys_by_id = testing_util::manifest_keys_by_component();
  struct Reads {
    std::string_view id;
    std::vector<std::string_view> keys;
  };
  const std::vector<Reads> kReads{
      {"xf.reorder", {"columns"}},
      {"xf.count", {}},
      {"xf.join.cross", {}},
      {"xf.join.spatial", {"leftGeomColumn", "rightGeomColumn", "relation", "joinType"}},
      {"xf.regex", {"column", "pattern", "outputColumn", "replacement"}},
      {"xf.regex.extract", {"column", "pattern", "outputColumn", "groupNames", "groupIndex"}},
      {"xf.regex.match", {"column", "pattern", "outputColumn"}},
      {"xf.case", {"column", "pattern", "outputColumn"}},
      {"xf.substring", {"column", "pattern", "outputColumn", "replacement"}},
      {"xf.concat", {"column", "pattern", "outputColumn"}},
      {"xf.split", {"column", "pattern", "outputColumn"}},
      {"xf.format", {"column", "pattern", "outputColumn"}},
      {"xf.trim", {"column", "outputColumn"}},
      {"xf.length", {"column", "outputColumn"}},
      {"xf.url.parse", {"column", "kind", "outputColumn"}},
      {"xf.ip.parse", {"column", "kind", "outputColumn"}},
      {"xf.hash", {"column", "algorithm", "outputColumn"}},
      {"xf.assert", {"predicate", "message"}},
      {"xf.geo.distance", {"geomColumn", "targetWkt", "outputColumn"}},
      {"xf.geo.length", {"geomColumn", "outputColumn"}},
      {"xf.geo.perimeter", {"geomColumn", "outputColumn"}},
      {"xf.geo.area", {"geomColumn", "outputColumn"}},
      {"xf.geo.buffer", {"geomColumn", "distance", "outputColumn"}},
      {"xf.geo.flip", {"geomColumn"}},
      {"xf.geo.intersects", {"geomColumn", "targetWkt", "outputColumn"}},
      {"xf.geo.setcrs", {"geomColumn", "crs"}},
      {"xf.geo.reproject", {"geomColumn", "sourceCrs", "targetCrs", "alwaysXy"}},
      {"xf.geo.create", {"source", "xColumn", "yColumn", "wktColumn", "wkbColumn", "crs", "removeSource", "outputColumn"}},
      {"xf.geo.clip", {"geomColumn", "clipGeomColumn"}},
      {"xf.geo.erase", {"geomColumn", "eraseGeomColumn"}},
      {"xf.num.round", {"column", "argument", "outputColumn"}},
      {"xf.num.mod", {"column", "argument", "outputColumn"}},
      {"xf.num.power", {"column", "argument", "outputColumn"}},
      {"xf.num.log", {"column", "argument", "outputColumn"}},
      {"xf.num.abs", {"column", "outputColumn"}},
      {"xf.num.sqrt", {"column", "outputColumn"}},
      {"xf.num.bucketize", {"column", "bounds", "labels", "low", "high", "buckets", "outputColumn"}},
      {"xf.num.zscore", {"column", "outputColumn"}},
      {"xf.num.clamp", {"column", "low", "high"}},
      {"xf.num.sign", {"column", "outputColumn"}},
      {"xf.row_hash", {"columns", "algorithm", "outputColumn"}},
      {"xf.audit", {"loadedAt", "loadedDate", "source", "batchId"}},
      {"xf.uuid", {"outputColumn"}},
      {"xf.arr.length", {"column", "outputColumn"}},
      {"xf.dt.bin", {"column", "unit", "count", "outputColumn"}},
      {"xf.dt.parse", {"column", "format", "outputColumn"}},
      {"xf.dt.format", {"column", "format", "outputColumn"}},
      {"xf.dt.extract", {"column", "unit", "outputColumn"}},
      {"xf.dt.trunc", {"column", "unit", "outputColumn"}},
      {"xf.dt.tz", {"column", "timezone", "outputColumn"}},
      {"xf.dt.add", {"column", "amount", "unit", "outputColumn"}},
      {"xf.dt.diff", {"startColumn", "endColumn", "unit", "outputColumn"}},
      {"xf.dt.now", {"outputColumn"}},
      {"xf.dt.epoch", {"column", "mode", "outputColumn"}},
      {"xf.json.parse", {"column", "outputColumn"}},
      {"xf.json.stringify", {"column", "outputColumn"}},
      {"xf.json.path", {"column", "path", "outputColumn"}},
      {"xf.json.flatten", {"column", "recursive", "keepParentNames"}},
      {"xf.json.merge", {"column", "secondColumn", "outputColumn"}},
      {"xf.json.array_agg", {"column", "groupBy", "outputColumn"}},
      {"xf.text.similarity", {"leftColumn", "rightColumn", "algorithm", "outputColumn"}},
      {"xf.text.base64", {"column", "mode", "outputColumn"}},
      {"xf.text.padding", {"column", "length", "fill", "side", "outputColumn"}},
      {"xf.text.match", {"column", "needle", "mode", "outputColumn"}},
      {"xf.text.reverse", {"column", "outputColumn"}},
      {"xf.text.repeat", {"column", "count", "outputColumn"}},
      {"xf.text.replace", {"column", "search", "replacement", "outputColumn"}},
      {"xf.text.slug", {"column", "outputColumn"}},
      {"xf.text.strip_html", {"column", "outputColumn"}},
      {"xf.text.tocolumns", {"column", "delimiter", "outputColumns", "dropSource"}},
      {"xf.compare", {"leftColumn", "rightColumn", "op", "outputColumn"}},
      {"xf.arr.element", {"column", "index", "outputColumn"}},
      {"xf.arr.distinct", {"column", "outputColumn"}},
      {"xf.arr.explode", {"column", "recursive", "keepParentNames"}},
      {"xf.arr.collect", {"valueColumn", "groupBy", "outputColumn"}},
      {"xf.arr.contains", {"column", "value", "outputColumn"}},
  };
  for (const Reads& r : kReads) {
    if (!keys_by_id.contains(r.id)) continue;  // the id-list test reports missing components
    testing_util::expect_manifest_offers(keys_by_id, r.id, r.keys);
  }
}

}  // namespace
}  // namespace sorbel

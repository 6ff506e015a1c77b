// The geometry steps end to end where DuckDB's spatial extension is not installed: the runner
// runs them on the geometry layer of our duckdb program (GEOS and PROJ), and every measure,
// predicate, repair, reprojection, overlay and join is compared with PostGIS, in a private
// PostgreSQL server started for these tests, over the same geometries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/private_postgres.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::ProcResult;
using e2e::pipeline_edge;
using e2e::pipeline_node;
using testing_pg::PrivatePostgres;

PrivatePostgres* g_gis = nullptr;
std::string g_gis_skip;

// Geometries of the planar layer (metres), one per id: a square with a hole, a line, a point,
// a bow-tie (self-intersecting, so invalid) and an empty geometry.
const std::vector<std::pair<int, std::string>> kShapes = {
    {1, "POLYGON((0 0,100 0,100 100,0 100,0 0),(10 10,20 10,20 20,10 20,10 10))"},
    {2, "LINESTRING(0 0,30 40,60 0)"},
    {3, "POINT(250 80)"},
    {4, "POLYGON((0 0,50 50,50 0,0 50,0 0))"},
    {5, "POLYGON((200 0,300 0,300 60,200 60,200 0))"},
};

// Places in longitude and latitude.
const std::vector<std::pair<int, std::string>> kPlaces = {
    {1, "POLYGON((13.30 52.45,13.50 52.45,13.50 52.56,13.30 52.56,13.30 52.45))"},
    {2, "LINESTRING(2.35 48.85,13.40 52.52)"},
    {3, "POINT(-74.0 40.7)"},
};

// Splits one CSV line (quotes as snk.csv writes them).
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
      else if (c == '"') quoted = false;
      else out.back() += c;
    } else if (c == '"') quoted = true;
    else if (c == ',') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// column name -> id -> value of a CSV the run wrote (the first column is the id).
std::map<std::string, std::map<int, std::string>> csv_by_id(const fs::path& path) {
  std::map<std::string, std::map<int, std::string>> out;
  auto lines = e2e::lines_of(e2e::read_text(path));
  if (lines.empty()) return out;
  auto header = csv_fields(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    auto f = csv_fields(lines[i]);
    for (std::size_t c = 0; c < header.size() && c < f.size(); ++c) out[header[c]][std::stoi(f[0])] = f[c];
  }
  return out;
}

// id -> value of "SELECT id, value ..." on the server (NULL as "").
std::map<int, std::string> pg_by_id(const std::string& select) {
  std::string joined = g_gis->scalar("SELECT string_agg(id || '=' || coalesce(v::text, ''), ';' ORDER BY id) FROM (" +
                                     select + ") q(id, v)");
  std::map<int, std::string> out;
  std::stringstream in(joined);
  std::string item;
  while (std::getline(in, item, ';')) {
    auto eq = item.find('=');
    if (eq != std::string::npos) out[std::stoi(item.substr(0, eq))] = item.substr(eq + 1);
  }
  return out;
}

void expect_close(const std::map<int, std::string>& ours, const std::map<int, std::string>& theirs, double rel,
                  const std::string& what) {
  ASSERT_FALSE(theirs.empty()) << what;
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (const auto& [id, want] : theirs) {
    ASSERT_TRUE(ours.contains(id)) << what << " id " << id;
    const std::string& got = ours.at(id);
    if (want.empty() || got.empty()) {
      EXPECT_EQ(got, want) << what << " id " << id;
      continue;
    }
    const double w = std::stod(want), g = std::stod(got);
    EXPECT_NEAR(g, w, std::max(1e-9, std::fabs(w) * rel)) << what << " id " << id;
  }
}

class GeometryRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_gis = new PrivatePostgres;
    g_gis_skip = g_gis->start();
    if (!g_gis_skip.empty()) return;
    std::string err = g_gis->try_sql("CREATE EXTENSION postgis");
    if (!err.empty()) {
      g_gis_skip = err;
      return;
    }
    for (auto [table, rows] : {std::pair{"shapes", &kShapes}, std::pair{"places", &kPlaces}}) {
      g_gis->try_sql(std::string("CREATE TABLE ") + table + " (id int, g geometry)");
      for (const auto& [id, wkt] : *rows)
        g_gis->try_sql(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(id) + ", ST_GeomFromText('" +
                       wkt + "'))");
    }
  }
  static void TearDownTestSuite() {
    g_gis->stop();
    delete g_gis;
    g_gis = nullptr;
  }
  void SetUp() override {
    if (g_gis_skip == "skip") GTEST_SKIP() << "PostgreSQL server binaries not found";
    ASSERT_TRUE(g_gis_skip.empty()) << g_gis_skip;
  }

  void write_csv(const std::string& name, const std::vector<std::pair<int, std::string>>& rows) {
    std::string text = "id,wkt\n";
    for (const auto& [id, wkt] : rows) text += std::to_string(id) + ",\"" + wkt + "\"\n";
    e2e::write_text(dir_.path() / name, text);
  }

  // Runs nodes and edges (JSON fragments) as p.json; the spatial extension is never downloaded.
  ProcResult run(const std::string& nodes, const std::string& edges) {
    std::string doc = "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}";
    e2e::write_text(dir_.path() / "p.json", doc);
    return e2e::run_runner({"--pipeline", "p.json"}, dir_.path(),
                           {{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", "0"}});
  }

  e2e::TempDir dir_;
};

// Writes the nodes and edges (JSON fragments) as p.json in `dir` and runs it with the real
// runner; the spatial extension is never downloaded.
ProcResult run_nodes(const fs::path& dir, const std::string& nodes, const std::string& edges) {
  e2e::write_text(dir / "p.json", "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}");
  return e2e::run_runner({"--pipeline", "p.json"}, dir, {{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", "0"}});
}

std::string chain(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 1; i < ids.size(); ++i) out += (out.empty() ? "" : ", ") + pipeline_edge(ids[i - 1], ids[i]);
  return out;
}

TEST_F(GeometryRun, PlanarMeasuresBufferAndTestsAgreeWithPostgis) {
  write_csv("shapes.csv", kShapes);
  std::string nodes = pipeline_node("src", "src.csv", R"J({"path": "shapes.csv"})J") + ", " +
                      pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})J") + ", " +
                      pipeline_node("area", "xf.geo.area", R"J({"geomColumn": "geom"})J") + ", " +
                      pipeline_node("len", "xf.geo.length", R"J({"geomColumn": "geom"})J") + ", " +
                      pipeline_node("per", "xf.geo.perimeter", R"J({"geomColumn": "geom"})J") + ", " +
                      pipeline_node("dist", "xf.geo.distance", R"J({"geomColumn": "geom", "targetWkt": "POINT(500 500)"})J") + ", " +
                      pipeline_node("hit", "xf.geo.intersects",
                           R"J({"geomColumn": "geom", "targetWkt": "POLYGON((40 40,240 40,240 90,40 90,40 40))"})J") + ", " +
                      pipeline_node("buf", "xf.geo.buffer", R"J({"geomColumn": "geom", "distance": 7.5})J") + ", " +
                      pipeline_node("barea", "xf.geo.area", R"J({"geomColumn": "buffer", "outputColumn": "buffer_area"})J") + ", " +
                      pipeline_node("valid", "qa.geomvalidate", R"J({"geometryColumn": "geom"})J") + ", " +
                      pipeline_node("empty", "qa.geomempty", R"J({"geometryColumn": "geom"})J") + ", " +
                      pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
  ProcResult r = run(nodes, chain({"src", "mk", "area", "len", "per", "dist", "hit", "buf", "barea", "valid",
                                   "empty", "out"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto got = csv_by_id(dir_.path() / "out.csv");
  expect_close(got["area"], pg_by_id("SELECT id, ST_Area(g) FROM shapes"), 1e-9, "area");
  expect_close(got["length"], pg_by_id("SELECT id, ST_Length(g) FROM shapes"), 1e-9, "length");
  expect_close(got["perimeter"], pg_by_id("SELECT id, ST_Perimeter(g) FROM shapes"), 1e-9, "perimeter");
  expect_close(got["distance"], pg_by_id("SELECT id, ST_Distance(g, 'POINT(500 500)') FROM shapes"), 1e-9, "distance");
  expect_close(got["buffer_area"], pg_by_id("SELECT id, ST_Area(ST_Buffer(g, 7.5)) FROM shapes"), 1e-9, "buffer area");
  EXPECT_EQ(got["intersects"][5], "true");
  EXPECT_EQ(got["intersects"][3], "false");
  EXPECT_EQ(got["is_valid"][4], "false");
  EXPECT_EQ(got["intersects"],
            pg_by_id("SELECT id, ST_Intersects(g, 'POLYGON((40 40,240 40,240 90,40 90,40 40))')::text::boolean::text "
                     "FROM shapes"));
  EXPECT_EQ(got["is_valid"], pg_by_id("SELECT id, ST_IsValid(g)::text FROM shapes"));
  EXPECT_EQ(got["is_empty"], pg_by_id("SELECT id, ST_IsEmpty(g)::text FROM shapes"));
  // The geometry leaves as WKT.
  EXPECT_EQ(got["geom"][3], "POINT (250 80)");
}

TEST_F(GeometryRun, DegreesAreMeasuredOnTheSpheroidAndReprojectedAsPostgisDoes) {
  write_csv("places.csv", kPlaces);
  std::string nodes =
      pipeline_node("src", "src.csv", R"J({"path": "places.csv"})J") + ", " +
      pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:4326"})J") + ", " +
      pipeline_node("area", "xf.geo.area", R"J({"geomColumn": "geom"})J") + ", " +
      pipeline_node("len", "xf.geo.length", R"J({"geomColumn": "geom"})J") + ", " +
      pipeline_node("proj", "xf.geo.reproject",
           R"J({"geomColumn": "geom", "sourceCrs": "EPSG:4326", "targetCrs": "EPSG:3857"})J") + ", " +
      pipeline_node("parea", "xf.geo.area", R"J({"geomColumn": "geom", "outputColumn": "mercator_area"})J") + ", " +
      pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
  ProcResult r = run(nodes, chain({"src", "mk", "area", "len", "proj", "parea", "out"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto got = csv_by_id(dir_.path() / "out.csv");
  expect_close(got["area"], pg_by_id("SELECT id, ST_Area(g::geography) FROM places"), 1e-6, "spheroid area");
  expect_close(got["length"], pg_by_id("SELECT id, ST_Length(g::geography) FROM places"), 1e-6, "spheroid length");
  // The reprojected column carries EPSG:3857 (metres), so the next area is planar.
  expect_close(got["mercator_area"], pg_by_id("SELECT id, ST_Area(ST_Transform(ST_SetSRID(g, 4326), 3857)) FROM places"),
               1e-9, "mercator area");
  const std::string point = got["geom"][3];
  double x = 0, y = 0;
  ASSERT_EQ(std::sscanf(point.c_str(), "POINT (%lf %lf)", &x, &y), 2) << point;
  EXPECT_NEAR(x, std::stod(g_gis->scalar("SELECT ST_X(ST_Transform(ST_SetSRID(g, 4326), 3857)) FROM places WHERE id = 3")), 1e-3);
  EXPECT_NEAR(y, std::stod(g_gis->scalar("SELECT ST_Y(ST_Transform(ST_SetSRID(g, 4326), 3857)) FROM places WHERE id = 3")), 1e-3);
}

TEST_F(GeometryRun, RepairClipEraseAndSpatialJoinAgreeWithPostgis) {
  write_csv("shapes.csv", kShapes);
  // Cutter: one square over the first shapes and one apart, overlapping shapes 1, 2, 4 and 5.
  write_csv("cut.csv", {{1, "POLYGON((50 -10,120 -10,120 60,50 60,50 -10))"}, {2, "POLYGON((280 50,400 50,400 90,280 90,280 50))"}});
  std::string nodes =
      pipeline_node("src", "src.csv", R"J({"path": "shapes.csv"})J") + ", " +
      pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})J") + ", " +
      pipeline_node("fix", "qa.geomrepair", R"J({"geometryColumn": "geom"})J") + ", " +
      pipeline_node("fa", "xf.geo.area", R"J({"geomColumn": "geom", "outputColumn": "fixed_area"})J") + ", " +
      pipeline_node("out", "snk.csv", R"J({"path": "fixed.csv"})J") + ", " +
      pipeline_node("csrc", "src.csv", R"J({"path": "cut.csv"})J") + ", " +
      pipeline_node("cmk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "outputColumn": "cg"})J") + ", " +
      pipeline_node("clip", "xf.geo.clip", R"J({"geomColumn": "geom", "clipGeomColumn": "cg"})J") + ", " +
      pipeline_node("clipa", "xf.geo.area", R"J({"geomColumn": "geom", "outputColumn": "clipped_area"})J") + ", " +
      pipeline_node("clipout", "snk.csv", R"J({"path": "clip.csv"})J") + ", " +
      pipeline_node("erase", "xf.geo.erase", R"J({"geomColumn": "geom", "eraseGeomColumn": "cg"})J") + ", " +
      pipeline_node("erasea", "xf.geo.area", R"J({"geomColumn": "geom", "outputColumn": "erased_area"})J") + ", " +
      pipeline_node("eraseout", "snk.csv", R"J({"path": "erase.csv"})J") + ", " +
      pipeline_node("join", "xf.join.spatial", R"J({"leftGeomColumn": "geom", "rightGeomColumn": "cg"})J") + ", " +
      pipeline_node("joinout", "snk.csv", R"J({"path": "join.csv"})J") + ", " +
      pipeline_node("rejout", "snk.csv", R"J({"path": "reject.csv"})J") + ", " +
      pipeline_node("ljoin", "xf.join.spatial", R"J({"leftGeomColumn": "geom", "rightGeomColumn": "cg", "joinType": "left"})J") +
      ", " + pipeline_node("ljoinout", "snk.csv", R"J({"path": "left.csv"})J");
  std::string edges = chain({"src", "mk", "fix", "fa", "out"}) + ", " + chain({"csrc", "cmk"}) + ", " +
                      pipeline_edge("fix", "clip") + ", " + pipeline_edge("cmk", "clip", "lookup") + ", " +
                      chain({"clip", "clipa", "clipout"}) + ", " + pipeline_edge("fix", "erase") + ", " +
                      pipeline_edge("cmk", "erase", "lookup") + ", " + chain({"erase", "erasea", "eraseout"}) + ", " +
                      pipeline_edge("fix", "join") + ", " + pipeline_edge("cmk", "join", "lookup") + ", " + pipeline_edge("join", "joinout") +
                      R"J(, {"id": "rej", "source": "join", "target": "rejout", "sourceHandle": "reject", "targetHandle": "main"})J" +
                      ", " + pipeline_edge("fix", "ljoin") + ", " + pipeline_edge("cmk", "ljoin", "lookup") + ", " + pipeline_edge("ljoin", "ljoinout");
  ProcResult r = run(nodes, edges);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  g_gis->try_sql("CREATE TABLE cut AS SELECT 1 AS id, 'POLYGON((50 -10,120 -10,120 60,50 60,50 -10))'::geometry AS g "
                 "UNION ALL SELECT 2, 'POLYGON((280 50,400 50,400 90,280 90,280 50))'::geometry");
  expect_close(csv_by_id(dir_.path() / "fixed.csv")["fixed_area"], pg_by_id("SELECT id, ST_Area(ST_MakeValid(g)) FROM shapes"),
               1e-9, "repaired area");
  const std::string fixed = "(SELECT id, ST_MakeValid(g) AS g FROM shapes)";
  expect_close(csv_by_id(dir_.path() / "clip.csv")["clipped_area"],
               pg_by_id("SELECT s.id, ST_Area(ST_Intersection(s.g, u.g)) FROM " + fixed +
                        " s, (SELECT ST_Union(g) AS g FROM cut) u WHERE ST_Intersects(s.g, u.g)"),
               1e-9, "clipped area");
  expect_close(csv_by_id(dir_.path() / "erase.csv")["erased_area"],
               pg_by_id("SELECT s.id, ST_Area(ST_Difference(s.g, u.g)) FROM " + fixed +
                        " s, (SELECT ST_Union(g) AS g FROM cut) u WHERE NOT ST_IsEmpty(ST_Difference(s.g, u.g))"),
               1e-9, "erased area");
  // The join's pairs, as "shape-cutter".
  std::vector<std::string> ours;
  auto lines = e2e::lines_of(e2e::read_text(dir_.path() / "join.csv"));
  ASSERT_FALSE(lines.empty());
  auto header = csv_fields(lines[0]);
  const auto cut_id = std::find(header.begin(), header.end(), "id_1") - header.begin();
  ASSERT_LT(static_cast<std::size_t>(cut_id), header.size()) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) ours.push_back(csv_fields(lines[i])[0] + "-" + csv_fields(lines[i])[cut_id]);
  std::sort(ours.begin(), ours.end());
  std::string theirs = g_gis->scalar("SELECT string_agg(s.id || '-' || c.id, ',' ORDER BY s.id || '-' || c.id) FROM " +
                                     fixed + " s JOIN cut c ON ST_Intersects(s.g, c.g)");
  std::string joined;
  for (const std::string& p : ours) joined += (joined.empty() ? "" : ",") + p;
  EXPECT_EQ(joined, theirs);
  EXPECT_EQ(joined, "1-1,2-1,4-1,5-2");
  // The reject side holds the one shape no cutter meets; the left join keeps it with no cutter.
  auto rejected = e2e::lines_of(e2e::read_text(dir_.path() / "reject.csv"));
  ASSERT_GE(rejected.size(), 2u);
  EXPECT_EQ(csv_fields(rejected[1])[0], "3");
  EXPECT_TRUE(rejected.size() == 2 || rejected[2].empty());
  std::vector<std::string> left_rows;
  for (const std::string& l : e2e::lines_of(e2e::read_text(dir_.path() / "left.csv")))
    if (!l.empty() && l.rfind("id,", 0) != 0) left_rows.push_back(csv_fields(l)[0] + "-" + csv_fields(l)[cut_id]);
  std::sort(left_rows.begin(), left_rows.end());
  EXPECT_EQ(left_rows, (std::vector<std::string>{"1-1", "2-1", "3-", "4-1", "5-2"}));
}

// The type words and the numbers of a WKT text: "POINT M" and {1, 2, 3} for "POINT M (1 2 3)".
std::pair<std::string, std::vector<double>> wkt_parts(const std::string& wkt) {
  std::string words;
  std::vector<double> numbers;
  for (std::size_t i = 0; i < wkt.size();) {
    const char c = wkt[i];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t end = i;
      while (end < wkt.size() && std::isalpha(static_cast<unsigned char>(wkt[end]))) ++end;
      words += (words.empty() ? "" : " ") + wkt.substr(i, end - i);
      i = end;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t used = 0;
      numbers.push_back(std::stod(wkt.substr(i), &used));
      i += used;
    } else {
      ++i;
    }
  }
  return {words, numbers};
}

// Measures a file carries pass through reprojection and repair as PostGIS keeps them: x and y
// reprojected, Z and M as they were, and the type still says M.
TEST_F(GeometryRun, MeasuresAFileCarriesSurviveReprojectionAndRepairAsInPostgis) {
  if (!fs::exists("/usr/bin/ogr2ogr")) GTEST_SKIP() << "ogr2ogr (gdal-bin) not installed";
  const std::vector<std::pair<int, std::string>> measured = {
      {1, "POINT M (13.4 52.5 7)"},
      {2, "LINESTRING ZM (2.35 48.85 10 1,13.4 52.52 20 2)"},
      {3, "POLYGON M ((13.3 52.45 1,13.5 52.45 2,13.5 52.56 3,13.3 52.56 4,13.3 52.45 1))"},
  };
  write_csv("measured.csv", measured);
  ProcResult made = e2e::run_program("/usr/bin/ogr2ogr",
                                     {"-f", "GPKG", "measured.gpkg", "measured.csv", "-oo", "GEOM_POSSIBLE_NAMES=wkt",
                                      "-oo", "KEEP_GEOM_COLUMNS=NO", "-a_srs", "EPSG:4326", "-nln", "measured"},
                                     dir_.path());
  ASSERT_EQ(made.code, 0) << made.err;
  std::string nodes =
      pipeline_node("src", "src.spatial", R"J({"path": "measured.gpkg"})J") + ", " +
      pipeline_node("proj", "xf.geo.reproject", R"J({"geomColumn": "geom", "sourceCrs": "EPSG:4326", "targetCrs": "EPSG:3857"})J") +
      ", " + pipeline_node("fix", "qa.geomrepair", R"J({"geometryColumn": "geom"})J") + ", " +
      pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
  ProcResult r = run(nodes, chain({"src", "proj", "fix", "out"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto got = csv_by_id(dir_.path() / "out.csv")["geom"];
  g_gis->try_sql("CREATE TABLE measured (id int, g geometry)");
  for (const auto& [id, wkt] : measured)
    g_gis->try_sql("INSERT INTO measured VALUES (" + std::to_string(id) + ", ST_GeomFromText('" + wkt + "'))");
  auto want = pg_by_id("SELECT id, ST_AsText(ST_Transform(ST_SetSRID(g, 4326), 3857)) FROM measured");
  ASSERT_EQ(want.size(), measured.size());
  for (const auto& [id, theirs] : want) {
    SCOPED_TRACE(id);
    auto [our_words, our_numbers] = wkt_parts(got[id]);
    auto [their_words, their_numbers] = wkt_parts(theirs);
    EXPECT_EQ(our_words, their_words) << got[id] << " / " << theirs;
    ASSERT_EQ(our_numbers.size(), their_numbers.size()) << got[id] << " / " << theirs;
    for (std::size_t i = 0; i < our_numbers.size(); ++i)
      EXPECT_NEAR(our_numbers[i], their_numbers[i], std::max(1e-6, std::fabs(their_numbers[i]) * 1e-12));
  }
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// Bad input, one pipeline each over a two-row CSV (id, wkt): src -> create from WKT (with the
// case's CRS) -> the case's step -> out.csv. No server is needed.
class GeometryBadInput : public ::testing::Test {
 protected:
  e2e::TempDir dir_;
};

TEST_F(GeometryBadInput, EachCaseFailsNamingWhatIsWrongOrReportsIt) {
  struct Case {
    std::string name;
    std::string wkt_row;     // the second row's WKT (the first is a valid point)
    std::string create;      // properties of xf.geo.create ("" to skip it and hand the text on)
    std::string step;        // component id of the step after it
    std::string step_props;
    bool ok;
    std::string expect;      // a text of the run's output (error) or of out.csv
  };
  const std::vector<Case> cases = {
      {"invalid WKT names the value", "POINT(1 nope)", R"J({"source": "wkt", "wktColumn": "wkt"})J", "qa.geomempty",
       R"J({"geometryColumn": "geom"})J", false, "'POINT(1 nope)' is not valid WKT"},
      {"the validity check reports text that does not parse", "POLYGON((0 0,1", "", "qa.geomvalidate",
       R"J({"geometryColumn": "wkt"})J", true, "2,\"POLYGON((0 0,1\",false"},
      {"an unknown CRS names both CRSs", "POINT(3 4)", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:4326"})J",
       "xf.geo.reproject", R"J({"geomColumn": "geom", "sourceCrs": "EPSG:4326", "targetCrs": "EPSG:999999"})J", false,
       "cannot transform from 'EPSG:4326' to 'EPSG:999999': 'EPSG:999999' is not a coordinate reference system"},
      {"a measure without a CRS gives the measure's own message", "POINT(3 4)",
       R"J({"source": "wkt", "wktColumn": "wkt"})J", "xf.geo.area", R"J({"geomColumn": "geom"})J", false,
       "xf.geo.area: input geometry does not have a valid Coordinate Reference System (CRS). Assign a CRS before "
       "performing spatial measurements: set crs on the Create Geometry step that makes it, add a Set CRS step "
       "(xf.geo.setcrs) before this one"},
      {"a CRS PROJ does not know is refused by the step that names it", "POINT(3 4)",
       R"J({"source": "wkt", "wktColumn": "wkt"})J", "xf.geo.setcrs", R"J({"geomColumn": "geom", "crs": "EPSG:999999"})J",
       false, "xf.geo.setcrs: PROJ does not know the coordinate reference system 'EPSG:999999'"},
      // A misspelt CRS stamped by Create Geometry is its own failure, not the measure's "no CRS".
      {"a misspelt CRS on Create Geometry is refused there, naming the value", "POINT(3 4)",
       R"J({"source": "wkt", "wktColumn": "wkt", "crs": "ESPG:4326"})J", "xf.geo.area", R"J({"geomColumn": "geom"})J",
       false, "mk: Invalid Input Error: xf.geo.create: PROJ does not know the coordinate reference system 'ESPG:4326'"},
      {"a WKT with M and too few numbers names the value", "POINT M (1 2)", R"J({"source": "wkt", "wktColumn": "wkt"})J",
       "qa.geomempty", R"J({"geometryColumn": "geom"})J", false,
       "'POINT M (1 2)' is not valid WKT: a coordinate needs 3 numbers"},
      {"a repair that cannot keep M refuses", "POLYGON M ((0 0 1,50 50 2,50 0 3,0 50 4,0 0 1))",
       R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})J", "qa.geomrepair",
       R"J({"geometryColumn": "geom"})J", false,
       "ST_MakeValid: the geometry is not valid and carries M values (measures), which its repair cannot keep"},
      {"a valid geometry with M passes a repair unchanged", "LINESTRING M (0 0 1,5 5 2)",
       R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})J", "qa.geomrepair",
       R"J({"geometryColumn": "geom"})J", true, "2,\"LINESTRING M (0 0 1, 5 5 2)\""},
      {"an empty geometry measures zero and is flagged empty", "POLYGON EMPTY",
       R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:3857"})J", "xf.geo.area", R"J({"geomColumn": "geom"})J",
       true, "2,POLYGON EMPTY,0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_text(dir_.path() / "in.csv", "id,wkt\n1,\"POINT(1 2)\"\n2,\"" + c.wkt_row + "\"\n");
    std::string nodes = pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " + pipeline_node("step", c.step, c.step_props) +
                        ", " + pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
    std::string edges = chain({"step", "out"});
    if (c.create.empty()) {
      edges += ", " + pipeline_edge("src", "step");
    } else {
      nodes += ", " + pipeline_node("mk", "xf.geo.create", c.create);
      edges += ", " + chain({"src", "mk", "step"});
    }
    e2e::write_text(dir_.path() / "p.json", "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}");
    std::error_code gone;
    fs::remove(dir_.path() / "out.csv", gone);
    ProcResult r = e2e::run_runner({"--pipeline", "p.json"}, dir_.path(),
                                   {{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", "0"}});
    if (c.ok) {
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(e2e::read_text(dir_.path() / "out.csv").find(c.expect), std::string::npos)
          << e2e::read_text(dir_.path() / "out.csv");
    } else {
      EXPECT_NE(r.code, 0);
      EXPECT_NE((r.out + r.err).find(c.expect), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// Spatial files read through GDAL on the layer: each file is written by ogr2ogr (gdal-bin) from
// the same GeoJSON, then read by the node into out.csv.
class SpatialFileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ogr2ogr")) GTEST_SKIP() << "ogr2ogr (gdal-bin) not installed";
    e2e::write_text(dir_.path() / "shapes.geojson",
                    R"J({"type": "FeatureCollection", "features": [
{"type": "Feature", "properties": {"name": "square", "rank": 1, "size": 2.5},
 "geometry": {"type": "Polygon", "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}},
{"type": "Feature", "properties": {"name": "spot", "rank": 2, "size": null},
 "geometry": {"type": "Point", "coordinates": [5, 6]}}]})J");
  }
  ProcResult run_source(const std::string& component, const std::string& props) {
    std::string nodes = pipeline_node("src", component, props) + ", " + pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
    e2e::write_text(dir_.path() / "p.json", "{\"nodes\": [" + nodes + "], \"edges\": [" + pipeline_edge("src", "out") + "]}");
    return e2e::run_runner({"--pipeline", "p.json"}, dir_.path(),
                           {{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", "0"}});
  }
  e2e::TempDir dir_;
};

TEST_F(SpatialFileRun, EveryDriverGivesTheSameRows) {
  const std::string square = "square,1,2.5,\"POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))\"";
  const std::string spot = "spot,2,,POINT (5 6)";
  struct Case {
    std::string driver, file, component, extra;
    std::vector<std::string> ogr_args;  // a File Geodatabase layer holds one geometry type
    std::vector<std::string> rows;      // sorted: FlatGeobuf keeps its spatial index's order
  };
  const std::vector<Case> cases = {
      {"GeoJSON", "copy.geojson", "src.spatial", "", {}, {spot, square}},
      {"GPKG", "shapes.gpkg", "src.spatial", "", {}, {spot, square}},
      {"FlatGeobuf", "shapes.fgb", "src.spatial", "", {}, {spot, square}},
      // The File Geodatabase stores the square as a multipolygon, its ring turned clockwise.
      {"OpenFileGDB", "shapes.gdb", "src.gdb", R"J(, "layer": "shapes")J", {"-where", "rank = 1", "-nlt", "POLYGON"},
       {"square,1,2.5,\"MULTIPOLYGON (((0 0, 0 2, 2 2, 2 0, 0 0)))\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    std::vector<std::string> args = {"-f", c.driver, c.file, "shapes.geojson", "-nln", "shapes"};
    args.insert(args.end(), c.ogr_args.begin(), c.ogr_args.end());
    ProcResult made = e2e::run_program("/usr/bin/ogr2ogr", args, dir_.path());
    ASSERT_EQ(made.code, 0) << made.err;
    ProcResult r = run_source(c.component, R"J({"path": ")J" + c.file + "\"" + c.extra + "}");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto lines = e2e::lines_of(e2e::read_text(dir_.path() / "out.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "name,rank,size,geom");
    std::vector<std::string> rows;
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty()) rows.push_back(lines[i]);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.rows);
  }
}

TEST_F(SpatialFileRun, AFileGdalCannotOpenOrAMissingLayerIsNamed) {
  e2e::write_text(dir_.path() / "junk.gpkg", "not a geopackage");
  ProcResult junk = run_source("src.spatial", R"J({"path": "junk.gpkg"})J");
  EXPECT_NE(junk.code, 0);
  EXPECT_NE(junk.out.find("GDAL cannot open 'junk.gpkg'"), std::string::npos) << junk.out << junk.err;
  ProcResult missing = run_source("src.spatial", R"J({"path": "nowhere.gpkg"})J");
  EXPECT_NE(missing.out.find("GDAL cannot open 'nowhere.gpkg': No such file or directory"), std::string::npos)
      << missing.out;
  ASSERT_EQ(e2e::run_program("/usr/bin/ogr2ogr", {"-f", "GPKG", "shapes.gpkg", "shapes.geojson", "-nln", "shapes"},
                             dir_.path()).code, 0);
  ProcResult layer = run_source("src.gdb", R"J({"path": "shapes.gpkg", "layer": "roads"})J");
  EXPECT_NE(layer.out.find("the file has no layer named 'roads'"), std::string::npos) << layer.out;
  // A path is only ever a local file: no GDAL virtual file system reaches the network.
  ProcResult remote = run_source("src.spatial", R"J({"path": "/vsicurl/http://127.0.0.1:1/x.gpkg"})J");
  EXPECT_NE(remote.out.find("only local files are read"), std::string::npos) << remote.out;
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// snk.spatial on the layer: the file is written through GDAL and read back with ogrinfo.
TEST_F(SpatialFileRun, TheSinkWritesFilesOgrinfoReads) {
  e2e::write_text(dir_.path() / "in.csv",
                  "id,name,day,wkt\n1,square,2026-01-02,\"POLYGON((0 0,2 0,2 2,0 2,0 0))\"\n2,spot,,\"POINT(5 6)\"\n");
  struct Case {
    std::string driver, file;
  };
  for (const Case& c : {Case{"GPKG", "out.gpkg"}, Case{"GeoJSON", "out.geojson"}, Case{"FlatGeobuf", "out.fgb"}}) {
    SCOPED_TRACE(c.driver);
    std::string nodes = pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " +
                        pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:4326"})J") +
                        ", " + pipeline_node("out", "snk.spatial", R"J({"path": ")J" + c.file + R"J(", "driver": ")J" + c.driver + "\"}");
    e2e::write_text(dir_.path() / "p.json",
                    "{\"nodes\": [" + nodes + "], \"edges\": [" + chain({"src", "mk", "out"}) + "]}");
    ProcResult r = e2e::run_runner({"--pipeline", "p.json"}, dir_.path(),
                                   {{"SORBEL_WORKSPACE", std::nullopt}, {"SORBEL_EXTENSION_DOWNLOADS", "0"}});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // The rows written are counted, though the count reads a view of the geometry layer's
    // functions that its statement does not name.
    EXPECT_EQ(e2e::node_line(r.out, "out"), "ok (2 rows)") << r.out;
    ProcResult info = e2e::run_program("/usr/bin/ogrinfo", {"-al", c.file}, dir_.path());
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("Feature Count: 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ID[\"EPSG\",4326]"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("name (String) = square"), std::string::npos) << info.out;
    // A date is written as its text (which GeoJSON's reader takes for a date again).
    EXPECT_TRUE(info.out.find("day (String) = 2026-01-02") != std::string::npos ||
                info.out.find("day (Date) = 2026/01/02") != std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("POINT (5 6)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("POLYGON ((0 0,2 0,2 2,0 2,0 0))"), std::string::npos) << info.out;
  }
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The file's CRS travels in the geometry column's type: a layer in metres is measured planar
// with no Define Projection step in between.
TEST_F(SpatialFileRun, TheFileCrsTravelsWithTheGeometry) {
  ASSERT_EQ(e2e::run_program("/usr/bin/ogr2ogr", {"-f", "GPKG", "metres.gpkg", "shapes.geojson", "-nln", "shapes",
                                                  "-a_srs", "EPSG:3857"},
                             dir_.path()).code, 0);
  std::string nodes = pipeline_node("src", "src.spatial", R"J({"path": "metres.gpkg"})J") + ", " +
                      pipeline_node("area", "xf.geo.area", R"J({"geomColumn": "geom"})J") + ", " +
                      pipeline_node("out", "snk.csv", R"J({"path": "out.csv"})J");
  ProcResult r = run_nodes(dir_.path(), nodes, chain({"src", "area", "out"}));
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string text = e2e::read_text(dir_.path() / "out.csv");
  EXPECT_NE(text.find("square,1,2.5,\"POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))\",4.0"), std::string::npos) << text;
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The features ogrinfo -al prints, each as its lines ("name = value" without the field's type,
// then the geometry), in file order.
std::vector<std::vector<std::string>> ogr_features(const std::string& info) {
  std::vector<std::vector<std::string>> features;
  for (const std::string& line : e2e::lines_of(info)) {
    if (line.starts_with("OGRFeature(")) {
      features.emplace_back();
      continue;
    }
    if (features.empty() || !line.starts_with("  ")) continue;
    std::string item = line.substr(2);
    const auto open = item.find(" ("), close = item.find(") = ");
    if (open != std::string::npos && close != std::string::npos && open < close) item.erase(open, close + 1 - open);
    features.back().push_back(item);
  }
  return features;
}

// Runs src.csv (in.csv) -> xf.geo.create from its wkt column -> the sink, in `dir`.
e2e::ProcResult run_to_sink(const fs::path& dir, const std::string& sink, const std::string& sink_props,
                            const std::string& crs = "EPSG:4326") {
  std::string nodes = pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " +
                      pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": ")J" + crs + "\"}") +
                      ", " + pipeline_node("out", sink, sink_props);
  return run_nodes(dir, nodes, chain({"src", "mk", "out"}));
}

// GPX holds points as waypoints, lines as routes and multi-lines as tracks: each file reads as
// ogr2ogr's of the same rows (every column kept, those outside GPX's own elements as its
// extensions); a polygon, or coordinates that are not WGS84 longitudes and latitudes, are refused
// naming why, and no file is left.
TEST_F(SpatialFileRun, GpxWaypointsRoutesAndTracksReadAsOgr2ogrWritesThem) {
  struct Case {
    std::string name, first, second, geojson_first, geojson_second, layer;
  };
  const std::vector<Case> cases = {
      {"waypoints", "POINT(1.5 2.5)", "POINT(3 4)", R"("Point", "coordinates": [1.5, 2.5])",
       R"("Point", "coordinates": [3, 4])", "waypoints"},
      {"routes", "LINESTRING(0 0,1 1)", "LINESTRING(2 2,3 3,4 5)", R"("LineString", "coordinates": [[0, 0], [1, 1]])",
       R"("LineString", "coordinates": [[2, 2], [3, 3], [4, 5]])", "routes"},
      {"tracks", "MULTILINESTRING((0 0,1 1),(2 2,3 3))", "MULTILINESTRING((5 5,6 6))",
       R"("MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[2, 2], [3, 3]]])",
       R"("MultiLineString", "coordinates": [[[5, 5], [6, 6]]])", "tracks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_text(dir_.path() / "in.csv", "name,desc,score,wkt\nalpha,first one,1.5,\"" + c.first +
                                                "\"\nbeta,,2,\"" + c.second + "\"\n");
    e2e::write_text(dir_.path() / "ref.geojson", R"J({"type": "FeatureCollection", "features": [
{"type": "Feature", "properties": {"name": "alpha", "desc": "first one", "score": 1.5}, "geometry": {"type": )J" +
                                                     c.geojson_first + R"J(}},
{"type": "Feature", "properties": {"name": "beta", "desc": null, "score": 2.0}, "geometry": {"type": )J" +
                                                     c.geojson_second + "}}]}");
    std::error_code ec;
    fs::remove(dir_.path() / "out.gpx", ec);
    fs::remove(dir_.path() / "ref.gpx", ec);
    ProcResult r = run_to_sink(dir_.path(), "snk.spatial", R"J({"path": "out.gpx", "driver": "GPX"})J");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(e2e::node_line(r.out, "out"), "ok (2 rows)") << r.out;
    ASSERT_EQ(e2e::run_program("/usr/bin/ogr2ogr", {"-f", "GPX", "-dsco", "GPX_USE_EXTENSIONS=YES", "ref.gpx", "ref.geojson"},
                               dir_.path())
                  .code,
              0);
    auto ours = ogr_features(e2e::run_program("/usr/bin/ogrinfo", {"out.gpx", c.layer}, dir_.path()).out);
    auto theirs = ogr_features(e2e::run_program("/usr/bin/ogrinfo", {"ref.gpx", c.layer}, dir_.path()).out);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(std::find(ours[0].begin(), ours[0].end(), "ogr_score = 1.5"), ours[0].end());
  }
  struct Refused {
    std::string wkt, crs, shown;
  };
  for (const Refused& c : {Refused{"POLYGON((0 0,1 0,1 1,0 0))", "EPSG:4326", "is a Polygon, which a GPX file cannot hold"},
                           Refused{"POINT(500000 4000000)", "EPSG:32631", "a GPX file holds WGS84 longitudes and latitudes"}}) {
    SCOPED_TRACE(c.shown);
    e2e::write_text(dir_.path() / "in.csv", "name,wkt\na,\"" + c.wkt + "\"\n");
    std::error_code ec;
    fs::remove(dir_.path() / "out.gpx", ec);
    ProcResult r = run_to_sink(dir_.path(), "snk.spatial", R"J({"path": "out.gpx", "driver": "GPX"})J", c.crs);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_.path() / "out.gpx"));
  }
}

// A KML placemark holds Name and Description before any column is added: each column lands in
// the field of its name, as ogr2ogr puts the same rows.
TEST_F(SpatialFileRun, KmlFieldsHoldTheValuesOgr2ogrPutsThere) {
  e2e::write_text(dir_.path() / "in.csv",
                  "id,name,kind,description,score,wkt\n1,alpha,a,first one,1.5,\"POINT(1 2)\"\n"
                  "2,beta,,second,2.5,\"POINT(3 4)\"\n");
  e2e::write_text(dir_.path() / "ref.geojson", R"J({"type": "FeatureCollection", "features": [
{"type": "Feature", "properties": {"id": 1, "name": "alpha", "kind": "a", "description": "first one", "score": 1.5},
 "geometry": {"type": "Point", "coordinates": [1, 2]}},
{"type": "Feature", "properties": {"id": 2, "name": "beta", "kind": null, "description": "second", "score": 2.5},
 "geometry": {"type": "Point", "coordinates": [3, 4]}}]})J");
  ProcResult r = run_to_sink(dir_.path(), "snk.spatial", R"J({"path": "out.kml", "driver": "KML"})J");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(e2e::run_program("/usr/bin/ogr2ogr", {"-f", "KML", "ref.kml", "ref.geojson"}, dir_.path()).code, 0);
  auto ours = ogr_features(e2e::run_program("/usr/bin/ogrinfo", {"-al", "out.kml"}, dir_.path()).out);
  auto theirs = ogr_features(e2e::run_program("/usr/bin/ogrinfo", {"-al", "ref.kml"}, dir_.path()).out);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours, theirs);
  EXPECT_NE(std::find(ours[0].begin(), ours[0].end(), "Name = alpha"), ours[0].end());
  EXPECT_NE(std::find(ours[0].begin(), ours[0].end(), "description = first one"), ours[0].end());
}

// GeoParquet's metadata takes a CRS as PROJJSON only: the sink writes the column's CRS so, and
// the file read back is measured in that CRS's unit.
TEST_F(SpatialFileRun, GeoParquetCarriesTheCrsAsProjjson) {
  e2e::write_text(dir_.path() / "in.csv", "id,wkt\n1,\"POLYGON((0 0,2 0,2 2,0 2,0 0))\"\n");
  ProcResult r = run_to_sink(dir_.path(), "snk.spatial", R"J({"path": "out.parquet", "driver": "GeoParquet"})J",
                             "EPSG:3857");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ProcResult meta = e2e::run_program(
      e2e::duckdb_bin(),
      {"-noheader", "-c",
       "SELECT json_extract(decode(value), '$.columns.geom.crs.id') FROM parquet_kv_metadata('out.parquet') "
       "WHERE decode(key) = 'geo'"},
      dir_.path());
  ASSERT_EQ(meta.code, 0) << meta.err;
  EXPECT_EQ(meta.out, "{\"authority\":\"EPSG\",\"code\":3857}\n");
  std::string nodes = pipeline_node("src", "src.parquet", R"J({"path": "out.parquet"})J") + ", " +
                      pipeline_node("area", "xf.geo.area", R"J({"geomColumn": "geom"})J") + ", " +
                      pipeline_node("back", "snk.csv", R"J({"path": "back.csv"})J");
  ProcResult back = run_nodes(dir_.path(), nodes, chain({"src", "area", "back"}));
  ASSERT_EQ(back.code, 0) << back.out << back.err;
  EXPECT_NE(e2e::read_text(dir_.path() / "back.csv").find(",4.0"), std::string::npos)
      << e2e::read_text(dir_.path() / "back.csv");
}

// A value a spatial format would store as something else fails the sink, naming the column:
// GeoPackage keeps NaN as NULL, GDAL's GeoJSON writers leave non-finite reals out and write a
// JSON-shaped text as JSON, FlatGeobuf drops a feature without a geometry.
TEST_F(SpatialFileRun, AValueTheFormatWouldChangeFailsTheSinkNamingTheColumn) {
  struct Case {
    std::string driver, file, select, message;
  };
  const std::vector<Case> cases = {
      {"GPKG", "out.gpkg", "'NaN'::DOUBLE AS x", "row 1: column \"x\" holds NaN, which a GeoPackage stores as NULL"},
      {"GeoJSON", "out.geojson", "'-Infinity'::DOUBLE AS x",
       "row 1: column \"x\" holds -Infinity, which GDAL's GeoJSON writer leaves out"},
      {"GeoJSON", "out.geojson", "'[1, 2]' AS t",
       "row 1: the text of column \"t\" begins with [ and ends with ], which GDAL's GeoJSON writer writes as a JSON value"},
      {"FlatGeobuf", "out.fgb", "1 AS x",
       "row 1: column \"geom\" is NULL, and a FlatGeobuf feature cannot be without a geometry"},
      {"ESRI Shapefile", "out.shp", "", "an ESRI Shapefile needs a geometry column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver + ": " + c.select);
    // in.csv -> the case's column added -> its geometry made from WKT (NULL for FlatGeobuf) -> the
    // sink; the shapefile gets the rows without a geometry column.
    const bool geometry = !c.select.empty();
    std::string nodes =
        pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " +
        pipeline_node("v", "code.sql",
             geometry ? R"J({"sql": "SELECT *, )J" + c.select + R"J( FROM input"})J" : R"J({"sql": "SELECT id FROM input"})J") +
        ", " + (geometry ? pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt"})J") + ", " : "") +
        pipeline_node("out", "snk.spatial", R"J({"path": ")J" + c.file + R"J(", "driver": ")J" + c.driver + "\"}");
    e2e::write_text(dir_.path() / "in.csv", c.driver == "FlatGeobuf" ? "id,wkt\n1,\n" : "id,wkt\n1,\"POINT(1 2)\"\n");
    const std::string edges = geometry ? chain({"src", "v", "mk", "out"}) : chain({"src", "v", "out"});
    ProcResult r = run_nodes(dir_.path(), nodes, edges);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("out: Error: COPY to '" + c.file + "'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

// The files under `dir` whose name (relative to `dir`) begins with `prefix`, each with its size
// and a hash of its bytes.
std::map<std::string, std::string> files_named(const fs::path& dir, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (!entry.is_regular_file() || !name.starts_with(prefix)) continue;
    const std::string bytes = e2e::read_text(entry.path());
    out[name] = std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
  }
  return out;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files) out.push_back(name);
  return out;
}

// Every entry below `dir` whose name marks it as a writer's partial file or folder.
std::vector<std::string> partial_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".sorbel-partial-") != std::string::npos)
      out.push_back(fs::relative(entry.path(), dir).string());
  return out;
}

// A write that the format refuses in its last row leaves every file of the earlier write as it
// was and nothing of its own; a good write replaces the whole set, companions the new write does
// not make included (a stale .cpg would have the new table read in the old encoding), and in a
// folder target only the layer's own files, never a file of the user's beside them.
TEST_F(SpatialFileRun, AFailedWriteLeavesTheEarlierFilesAndAGoodOneReplacesThem) {
  struct Case {
    std::string name, driver, path, prefix, first_extra;
    std::vector<std::string> first_set, last_set;
    std::string refused_rows, refusal;
  };
  const std::vector<Case> cases = {
      {"one file", "GPKG", "one.gpkg", "one.", "", {"one.gpkg"}, {"one.gpkg"},
       "1,1.5,\"POINT(1 2)\"\n2,NaN,\"POINT(3 4)\"\n", "row 2: column \"x\" holds NaN"},
      {"a Shapefile's set", "ESRI Shapefile", "set.shp", "set.", R"J(, "encoding": "UTF-8")J",
       {"set.cpg", "set.dbf", "set.prj", "set.shp", "set.shx"}, {"set.dbf", "set.prj", "set.shp", "set.shx"},
       "1,1.5,\"POINT(1 2)\"\n2,2.5,\"LINESTRING(0 0,1 1)\"\n", "row 2: "},
      {"a folder target", "ESRI Shapefile", "roads", "roads/", "",
       {"roads/notes.txt", "roads/roads.dbf", "roads/roads.prj", "roads/roads.shp", "roads/roads.shx"},
       {"roads/notes.txt", "roads/roads.dbf", "roads/roads.prj", "roads/roads.shp", "roads/roads.shx"},
       "1,1.5,\"POINT(1 2)\"\n2,2.5,\"LINESTRING(0 0,1 1)\"\n", "row 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / c.path);
    auto write = [&](const std::string& rows, const std::string& extra) {
      e2e::write_text(dir_.path() / "in.csv", "id,x,wkt\n" + rows);
      std::string nodes =
          pipeline_node("src", "src.csv", R"J({"path": "in.csv"})J") + ", " +
          pipeline_node("v", "code.sql", R"J({"sql": "SELECT CAST(id AS INTEGER) AS id, CAST(x AS DOUBLE) AS x, wkt FROM input"})J") +
          ", " + pipeline_node("mk", "xf.geo.create", R"J({"source": "wkt", "wktColumn": "wkt", "crs": "EPSG:4326"})J") +
          ", " + pipeline_node("out", "snk.spatial", R"J({"path": ")J" + c.path + R"J(", "driver": ")J" + c.driver + "\"" + extra + "}");
      return run_nodes(dir_.path(), nodes, chain({"src", "v", "mk", "out"}));
    };
    ProcResult first = write("1,1.5,\"POINT(1 2)\"\n2,2.5,\"POINT(3 4)\"\n", c.first_extra);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    if (c.path == "roads") e2e::write_text(dir_.path() / "roads" / "notes.txt", "the user's own");
    const auto before = files_named(dir_.path(), c.prefix);
    ASSERT_EQ(names_of(before), c.first_set);

    ProcResult refused = write(c.refused_rows, "");
    EXPECT_NE(refused.code, 0) << refused.out;
    EXPECT_NE(refused.out.find("out: Error: COPY to '" + c.path + "'"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find(c.refusal), std::string::npos) << refused.out;
    EXPECT_EQ(files_named(dir_.path(), c.prefix), before);
    EXPECT_EQ(partial_entries(dir_.path()), std::vector<std::string>{});

    ProcResult good = write("1,1.5,\"POINT(1 2)\"\n2,2.5,\"POINT(3 4)\"\n3,3.5,\"POINT(5 6)\"\n", "");
    ASSERT_EQ(good.code, 0) << good.out << good.err;
    EXPECT_EQ(names_of(files_named(dir_.path(), c.prefix)), c.last_set);
    EXPECT_EQ(partial_entries(dir_.path()), std::vector<std::string>{});
    ProcResult info = e2e::run_program("/usr/bin/ogrinfo", {"-al", "-so", c.path}, dir_.path());
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("Feature Count: 3"), std::string::npos) << info.out;
    if (c.path == "roads") {
      EXPECT_EQ(e2e::read_text(dir_.path() / "roads" / "notes.txt"), "the user's own");
    }
  }
}

// Z and M reach the file as the geometry has them, or the write is refused naming what the
// format cannot hold; never written with a dimension dropped or relabelled.
TEST_F(SpatialFileRun, CoordinateDimensionsReachTheFileOrTheWriteIsRefused) {
  struct Case {
    std::string name, wkt_rows, driver, file;
    std::vector<std::string> geometries;  // what ogrinfo reads, in order; empty: refused
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"GPKG keeps M and ZM", "1,\"POINT M (1 2 3)\"\n2,\"LINESTRING ZM (0 0 1 5,1 1 2 6)\"\n", "GPKG", "out.gpkg",
       {"POINT M (1 2 3)", "LINESTRING ZM (0 0 1 5,1 1 2 6)"}, ""},
      {"FlatGeobuf keeps Z", "1,\"POINT Z (1 2 3)\"\n2,\"LINESTRING Z (0 0 1,1 1 2)\"\n", "FlatGeobuf", "out.fgb",
       {"POINT Z (1 2 3)", "LINESTRING Z (0 0 1,1 1 2)"}, ""},
      {"FlatGeobuf keeps M", "1,\"POINT M (1 2 3)\"\n", "FlatGeobuf", "out.fgb", {"POINT M (1 2 3)"}, ""},
      {"FlatGeobuf holds one dimension", "1,\"POINT (1 2)\"\n2,\"POINT Z (1 2 3)\"\n", "FlatGeobuf", "out.fgb", {},
       "row 2: the geometry of column \"geom\" is XYZ, but the FlatGeobuf layer holds XY geometries"},
      {"GeoJSON has no M", "1,\"POINT (1 2)\"\n2,\"POINT M (1 2 3)\"\n", "GeoJSON", "out.geojson", {},
       "row 2: the geometry of column \"geom\" carries M values (measures), which the GeoJSON format cannot hold"},
      {"KML has no M", "1,\"POINT ZM (1 2 3 4)\"\n", "KML", "out.kml", {},
       "row 1: the geometry of column \"geom\" carries M values (measures), which the KML format cannot hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code gone;
    fs::remove(dir_.path() / c.file, gone);
    e2e::write_text(dir_.path() / "in.csv", "id,wkt\n" + c.wkt_rows);
    ProcResult r = run_to_sink(dir_.path(), "snk.spatial", R"J({"path": ")J" + c.file + R"J(", "driver": ")J" + c.driver + "\"}");
    if (c.geometries.empty()) {
      EXPECT_NE(r.code, 0);
      EXPECT_NE(r.out.find("out: Error: COPY to '" + c.file + "'"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::vector<std::string> read;
    for (const auto& feature : ogr_features(e2e::run_program("/usr/bin/ogrinfo", {"-al", c.file}, dir_.path()).out))
      if (!feature.empty()) read.push_back(feature.back());
    EXPECT_EQ(read, c.geometries);
  }
}

}  // namespace
}  // namespace sorbel

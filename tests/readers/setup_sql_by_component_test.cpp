// The setup text of every component id for a few fixed property sets, against a golden file:
// the per-family setup tables must answer each id exactly as before.

#include <gtest/gtest.h>

#include <string>

#include "engine/base/json/value.h"
#include "engine/readers/setup_sql.h"
#include "tests/support/component_golden.h"

namespace sorbel {
namespace {

TEST(SetupSqlByComponent, EveryIdMatchesTheGoldenText) {
  // No properties at all, an empty object, and one set that gives every family what it reads
  // (a connection, a file database, user SQL calling a spatial function, catalog settings).
  const Json kPropSets[] = {
      Json(nullptr), Json::object(),
      Json{{"database", "db.duckdb"}, {"host", "h"}, {"port", 1234}, {"user", "u"},
           {"password", "p"}, {"sql", "SELECT ST_Area(g) FROM t"}, {"loadExtensions", "json, icu"},
           {"token", "tk"}, {"authType", "token"}, {"catalogUri", "http://c"}, {"warehouse", "w"},
           {"catalog", "rest"}, {"project", "proj"}, {"dataset", "ds"}, {"dataPath", "/d"},
           {"path", "/p"}}};
  std::string text;
  for (const std::string& id : testing_util::every_component_id()) {
    Json line = Json::array({id});
    for (const Json& props : kPropSets) line.push_back(build_setup_sql(id, props));
    text += line.dump() + "\n";
  }
  testing_util::expect_golden_text("readers/golden/setup_sql_by_component.txt", text);
}

}  // namespace
}  // namespace sorbel

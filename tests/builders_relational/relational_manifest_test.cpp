// The catalog manifests of the relational components offer the properties their builders read,
// so that every setting the SQL depends on can be made in the editor.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manifest_keys.h"

namespace sorbel {
namespace {

struct Reads {
  std::string_view id;
  std::vector<std::string_view> keys;
};

TEST(RelationalManifests, OfferThePropertiesTheBuildersRead) {
  const std::vector<std::string_view> kGroupKeys{"groupBy", "groupKeys", "aggregations", "havingClause", "having"};
  const std::vector<std::string_view> kWindowKeys{"function", "targetColumn", "offset", "ntileBuckets",
                                                  "buckets",  "partitionBy",  "orderBy", "outputName"};
  const std::vector<std::string_view> kAddKeys{"columns", "additions", "name", "expression", "type", "onError"};
  const std::vector<std::string_view> kCodeKeys{"sql", "rawSql", "pureSql"};
  const std::vector<Reads> kReads{
      {"xf.sort", {"orderBy", "sortColumn", "direction", "nullsLast"}},
      {"xf.groupby", kGroupKeys},
      {"xf.rollup", kGroupKeys},
      {"xf.cube", kGroupKeys},
      {"xf.approx.quantile", {"column", "quantile", "groupBy", "outputColumn"}},
      {"xf.aggwin", {"function", "column", "partitionBy", "orderBy", "outputName"}},
      {"xf.cumulative", {"column", "orderBy", "function", "partitionBy", "outputColumn"}},
      {"xf.union", {"matchBy"}},
      {"xf.unionall", {"matchBy"}},
      {"xf.intersect", {"matchBy"}},
      {"xf.except", {"matchBy"}},
      {"ctl.merge", {"matchBy"}},
      {"xf.addcol", kAddKeys},
      {"xf.coalesce", kAddKeys},
      {"xf.rownum", kWindowKeys},
      {"xf.rank", kWindowKeys},
      {"xf.denserank", kWindowKeys},
      {"xf.lead", kWindowKeys},
      {"xf.lag", kWindowKeys},
      {"xf.first", kWindowKeys},
      {"xf.last", kWindowKeys},
      {"xf.ntile", kWindowKeys},
      {"xf.rank.filter", {"orderBy", "partitionBy", "n", "desc"}},
      {"xf.fill_forward", {"column", "orderBy", "partitionBy"}},
      {"xf.fill_backward", {"column", "orderBy", "partitionBy"}},
      {"xf.fill_constant", {"column", "value"}},
      {"xf.cast", {"casts", "columns", "onError", "column", "targetType", "type", "format"}},
      {"xf.rename", {"renames", "columns", "mapping", "mappingFile"}},
      {"xf.dropcol", {"columns", "drop"}},
      {"xf.topn", {"count", "limit", "orderBy"}},
      {"xf.skip", {"count", "limit", "orderBy"}},
      {"xf.sample", {"count", "limit"}},
      {"code.sql", kCodeKeys},
      {"code.sqltemplate", kCodeKeys},
  };
  const auto offered = testing_util::manifest_keys_by_component();
  for (const Reads& r : kReads) testing_util::expect_manifest_offers(offered, r.id, r.keys);
}

}  // namespace
}  // namespace sorbel

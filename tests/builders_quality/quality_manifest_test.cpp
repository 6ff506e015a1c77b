// Every property the quality builders read is offered by the component's manifest, so that the
// editor can set it and the property lint does not flag it as unknown.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manifest_keys.h"

namespace sorbel {
namespace {

TEST(QualityManifests, OfferThePropertiesTheBuildersRead) {
  struct Reads {
    std::string_view id;
    std::vector<std::string_view> keys;
  };
  const std::vector<Reads> kReads{
      {"xf.ai.vector_search", {"vectorColumn", "targetVector", "dimension", "distanceMetric", "topK", "outputColumn"}},
      {"qa.notnull", {"columns", "onFail"}},
      {"qa.schemavalidate", {"expectedColumns", "onFail"}},
      {"qa.range", {"column", "min", "max", "inclusive", "onFail"}},
      {"qa.regex", {"column", "pattern", "onFail"}},
      {"qa.unique", {"columns", "tieBreak", "onFail"}},
      {"qa.profile", {"columns"}},
      {"qa.histogram", {"column"}},
      {"qa.standardize", {"columns", "case", "trim", "collapseWhitespace"}},
      {"qa.mask", {"masks", "column", "mode", "salt", "showLast", "value"}},
      {"qa.survivor", {"groupBy", "rule", "recencyColumn"}},
      {"qa.matchgroup", {"leftKey", "rightKey"}},
      {"qa.expect", {"rules"}},
      {"qa.contract", {"rules"}},
      {"qa.freshness", {"column", "maxAge", "maxAgeUnit", "mode"}},
      {"qa.outlier", {"column", "method", "sensitivity", "onFail"}},
      {"qa.geomvalidate", {"geometryColumn", "mode"}},
      {"qa.geomrepair", {"geometryColumn", "mode"}},
      {"qa.geomempty", {"geometryColumn", "mode"}},
      {"xf.surrogatekey", {"keyColumns", "mode", "separator", "outputColumn"}},
      {"xf.sessionize", {"orderBy", "gap", "gapUnit", "partitionBy", "sessionColumn", "emitSeq", "seqColumn"}},
      {"qa.sample.adv", {"percent", "method", "seed"}},
      {"qa.refintegrity", {"leftKey", "rightKey"}},
      {"qa.profile.adv", {"column", "topN"}},
      {"qa.link", {"leftColumns", "leftKey", "rightColumns", "rightKey", "algorithm", "threshold"}},
      {"qa.block", {"leftId", "rightId", "rules", "carryColumns"}},
      {"qa.reconcile", {"keyColumns", "measureColumns"}},
      {"qa.classify", {"columns", "threshold"}},
      {"qa.dedupe", {"columns", "algorithm", "threshold"}},
      {"qa.match", {"columns", "algorithm", "threshold"}},
  };
  const auto offered = testing_util::manifest_keys_by_component();
  for (const Reads& r : kReads) testing_util::expect_manifest_offers(offered, r.id, r.keys);
}

}  // namespace
}  // namespace sorbel

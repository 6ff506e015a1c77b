// The catalog manifests of the join, reshaping, change-comparison and mapper components offer
// every property their builders read, so the editor can set them and the property lint does not
// flag them as unknown.

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/manifest_keys.h"

namespace sorbel {
namespace {

TEST(JoinManifests, OfferTheKeysTheBuildersRead) {
  struct Reads {
    std::string_view id;
    std::vector<std::string_view> keys;
  };
  const std::vector<Reads> kReads{
      {"xf.pivot", {"pivotColumn", "valueColumn", "aggregation", "groupBy"}},
      {"xf.unpivot", {"columns", "nameColumn", "valueColumn"}},
      {"xf.zip", {"headingsColumn", "valuesColumn"}},
      {"xf.denorm", {"groupBy", "aggregateColumns", "separator"}},
      {"xf.norm", {"column", "separator"}},
      {"xf.cdc.diff", {"naturalKey", "compareColumns", "rejectUnchanged"}},
      {"xf.cdc.upsert", {"naturalKey", "compareColumns"}},
      {"xf.cdc.scd1", {"naturalKey"}},
      {"xf.cdc.scd2", {"naturalKey", "compareColumns", "validFromColumn", "validToColumn", "isCurrentColumn"}},
      {"xf.cdc.scd3", {"naturalKey", "keyColumns", "compareColumns", "trackColumns", "effectiveDateColumn"}},
      {"xf.join", {"leftKey", "rightKey", "multipleKeys", "joinType"}},
      {"xf.lookup", {"leftKey", "rightKey", "multipleKeys", "joinType"}},
      {"xf.semi", {"leftKey", "rightKey"}},
      {"xf.anti", {"leftKey", "rightKey"}},
      {"xf.map", {"expressions", "mapper", "filter", "lookups"}},
  };
  const auto offered = testing_util::manifest_keys_by_component();
  for (const Reads& r : kReads) testing_util::expect_manifest_offers(offered, r.id, r.keys);
}

}  // namespace
}  // namespace sorbel

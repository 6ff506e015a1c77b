// What the broker sinks publish keeps every value of every type as DuckDB's own to_json gives it,
// read back with the broker's own client (a NATS subscriber, librabbitmq) and compared by decimal
// value; a NaN or an infinity, which no JSON reader takes as a number, refuses its row naming the
// column and the row.

#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/messaging/nats_stages.h"
#include "engine/connectors/messaging/rabbit_stages.h"
#include "engine/plan/compilers/messaging_compiler.h"
#include "tests/connectors/messaging/brokers_nats_probe.h"
#include "tests/connectors/messaging/brokers_servers.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/exact_values.h"

namespace sorbel::messaging_testing {
namespace {

using brokers_testing::NatsProbe;
using brokers_testing::RabbitAdmin;
using brokers_testing::shared_nats;
using brokers_testing::shared_rabbit;

// A NaN in a nested list of the second row: the row and its column are named.
constexpr std::string_view kExactValuesNonFinite =
    "SELECT i AS id, [1.5, CASE WHEN i = 1 THEN 'nan'::DOUBLE ELSE 2 END] AS ratios FROM range(3) t(i) ORDER BY i";

std::string exact_values_reference(StageRun& run) {
  const Json rows = run.rows(testing_support::duckdb_to_json_sql(testing_support::kExactValuesSelect));
  return rows.is_array() && rows.size() == 1 ? rows[0]["j"].get<std::string>() : "<no reference: " + rows.dump() + ">";
}

void expect_non_finite_refused(const Result<std::string>& r, std::string_view sink) {
  ASSERT_FALSE(r) << sink << ": " << *r;
  EXPECT_NE(r.error().message().find("non-finite number"), std::string::npos) << sink << ": " << r.error().display();
  EXPECT_NE(r.error().message().find("(column ratios, row 2)"), std::string::npos) << sink << ": " << r.error().display();
}

TEST(BrokersExactValues, NatsPublishesEveryDigitAndRefusesNonFiniteNumbers) {
  std::string why;
  auto& server = shared_nats(&why);
  ASSERT_TRUE(why.empty()) << why;
  StageRun run;
  run.sql("CREATE TABLE up AS " + std::string(testing_support::kExactValuesSelect));
  NatsProbe probe(server.url());
  ASSERT_TRUE(probe.ok());
  // The subject suffix is the HUGEINT's own digits.
  Json settings{{"relation", "up"}, {"urls", server.url()}, {"subject", "exact"},
                {"subject_suffix_column", "huge_max"}, {"batch_size", 10}};
  auto r = run.call(kNatsSinkKind, settings, "sink");
  ASSERT_TRUE(r) << r.error().display();
  auto got = probe.take(1);
  ASSERT_EQ(got.size(), 1u);
  const std::string subject = "exact.170141183460469231731687303715884105727 ";
  ASSERT_TRUE(got[0].starts_with(subject)) << got[0];
  EXPECT_EQ(testing_support::differences_from_duckdb_json(got[0].substr(subject.size()), exact_values_reference(run)),
            "");

  run.sql("CREATE OR REPLACE TABLE up AS " + std::string(kExactValuesNonFinite));
  settings["subject_suffix_column"] = "";
  expect_non_finite_refused(run.call(kNatsSinkKind, settings, "sink"), "nats");
}

TEST(BrokersRabbitExactValues, RabbitPublishesEveryDigitAndRefusesNonFiniteNumbers) {
  std::string why;
  auto& server = shared_rabbit(&why);
  ASSERT_TRUE(why.empty()) << why;
  RabbitAdmin admin(server.port());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.fresh_queue("brk_exact"));
  StageRun run;
  run.sql("CREATE TABLE up AS " + std::string(testing_support::kExactValuesSelect));
  const Json settings{{"relation", "up"}, {"url", server.url()}, {"exchange", ""}, {"routing_key", "brk_exact"},
                      {"batch_size", 10}};
  auto r = run.call(kRabbitSinkKind, settings, "sink");
  ASSERT_TRUE(r) << r.error().display();
  auto got = admin.take("brk_exact");
  ASSERT_TRUE(got);
  EXPECT_EQ(testing_support::differences_from_duckdb_json(got->body, exact_values_reference(run)), "");

  run.sql("CREATE OR REPLACE TABLE up AS " + std::string(kExactValuesNonFinite));
  expect_non_finite_refused(run.call(kRabbitSinkKind, settings, "sink"), "rabbit");
  EXPECT_EQ(admin.ready("brk_exact"), 0);
}

}  // namespace
}  // namespace sorbel::messaging_testing

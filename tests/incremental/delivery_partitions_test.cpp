// The window a subscription delivery hands its consumer when producer and consumer share a
// partitioning.
#include "engine/incremental/delivery_partitions.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace sorbel {
namespace {

using Params = std::map<std::string, std::string>;

// Each case gives delivery_partition_parameters a producer document, a consumer document and the
// key of the delivered partition, and compares the complete parameter map it returns. Parameters
// come back when both documents declare the same partitioning and the key can be read under it,
// and then just for names the consumer declares. In the other cases the result is an empty map and
// not an error. The documents are built by partitioned_doc, and one parametrised test runs the
// whole table.
constexpr const char* kDailyBrussels =
    R"({"type":"time","cadence":"day","timezone":"Europe/Brussels"})";
// The extra name "other" is declared but belongs to no partition, so its absence from the expected
// maps shows that declaring a name is not enough to get a value.
constexpr const char* kTimeParams =
    R"({"window_start":{},"window_end":{},"partition_key":{},"other":{}})";

// A null argument leaves the member out of the document altogether, which differs from a JSON null
// or an empty object.
Json partitioned_doc(const char* partition, const char* parameters = kTimeParams) {
  Json doc = Json::parse(R"({"nodes":[]})");
  if (partition) doc["partition"] = Json::parse(partition);
  if (parameters) doc["parameters"] = Json::parse(parameters);
  return doc;
}

struct DeliveryPartitionCase {
  const char* name;
  Json producer;
  Json consumer;
  const char* key;
  // Compared as a whole map, so a surplus parameter fails the case just as a missing one does.
  // Empty means that nothing is handed over.
  Params expected;
};

class DeliveryPartitions : public testing::TestWithParam<DeliveryPartitionCase> {};

TEST_P(DeliveryPartitions, GivesTheWindowOfTheKey) {
  EXPECT_EQ(delivery_partition_parameters(GetParam().producer, GetParam().consumer, GetParam().key),
            GetParam().expected);
}

// Brussels is at +02:00 in May, so the window runs from local midnight to the next local midnight,
// with the end exclusive.
const Params kMay3 = {{"window_start", "2024-05-03T00:00:00+02:00"},
                      {"window_end", "2024-05-04T00:00:00+02:00"},
                      {"partition_key", "2024-05-03"}};

// The first case pads its key with spaces, yet partition_key comes back trimmed. A different zone
// or start parameter name makes the two partitionings differ, and then even window_end, which both
// sides share, is withheld. Blocks without a timezone use UTC. Ends follow the calendar: "2024-05"
// ends at 2024-06-01 and "2024" at 2025-01-01. A static key fills the parameter its block names,
// here region, provided the key is in the list; "apac" is not. A key that looks like a date does
// not make a static partitioning match a time one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryPartitions,
    testing::Values(
        DeliveryPartitionCase{"same_daily", partitioned_doc(kDailyBrussels), partitioned_doc(kDailyBrussels),
                              " 2024-05-03 ", kMay3},
        DeliveryPartitionCase{"only_declared_names", partitioned_doc(kDailyBrussels),
                              partitioned_doc(kDailyBrussels, R"({"window_start":{}})"), "2024-05-03",
                              {{"window_start", "2024-05-03T00:00:00+02:00"}}},
        DeliveryPartitionCase{"no_declared_parameters", partitioned_doc(kDailyBrussels),
                              partitioned_doc(kDailyBrussels, nullptr), "2024-05-03", {}},
        DeliveryPartitionCase{"other_zone", partitioned_doc(kDailyBrussels),
                              partitioned_doc(R"({"type":"time","cadence":"day","timezone":"UTC"})"), "2024-05-03",
                              {}},
        DeliveryPartitionCase{"other_parameter_name", partitioned_doc(kDailyBrussels),
                              partitioned_doc(R"({"type":"time","cadence":"day","timezone":"Europe/Brussels",
                                                  "parameterStart":"from"})"),
                              "2024-05-03", {}},
        DeliveryPartitionCase{"producer_unpartitioned", partitioned_doc(nullptr), partitioned_doc(kDailyBrussels),
                              "2024-05-03", {}},
        DeliveryPartitionCase{"unreadable_key", partitioned_doc(kDailyBrussels), partitioned_doc(kDailyBrussels),
                              "yesterday", {}},
        DeliveryPartitionCase{"hour_key", partitioned_doc(R"({"type":"time","cadence":"hour"})"),
                              partitioned_doc(R"({"type":"time","cadence":"hour"})"), "2024-05-03T07",
                              {{"window_start", "2024-05-03T07:00:00+00:00"},
                               {"window_end", "2024-05-03T08:00:00+00:00"},
                               {"partition_key", "2024-05-03T07"}}},
        DeliveryPartitionCase{"month_key", partitioned_doc(R"({"type":"time","cadence":"month"})"),
                              partitioned_doc(R"({"type":"time","cadence":"month"})"), "2024-05",
                              {{"window_start", "2024-05-01T00:00:00+00:00"},
                               {"window_end", "2024-06-01T00:00:00+00:00"},
                               {"partition_key", "2024-05"}}},
        DeliveryPartitionCase{"year_key", partitioned_doc(R"({"type":"time","cadence":"year"})"),
                              partitioned_doc(R"({"type":"time","cadence":"year"})"), "2024",
                              {{"window_start", "2024-01-01T00:00:00+00:00"},
                               {"window_end", "2025-01-01T00:00:00+00:00"},
                               {"partition_key", "2024"}}},
        DeliveryPartitionCase{"static_key",
                              partitioned_doc(R"({"type":"static","keys":["eu","us"],"parameter":"region"})"),
                              partitioned_doc(R"({"type":"static","keys":["eu","us"],"parameter":"region"})",
                                              R"({"region":{}})"),
                              "us", {{"region", "us"}}},
        DeliveryPartitionCase{"static_key_not_listed",
                              partitioned_doc(R"({"type":"static","keys":["eu","us"],"parameter":"region"})"),
                              partitioned_doc(R"({"type":"static","keys":["eu","us"],"parameter":"region"})",
                                              R"({"region":{}})"),
                              "apac", {}},
        DeliveryPartitionCase{"static_against_time",
                              partitioned_doc(R"({"type":"static","keys":["2024-05-03"]})"),
                              partitioned_doc(kDailyBrussels), "2024-05-03", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel

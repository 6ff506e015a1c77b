#pragma once
// The partition a subscription delivery runs its consumer for: when the producer and the
// consumer declare the same partitioning, the consumer runs for the window the publication
// named, with that window's parameters.

#include <map>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The parameters of the window `partition_key` (trimmed) names, when both documents declare the
// same partition block (same kind; time: cadence, zone and both parameter names; static: keys
// and parameter), limited to the names the consumer declares in its top-level "parameters"
// object. A time key is planned by its date part: the text before "T", a year-month
// ("2024-05") or a year ("2024") taken from its first day. Empty when any of that does not
// hold or the window cannot be planned; never fails.
std::map<std::string, std::string> delivery_partition_parameters(const Json& producer_document,
                                                                 const Json& consumer_document,
                                                                 std::string_view partition_key);

}  // namespace sorbel

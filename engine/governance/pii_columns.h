#pragma once
// Column names that look like personal data, and the column names a node declares: the one
// name rule that the trust report's governance finding and the contract suggestions share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// The kind of personal data a column name suggests: "email", "national_id", "date_of_birth",
// "name", "financial", "license", "ip_address", "address" or "phone"; none when the name
// suggests none. The name is reduced to its ASCII letters (lower-cased) and digits, and the
// first pattern of a fixed list found anywhere in it decides ("customer_email" is "email",
// "Date-Of-Birth" is "date_of_birth", "ip_address" is "ip_address" before any address pattern;
// "name" and "username" are none). Never fails.
std::optional<std::string_view> pii_category(std::string_view column_name);

// The column names `node` declares in its `data.schema` array, in order: each entry's `name`
// when the entry is an object with a text `name`, the entry itself when it is a text; empty
// when there is no such array. Never fails.
std::vector<std::string> declared_columns(const Json& node);

}  // namespace sorbel

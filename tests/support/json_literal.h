#pragma once
// JSON written inline in a test, as a raw string.

#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"

namespace sorbel::testing_util {

// The parsed text; a typo in the literal throws, which fails the calling test.
inline Json J(std::string_view text) { return Json::parse(text); }

}  // namespace sorbel::testing_util

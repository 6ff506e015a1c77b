#pragma once
// One row of the tables that check the exact compact text a record writes.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"

namespace sorbel::testing_util {

struct WriteCase {
  std::string_view name;
  std::function<Json()> make;  // builds the record and writes its JSON form
  std::string_view compact;    // the exact text expected
};

}  // namespace sorbel::testing_util

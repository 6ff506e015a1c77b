#pragma once
// Fields of single components that hold a value, never a path or an address: "{component}.{key}"
// and what the field holds.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& databases_fields() {
  static const std::map<std::string, std::string> fields = {
  };
  return fields;
}

}  // namespace sorbel::reach_values

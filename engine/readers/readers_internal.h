#pragma once
// Helpers the readers share whose public homes belong to neighbouring areas (node SQL builders,
// plan builder, run entry). Kept local so that this folder links on its own.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/readers/extension_sql.h"
#include "engine/base/json/value.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/base/text.h"

namespace sorbel::readers_detail {

// Object stores and web locations, which DuckDB writes without a rename of its own.
inline bool is_remote_url(std::string_view location) {
  std::string l = ascii_lower(location);
  for (std::string_view p : {"s3://", "gs://", "gcs://", "az://", "azure://", "http://", "https://"})
    if (l.starts_with(p)) return true;
  return false;
}

using ::sorbel::extension_load_sql;

inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

}  // namespace sorbel::readers_detail

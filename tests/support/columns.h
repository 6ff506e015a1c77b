#pragma once
// Declared schema columns for tests, written in one line each.

#include <optional>
#include <string>
#include <utility>

#include "engine/doc/pipeline_doc.h"

namespace sorbel::testing_util {

// A declared column of the given type, with an optional source format (dates, numbers).
inline Column col(std::string name, ColumnType type, std::optional<std::string> format = std::nullopt) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.format = std::move(format);
  return c;
}

}  // namespace sorbel::testing_util

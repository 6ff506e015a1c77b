// The fuzz program compiles the placeholder passes without the component catalog behind them:
// the catalog is a large generated text whose parse holds none of the grammar fuzzed here. The
// passes ask this instead, and every field reads as one the catalog does not list, so only the
// passes' own tables decide which properties hold SQL.

#include "engine/doc/catalog_field_kinds.h"

namespace sorbel {

const std::vector<std::pair<std::string, FieldKind>>& catalog_field_kinds(std::string_view) {
  static const std::vector<std::pair<std::string, FieldKind>> kNone;
  return kNone;
}

std::optional<FieldKind> catalog_field_kind(std::string_view, std::string_view) { return std::nullopt; }

}  // namespace sorbel

#include "engine/connectors/databases/layer/rows_taken.h"

#include <fmt/format.h>

#include "engine/connectors/databases/layer/layer_files.h"

namespace sorbel {

Result<void> check_rows_taken(std::string_view family, std::uint64_t sent, std::uint64_t taken) {
  if (taken == sent) return {};
  return query_error(fmt::format("{}: {} sent, but the database reports {} written; the write was rolled back", family,
                                 layer_rows_word(sent), taken));
}

}  // namespace sorbel

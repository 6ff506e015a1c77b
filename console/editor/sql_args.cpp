/*
 * Reads typed values out of the JSON arguments of an editor command. The readers share one lookup,
 * which gives null both for a missing member and for arguments that are not an object, so callers
 * need not check the shape first. Only the pipeline reader reports an error; the others fall back
 * to false, nothing or an empty list.
 */
#include "console/editor/sql_args.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/doc_reader.h"

namespace sorbel {

namespace {

const Json* editor_sql_member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

bool editor_true_arg(const Json& args, std::string_view key) {
  const Json* member = editor_sql_member(args, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

std::optional<std::size_t> editor_count_arg(const Json& args, std::string_view key) {
  const Json* member = editor_sql_member(args, key);
  if (member == nullptr) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart, so both are tried. A 5 held either
  // way is read as 5, while -1 and 5.0 count as absent.
  if (member->is_number_unsigned()) return static_cast<std::size_t>(member->get<std::uint64_t>());
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::size_t>(member->get<std::int64_t>());
  return std::nullopt;
}

std::expected<PipelineDoc, std::string> editor_pipeline_arg(const Json& args) {
  const Json* member = editor_sql_member(args, "pipeline");
  auto doc = pipeline_doc_from_value(member != nullptr ? *member : Json());
  if (!doc) return std::unexpected(fmt::format("bad pipeline: {}", doc.error()));
  return doc;
}

UpstreamSchemas editor_upstream_inputs(const Json& args) {
  const Json* member = editor_sql_member(args, "inputs");
  if (member == nullptr || !member->is_array()) return {};
  UpstreamSchemas inputs;
  for (const Json& element : *member) {
    if (!element.is_array() || element.size() != 2 || !element[0].is_string() ||
        !element[1].is_array())
      return {};
    auto columns = columns_from_value(element[1]);
    // Columns collected so far are given up as well: one good relation followed by one with
    // unreadable columns yields no inputs, not one.
    if (!columns) return {};
    inputs.emplace_back(element[0].get<std::string>(), std::move(*columns));
  }
  return inputs;
}

}  // namespace sorbel

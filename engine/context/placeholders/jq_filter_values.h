#pragma once
// Placeholders in the filter of an xf.jq node. A jq filter is code, and the values that fill
// placeholders (run parameters, the variables a parent pipeline hands, context variables) come
// from outside it: spliced into the text, a value such as "\(env.SECRET)" would run. So the
// placeholder passes leave the filter exactly as written and keep each value beside it, in the
// node's property kFilterValuesKey; the step compiles the filter with each value bound to a jq
// variable in its placeholder's place (engine/code/jq/filter_text.h), never as filter text.

#include <optional>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/context/placeholders/context_vars.h"

namespace sorbel {

// The property of an xf.jq node holding its filter's placeholder values: an object of
// placeholder name (trimmed) -> value.
inline constexpr std::string_view kFilterValuesKey = "filterValues";

// Whether top-level property `key` of a node of `component_id` is a jq filter (xf.jq's "filter").
bool is_jq_filter_property(std::optional<std::string_view> component_id, std::string_view key);
// Whether it is the property holding such a filter's values (kFilterValuesKey of an xf.jq node).
bool is_jq_filter_values_property(std::optional<std::string_view> component_id, std::string_view key);

// The placeholder pass over the filter text `filter` of an xf.jq node whose properties are
// `properties` (an object): `fill` decides each placeholder as for any other text, and the value
// it gives is kept under kFilterValuesKey, the filter left as written. A name kept by an earlier
// pass keeps its value (every placeholder is filled once) and is not asked again.
void keep_jq_filter_values(Json& properties, const std::string& filter, PlaceholderForm form,
                           const PlaceholderFill& fill);

}  // namespace sorbel

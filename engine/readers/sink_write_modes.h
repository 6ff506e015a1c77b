#pragma once
// The write modes each sink really does, kept beside the compilers that build them: the one list
// the compile check, the property check and the capability entries read. A node asking a sink for
// a mode it does not do is refused before the run's first stage, naming the mode and the modes it
// does, rather than written some other way (an append where a replace was meant).

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// One property of a sink that chooses how it writes ("mode", "writeMode", "operation") and the
// values of it the sink's compiled stage does, in the order the catalog offers them. A sink may
// have more than one such property (snk.snowflake: writeMode and mode).
struct SinkWriteModes {
  std::string_view component;
  std::string_view key;
  std::span<const std::string_view> modes;
  // Other words the builder reads as one of `modes` (snk.snowflake's "replace" for overwrite),
  // done as well but not offered.
  std::span<const std::string_view> also = {};
};

// Every sink's rows, grouped by component in a fixed order.
std::span<const SinkWriteModes> all_sink_write_modes();

// The row of `component` for `key`; null when the sink has no such property.
const SinkWriteModes* sink_write_modes(std::string_view component, std::string_view key);

// The modes of `component`'s first row (its main write-mode property), empty when it has none:
// what a capability entry shows as the sink's write modes.
std::span<const std::string_view> sink_modes_done(std::string_view component);

// The refusal of a node whose properties ask `component` for a mode it does not do (neither one of
// a row's `modes` nor of its `also`), for each of its rows in order: "{key} {mode} is not a mode {component} writes in; it writes in {modes}...".
// A mode is read as the field's builder reads it (select_reads_as: case and blanks where that
// field folds them). A property that is absent, null or empty text leaves the sink's default and
// is not refused. None when every mode asked for is done.
struct SinkModeRefusal {
  std::string key;
  std::string message;
};
std::optional<SinkModeRefusal> sink_write_mode_refusal(std::string_view component, const Json& props);

}  // namespace sorbel

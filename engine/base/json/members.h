#pragma once
// Members shared by the compact JSON objects of the event stream and of run results, written
// straight into the object's text so that every writer spells them the same way.

#include <cstdint>
#include <string>
#include <string_view>

namespace sorbel {

// A compact JSON object being written: `text` starts with "{" and `has_members` says whether a
// member was written yet (the next one is then preceded by ","). The caller closes it with "}".
struct CompactJsonObject {
  std::string text = "{";
  bool has_members = false;
};

// Appends the member "type" with `tag` as a JSON string, with no white space.
void json_write_type_field(CompactJsonObject& object, std::string_view tag);

// Appends the member "duration_ms" with `milliseconds` in plain decimal.
void json_write_duration_ms_field(CompactJsonObject& object, std::uint64_t milliseconds);

}  // namespace sorbel

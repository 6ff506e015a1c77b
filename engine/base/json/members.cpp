/*
 * Writes members into an unfinished JSON object; open_member writes the comma, key and colon, and
 * each public writer then appends the value.
 */
#include "engine/base/json/members.h"

#include "engine/base/json/text.h"

namespace sorbel {

namespace {

void open_member(CompactJsonObject& object, std::string_view key) {
  // The flag is tested before it is set, so the first member gets no comma.
  if (object.has_members) object.text.push_back(',');
  object.has_members = true;
  append_json_string(object.text, key);
  object.text.push_back(':');
}

}  // namespace

void json_write_type_field(CompactJsonObject& object, std::string_view tag) {
  open_member(object, "type");
  append_json_string(object.text, tag);
}

void json_write_duration_ms_field(CompactJsonObject& object, std::uint64_t milliseconds) {
  open_member(object, "duration_ms");
  object.text += std::to_string(milliseconds);
}

}  // namespace sorbel

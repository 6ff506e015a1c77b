#include "engine/doc/text_record_reader.h"

namespace sorbel::json_internal {

std::vector<std::string> read_strings(JsonTextReader& r) {
  std::vector<std::string> out;
  read_seq(r, [&] { out.push_back(r.deserialize_str("a string")); });
  return out;
}

std::map<std::string, std::string> read_string_map(JsonTextReader& r) {
  std::map<std::string, std::string> out;
  read_map(r, [&](const std::string& key) { out[key] = r.deserialize_str("a string"); });
  return out;
}

std::optional<std::string> read_opt_str(JsonTextReader& r) {
  if (r.take_null()) return std::nullopt;
  return r.deserialize_str("a string");
}

std::uint64_t read_unsigned(JsonTextReader& r, std::uint64_t max, std::string_view expected) {
  ParsedNumber n = r.deserialize_number(expected);
  JsonReadError e;
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      if (n.u <= max) return n.u;
      e = invalid_value(unexpected_number(n), expected);
      break;
    case ParsedNumber::Kind::Signed:  // only negative integers are read as signed
      e = invalid_value(unexpected_number(n), expected);
      break;
    case ParsedNumber::Kind::Float: e = invalid_type(unexpected_number(n), expected); break;
  }
  r.fix_position(e);
  throw e;
}

}  // namespace sorbel::json_internal

/*
 * Turns a request into one line of JSON and sorts a line from a component into progress, a result
 * or nothing. read_plugin_reply picks the reader by the message's type, and the readers take
 * members through member_of, which separates a missing member from a wrong one. A single wrong
 * member makes the reader reject its whole message, which then comes back as std::monostate, not
 * as an exception.
 */
#include "engine/code/plugins/protocol.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"

namespace sorbel::plugin {

namespace {

// The reading of one optional member: absent (or null where null is allowed), a value, or a
// member of the wrong type that spoils the whole message.
enum class Member { Absent, Present, Invalid };

// Sets out only for Present, and then to a pointer into the object, so it must not outlive that
// object. Null is the caller's choice: "rows": null reads as absent, while "ok": null is invalid.
Member member_of(const Json& object, const char* key, bool null_is_absent, const Json*& out) {
  auto it = object.find(key);
  if (it == object.end()) return Member::Absent;
  if (it->is_null()) return null_is_absent ? Member::Absent : Member::Invalid;
  out = &*it;
  return Member::Present;
}

// True means the message is still good, not that a count was found; an absent member leaves out
// untouched. 5 is taken, while -1, 3.0 and "5" spoil the message.
bool read_count(const Json& object, const char* key, std::optional<std::uint64_t>& out) {
  const Json* value = nullptr;
  switch (member_of(object, key, true, value)) {
    case Member::Absent: return true;
    case Member::Invalid: return false;
    case Member::Present: break;
  }
  if (value->is_number_unsigned()) out = value->get<std::uint64_t>();
  else if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    out = static_cast<std::uint64_t>(value->get<std::int64_t>());
  else return false;
  return true;
}

bool read_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const Json* value = nullptr;
  switch (member_of(object, key, true, value)) {
    case Member::Absent: return true;
    case Member::Invalid: return false;
    case Member::Present: break;
  }
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Each member is optional, so a bare progress message is valid and leaves all three fields unset.
std::optional<Progress> read_progress(const Json& object) {
  Progress progress;
  if (!read_count(object, "rows", progress.rows)) return std::nullopt;
  if (!read_text(object, "message", progress.message)) return std::nullopt;
  const Json* fraction = nullptr;
  switch (member_of(object, "fraction", true, fraction)) {
    case Member::Absent: break;
    case Member::Invalid: return std::nullopt;
    case Member::Present:
      if (!fraction->is_number()) return std::nullopt;
      progress.fraction = fraction->get<double>();
  }
  return progress;
}

// The uri is the one required member; the other four may be missing or null but not of another
// type.
std::optional<Artifact> read_artifact(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto uri = value.find("uri");
  if (uri == value.end() || !uri->is_string()) return std::nullopt;
  Artifact artifact;
  artifact.uri = uri->get<std::string>();
  if (!read_text(value, "hash", artifact.hash) || !read_text(value, "mediaType", artifact.mediaType) ||
      !read_text(value, "role", artifact.role) || !read_count(value, "bytes", artifact.bytes))
    return std::nullopt;
  return artifact;
}

std::optional<Response> read_response(const Json& object) {
  Response response;
  const Json* ok = nullptr;
  // A missing ok is accepted and leaves the default that Response itself defines.
  switch (member_of(object, "ok", false, ok)) {
    case Member::Absent: break;
    case Member::Invalid: return std::nullopt;
    case Member::Present:
      if (!ok->is_boolean()) return std::nullopt;
      response.ok = ok->get<bool>();
  }
  if (!read_text(object, "error", response.error) || !read_count(object, "rows", response.rows))
    return std::nullopt;
  const Json* artifacts = nullptr;
  switch (member_of(object, "artifacts", false, artifacts)) {
    case Member::Absent: break;
    case Member::Invalid: return std::nullopt;
    case Member::Present:
      if (!artifacts->is_array()) return std::nullopt;
      for (const Json& entry : *artifacts) {
        auto artifact = read_artifact(entry);
        // One malformed entry rejects the response with all its artifacts, so a partly read list
        // is never returned.
        if (!artifact) return std::nullopt;
        response.artifacts.push_back(std::move(*artifact));
      }
  }
  return response;
}

}  // namespace

std::string request_json(const Request& request) {
  Json inputs = Json::object();
  for (const auto& [port, path] : request.inputs) inputs[port] = path;
  Json doc{{"phase", request.phase},         {"protocol", request.protocol},
           {"component", request.component}, {"version", request.version},
           {"properties", request.properties.get()},
           {"format", request.format},       {"inputs", std::move(inputs)},
           {"output", request.output},       {"artifactDir", request.artifactDir},
           {"reject", request.reject},       {"runId", request.runId}};
  // An indent of -1 keeps the document on one line, with line breaks inside values escaped. Bytes
  // that are not valid UTF-8, as a path may contain, are replaced instead of raising an exception.
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

PluginReply read_plugin_reply(std::string_view line) {
  line = trim_view(line);
  if (line.empty()) return std::monostate{};
  // Parsing runs with exceptions off, so ordinary text printed by a component yields a discarded
  // value, which the next test turns into nothing.
  Json value = Json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::monostate{};
  std::string type;
  if (auto it = value.find("type"); it != value.end() && it->is_string()) type = it->get<std::string>();
  if (type == "progress") {
    if (auto progress = read_progress(value)) return *progress;
    return std::monostate{};
  }
  // A message with an ok member counts as a result whatever its type says, so {"ok":true,"rows":5}
  // needs no type. Progress is handled earlier and wins even if it carries ok.
  if (type == "result" || value.contains("ok")) {
    if (auto response = read_response(value)) return *response;
  }
  return std::monostate{};
}

}  // namespace sorbel::plugin

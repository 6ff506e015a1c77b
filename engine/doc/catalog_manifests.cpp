#include "engine/doc/catalog_manifests.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/sha256.h"
#include "engine/doc/text_record_reader.h"
#include "engine/base/utf8.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

using json_internal::FieldDef;
using json_internal::JsonTextReader;
using json_internal::read_opt_str;
using json_internal::read_seq;
using json_internal::read_strings;
using json_internal::read_unsigned;

// ---------------------------------------------------------------------------------------
// Strict reading of the three manifest records: objects keyed by field name (unknown keys
// skipped, a key twice refused), or arrays of the field values in declaration order.

template <class Rec>
struct Rules;

template <>
struct Rules<ManifestPort> {
  static constexpr std::string_view kName = "Port";
  static constexpr std::array<FieldDef, 2> kFields{{{"name", true}, {"description", false}}};
  static void read(JsonTextReader& r, ManifestPort& p, std::size_t i);
};

template <>
struct Rules<ManifestRuntime> {
  static constexpr std::string_view kName = "Runtime";
  static constexpr std::array<FieldDef, 4> kFields{
      {{"command", true}, {"timeoutSecs", false}, {"interchange", false}, {"lock", false}}};
  static void read(JsonTextReader& r, ManifestRuntime& rt, std::size_t i);
};

template <>
struct Rules<ComponentManifest> {
  static constexpr std::string_view kName = "Manifest";
  static constexpr std::array<FieldDef, 8> kFields{{{"id", true},
                                                    {"version", true},
                                                    {"label", false},
                                                    {"description", false},
                                                    {"inputs", false},
                                                    {"outputs", false},
                                                    {"properties", false},
                                                    {"runtime", true}}};
  static void read(JsonTextReader& r, ComponentManifest& m, std::size_t i);
};

// A short array is reported with the count of the values that were there.
template <class Rec>
Rec record(JsonTextReader& r) {
  Rec rec{};
  json_internal::read_record<Rules<Rec>>(
      r, [&](std::size_t i) { Rules<Rec>::read(r, rec, i); },
      json_internal::ShortArrayCount::ValuesPresent);
  return rec;
}

template <class Rec>
std::vector<Rec> records(JsonTextReader& r) {
  std::vector<Rec> out;
  read_seq(r, [&] { out.push_back(record<Rec>(r)); });
  return out;
}

void Rules<ManifestPort>::read(JsonTextReader& r, ManifestPort& p, std::size_t i) {
  (i == 0 ? p.name : p.description) = r.deserialize_str("a string");
}

void Rules<ManifestRuntime>::read(JsonTextReader& r, ManifestRuntime& rt, std::size_t i) {
  switch (i) {
    case 0: rt.command = read_strings(r); break;
    case 1: rt.timeoutSecs = read_unsigned(r, UINT64_MAX, "u64"); break;
    case 2: rt.interchange = read_strings(r); break;
    default: rt.lock = read_opt_str(r);
  }
}

void Rules<ComponentManifest>::read(JsonTextReader& r, ComponentManifest& m, std::size_t i) {
  switch (i) {
    case 0: m.id = r.deserialize_str("a string"); break;
    case 1: m.version = r.deserialize_str("a string"); break;
    case 2: m.label = r.deserialize_str("a string"); break;
    case 3: m.description = r.deserialize_str("a string"); break;
    case 4: m.inputs = records<ManifestPort>(r); break;
    case 5: m.outputs = records<ManifestPort>(r); break;
    case 6: m.properties = r.deserialize_any(); break;
    default: m.runtime = record<ManifestRuntime>(r);
  }
}

// ---------------------------------------------------------------------------------------
// Texts

bool plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Reads a whole file as UTF-8 text; the error is the reason a problem line gives.
std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
  auto text = read_utf8_text_file(path);
  if (!text) return std::unexpected(std::move(text.error().reason));
  return std::move(*text);
}

Json ports_json(const std::vector<ManifestPort>& ports) {
  Json out = Json::array();
  for (const ManifestPort& p : ports) {
    Json j = Json::object();
    j["name"] = p.name;
    j["description"] = p.description;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_component_manifest(std::string_view text, ComponentManifest& out) {
  auto m = json_internal::read_whole_text<ComponentManifest>(
      text, [](JsonTextReader& r) { return record<ComponentManifest>(r); });
  if (!m) return std::move(m).error();
  out = std::move(*m);
  return std::nullopt;
}

std::optional<std::string> check_component_manifest(const ComponentManifest& m) {
  if (!m.id.starts_with("ext.")) {
    return fmt::format("component id {} must start with `ext.` so an external component cannot shadow a built-in one",
                       debug_quoted(m.id));
  }
  if (!plain_identifier(std::string_view(m.id).substr(4))) {
    return fmt::format("component id {} is not a plain identifier", debug_quoted(m.id));
  }
  if (is_unicode_blank(m.version)) return fmt::format("{}: version is required", m.id);
  if (m.runtime.command.empty()) return fmt::format("{}: runtime.command is required", m.id);
  for (const std::string& arg : m.runtime.command) {
    if (is_unicode_blank(arg)) return fmt::format("{}: runtime.command has an empty argument", m.id);
  }
  return std::nullopt;
}

ComponentManifests load_component_manifests(const fs::path& workspace) {
  ComponentManifests result;
  const fs::path root = workspace / "components";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return result;
  std::vector<std::pair<std::string, fs::path>> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec) || type_ec) continue;
    dirs.emplace_back(it->path().filename().string(), it->path());
  }
  // Byte order of the folder names, so that the order (and which of two folders declaring the
  // same id wins) does not depend on the file system.
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [name, dir] : dirs) {
    const fs::path manifest_path = dir / kComponentManifestFile;
    std::error_code exists_ec;
    if (!fs::exists(manifest_path, exists_ec)) continue;
    auto problem = [&](const std::string& reason) {
      result.problems.push_back(fmt::format("{}: {}", manifest_path.string(), reason));
    };
    auto text = read_utf8_file(manifest_path);
    if (!text) {
      problem(text.error());
      continue;
    }
    ComponentManifest manifest;
    if (auto err = parse_component_manifest(*text, manifest)) {
      problem(*err);
      continue;
    }
    if (auto err = check_component_manifest(manifest)) {
      problem(*err);
      continue;
    }
    InstalledComponent component;
    if (manifest.runtime.lock) {
      if (auto lock = read_utf8_file(dir / *manifest.runtime.lock)) component.lockHash = sha256_hex(*lock);
    }
    component.manifestHash = sha256_hex(*text);
    component.dir = dir.string();
    component.manifest = std::move(manifest);
    result.components.push_back(std::move(component));
  }
  return result;
}

std::optional<InstalledComponent> find_component_manifest(const fs::path& workspace, std::string_view id) {
  for (InstalledComponent& c : load_component_manifests(workspace).components) {
    if (c.manifest.id == id) return std::move(c);
  }
  return std::nullopt;
}

Json installed_component_json(const InstalledComponent& c) {
  const ComponentManifest& m = c.manifest;
  Json runtime = Json::object();
  runtime["command"] = m.runtime.command;
  runtime["timeoutSecs"] = m.runtime.timeoutSecs;
  runtime["interchange"] = m.runtime.interchange;
  if (m.runtime.lock) runtime["lock"] = *m.runtime.lock;
  Json j = Json::object();
  j["id"] = m.id;
  j["version"] = m.version;
  j["label"] = m.label;
  j["description"] = m.description;
  j["inputs"] = ports_json(m.inputs);
  j["outputs"] = ports_json(m.outputs);
  j["properties"] = *m.properties;
  j["runtime"] = std::move(runtime);
  j["dir"] = c.dir;
  j["manifestHash"] = c.manifestHash;
  if (c.lockHash) j["lockHash"] = *c.lockHash;
  return j;
}

}  // namespace sorbel

#pragma once
// External components: programs a workspace installs under components/<dir>/, each described
// by its sorbel-component.json manifest. Loading finds, reads, checks and fingerprints them;
// nothing here runs a component.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

inline constexpr std::string_view kComponentManifestFile = "sorbel-component.json";

// A port a component declares.
struct ManifestPort {
  std::string name;
  std::string description;
  bool operator==(const ManifestPort&) const = default;
};

// How a component is run.
struct ManifestRuntime {
  std::vector<std::string> command;
  std::uint64_t timeoutSecs = 300;
  std::vector<std::string> interchange{"parquet"};
  // Path of a lock file, relative to the component's folder (an absolute path as it is).
  std::optional<std::string> lock;
  bool operator==(const ManifestRuntime&) const = default;
};

// The content of sorbel-component.json (the `Manifest` record).
struct ComponentManifest {
  std::string id;
  std::string version;
  std::string label;
  std::string description;
  std::vector<ManifestPort> inputs;
  std::vector<ManifestPort> outputs;
  // Carried unchanged; JSON null when absent.
  JsonValue properties;
  ManifestRuntime runtime;
  bool operator==(const ComponentManifest&) const = default;
};

// One loaded component: its manifest, its folder and the fingerprints the run receipt records.
struct InstalledComponent {
  ComponentManifest manifest;
  std::string dir;
  // SHA-256 of the manifest text exactly as read, 64 lowercase hex digits.
  std::string manifestHash;
  // The same over the lock file; absent when no lock is named or it cannot be read as UTF-8.
  std::optional<std::string> lockHash;
  bool operator==(const InstalledComponent&) const = default;
};

struct ComponentManifests {
  std::vector<InstalledComponent> components;
  // One "{manifest path}: {reason}" per manifest that was left out.
  std::vector<std::string> problems;
};

// Reads a manifest text strictly (unknown keys skipped, duplicates and missing required fields
// refused, a record also accepted as an array of its fields). Errors end in
// " at line {} column {}".
std::optional<std::string> parse_component_manifest(std::string_view text, ComponentManifest& out);

// The first failing check of a parsed manifest as its problem reason, or none.
std::optional<std::string> check_component_manifest(const ComponentManifest& manifest);

// Every <workspace>/components/<dir>/sorbel-component.json, folders in byte order of their
// names. A missing or unlistable components folder gives two empty lists. Never fails as a
// whole; reads only, keeps no state, safe from several threads.
ComponentManifests load_component_manifests(const std::filesystem::path& workspace);

// The first loaded component whose id equals `id` byte for byte; loads afresh on every call.
std::optional<InstalledComponent> find_component_manifest(const std::filesystem::path& workspace,
                                                          std::string_view id);

// The listing's JSON form of a loaded component: the manifest's fields ("lock" only when set),
// then "dir", "manifestHash" and "lockHash" only when present.
Json installed_component_json(const InstalledComponent& component);

}  // namespace sorbel

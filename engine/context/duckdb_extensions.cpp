#include "engine/context/duckdb_extensions.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/context/engine_settings.h"
#include "engine/context/policy.h"
#include "engine/context/process_env.h"

namespace sorbel {

namespace {

constexpr std::string_view kInventorySql =
    "SELECT extension_name, array_to_string(aliases, ','), install_mode FROM duckdb_extensions() "
    "WHERE installed;";
constexpr auto kProbeTimeLimit = std::chrono::seconds(15);
constexpr std::size_t kProbeOutputLimit = 1 << 20;

// The extensions every DuckDB library the engine runs with has built in; they stay usable when
// the program cannot be asked (a probe that fails must not turn a plain Parquet read into an
// error).
constexpr std::string_view kAlwaysBuiltIn[] = {"core_functions", "json", "parquet"};

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

ExtensionInventory probe_extension_inventory(const std::filesystem::path& duckdb_bin) {
  ChildSpec spec;
  spec.program = duckdb_bin;
  spec.args = {":memory:", "-noheader", "-c", std::string(kInventorySql)};
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kProbeOutputLimit;
  spec.err_limit = kProbeOutputLimit;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + kProbeTimeLimit;
  auto result = run_child(spec, watch);
  if (!result) {
    ExtensionInventory none;
    none.probe_error = fmt::format("{} could not be started", duckdb_bin.string());
    return none;
  }
  if (!result->succeeded()) {
    ExtensionInventory none;
    none.probe_error = fmt::format("{} did not list its extensions: {}", duckdb_bin.string(),
                                   trim_view(result->err));
    return none;
  }
  return parse_extension_inventory(result->out);
}

const char* extension_presence_name(ExtensionPresence presence) {
  switch (presence) {
    case ExtensionPresence::BuiltIn: return "built-in";
    case ExtensionPresence::Installed: return "installed";
    case ExtensionPresence::Missing: return "missing";
  }
  return "missing";
}

ExtensionPresence ExtensionInventory::presence(std::string_view name) const {
  if (auto it = known.find(name); it != known.end()) return it->second;
  for (std::string_view always : kAlwaysBuiltIn)
    if (always == name) return ExtensionPresence::BuiltIn;
  return ExtensionPresence::Missing;
}

ExtensionInventory parse_extension_inventory(std::string_view printed) {
  ExtensionInventory inventory;
  for (std::string_view line : split_on(printed, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields = split_on(line, '\t');
    if (fields.size() != 3 || trim_view(fields[0]).empty()) continue;
    const ExtensionPresence presence = trim_view(fields[2]) == "STATICALLY_LINKED"
                                           ? ExtensionPresence::BuiltIn
                                           : ExtensionPresence::Installed;
    inventory.known[std::string(trim_view(fields[0]))] = presence;
    if (!trim_view(fields[1]).empty())
      for (std::string_view alias : split_on(fields[1], ','))
        if (!trim_view(alias).empty()) inventory.known[std::string(trim_view(alias))] = presence;
  }
  return inventory;
}

const ExtensionInventory& duckdb_extension_inventory() {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ExtensionInventory>, std::less<>> by_program;
  auto bin = resolve_duckdb_bin(std::nullopt);
  const std::string key = bin ? bin->string() : std::string();
  std::lock_guard lock(mutex);
  auto& slot = by_program[key];
  if (!slot) {
    if (bin) {
      slot = std::make_unique<ExtensionInventory>(probe_extension_inventory(*bin));
    } else {
      slot = std::make_unique<ExtensionInventory>();
      slot->probe_error = bin.error();
    }
  }
  return *slot;
}

bool duckdb_extension_downloads_allowed() {
  return current_engine_settings().extension_downloads && !restricted_network_mode();
}

bool duckdb_extension_usable(std::string_view name) {
  if (duckdb_extension_downloads_allowed()) return true;
  return duckdb_extension_inventory().presence(name) != ExtensionPresence::Missing;
}

std::vector<std::string> unusable_duckdb_extensions(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names)
    if (!duckdb_extension_usable(name)) out.push_back(name);
  return out;
}

}  // namespace sorbel

#include "engine/base/bridge_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace sorbel {

namespace {

struct LoadedBridge {
  const void* table = nullptr;
  std::string failure;
};

std::mutex& bridges_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, LoadedBridge, std::less<>>& loaded_bridges() {
  static std::map<std::string, LoadedBridge, std::less<>> bridges;
  return bridges;
}

// Set by a self-contained build, whose helpers were unpacked beside its pipeline rather than
// installed beside the program.
std::mutex& folder_mutex() {
  static std::mutex m;
  return m;
}

std::string& bridge_folder_override() {
  static std::string folder;
  return folder;
}

LoadedBridge open_bridge(std::string_view name) {
  LoadedBridge out;
  std::string folder = bridge_folder();
  if (folder.empty()) {
    out.failure = "the program's own folder is unknown";
    return out;
  }
  std::string path = fmt::format("{}/sorbel-{}.so", folder, name);
  // RTLD_LOCAL: the wrapped library's symbols stay out of the global scope; RTLD_NOW: a missing
  // symbol fails here, with a reason, instead of at the first call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    out.failure = why != nullptr ? why : path;
    return out;
  }
  std::string entry = fmt::format("sorbel_bridge_{}", name);
  auto* fn = reinterpret_cast<const void* (*)()>(dlsym(handle, entry.c_str()));
  if (fn == nullptr) {
    out.failure = fmt::format("{} has no entry {}", path, entry);
    return out;  // the module stays loaded; it is never unloaded anyway
  }
  out.table = fn();
  if (out.table == nullptr) out.failure = fmt::format("{} returned no table", entry);
  return out;
}

}  // namespace

void set_bridge_folder(std::string folder) {
  std::lock_guard lock(folder_mutex());
  bridge_folder_override() = std::move(folder);
}

std::string bridge_folder() {
  {
    std::lock_guard lock(folder_mutex());
    if (!bridge_folder_override().empty()) return bridge_folder_override();
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return (self.parent_path().parent_path() / "lib" / "sorbel").string();
}

Result<const void*> load_bridge(std::string_view name) {
  std::lock_guard lock(bridges_mutex());
  auto& bridges = loaded_bridges();
  auto it = bridges.find(name);
  if (it == bridges.end()) it = bridges.emplace(std::string(name), open_bridge(name)).first;
  if (it->second.table == nullptr) {
    return std::unexpected(EngineError::other(
        fmt::format("{} support could not be loaded: {}", name, it->second.failure)));
  }
  return it->second.table;
}

}  // namespace sorbel

#include "console/editor/run_registry.h"

#include <utility>

namespace sorbel {

EditorRunGuard& EditorRunGuard::operator=(EditorRunGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

EditorRunGuard::~EditorRunGuard() { release(); }

void EditorRunGuard::release() {
  if (!registry_) return;
  // Destroyed outside the lock: dropping a run context may free shared records.
  std::optional<EditorRunEntry> removed;
  {
    std::lock_guard<std::mutex> hold(registry_->lock);
    auto it = registry_->entries.find(id_);
    if (it != registry_->entries.end()) {
      removed.emplace(std::move(it->second));
      registry_->entries.erase(it);
    }
  }
  registry_ = nullptr;
}

EditorRunGuard register_editor_run(EditorRunRegistry& registry, std::string_view label,
                                   const EngineContext& run) {
  const std::uint64_t id = registry.next_id.fetch_add(1);
  EditorRunEntry entry{std::string(label), clone_engine_context(run)};
  {
    std::lock_guard<std::mutex> hold(registry.lock);
    registry.entries.insert_or_assign(id, std::move(entry));
  }
  return EditorRunGuard(registry, id);
}

std::size_t cancel_editor_runs(EditorRunRegistry& registry, std::string_view label) {
  std::lock_guard<std::mutex> hold(registry.lock);
  std::size_t count = 0;
  for (auto& [id, entry] : registry.entries) {
    if (entry.label != label || !entry.run.cancel) continue;
    entry.run.cancel->store(true);
    ++count;
  }
  return count;
}

}  // namespace sorbel

#pragma once
// The web-editor server's table of editor runs in progress, by which a caller cancels its own
// runs. Each run is entered under the label of the identity that started it, with a handle on
// its run context (sharing the cancel flag the run loop watches), and leaves the table when the
// guard its runner holds is dropped, however the run ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/exec/engine_context.h"

namespace sorbel {

struct EditorRunEntry {
  std::string label;  // the starting caller's identity label
  EngineContext run;  // shares the run's cancel flag
};

// One per web-editor server, alive as long as it. Safe to use from many threads: the id
// counter is atomic and the entries have one lock, held for a single insertion, removal or
// pass and never together with another lock.
class EditorRunRegistry {
 public:
  std::atomic<std::uint64_t> next_id{0};
  std::mutex lock;
  std::map<std::uint64_t, EditorRunEntry> entries;
};

// Held by the code that runs the pipeline for exactly as long as the run lasts; dropping it
// removes the entry. Move-only.
class EditorRunGuard {
 public:
  EditorRunGuard(EditorRunRegistry& registry, std::uint64_t id) : registry_(&registry), id_(id) {}
  EditorRunGuard(EditorRunGuard&& other) noexcept : registry_(other.registry_), id_(other.id_) {
    other.registry_ = nullptr;
  }
  EditorRunGuard& operator=(EditorRunGuard&& other) noexcept;
  EditorRunGuard(const EditorRunGuard&) = delete;
  EditorRunGuard& operator=(const EditorRunGuard&) = delete;
  ~EditorRunGuard();

  std::uint64_t id() const { return id_; }

 private:
  void release();
  EditorRunRegistry* registry_;
  std::uint64_t id_;
};

// Enters a run under `label` before it starts executing; ids are unique and increasing for the
// life of the registry. Never fails.
EditorRunGuard register_editor_run(EditorRunRegistry& registry, std::string_view label,
                                   const EngineContext& run);

// Raises the cancel flag of every run entered under exactly `label` (byte for byte) and returns
// how many it raised; runs of other labels are not touched. The runs stop at their next cancel
// check and their guards then remove them.
std::size_t cancel_editor_runs(EditorRunRegistry& registry, std::string_view label);

}  // namespace sorbel

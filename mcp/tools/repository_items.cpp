/*
 * Does one read, edit and write of repository.json under a lock, with each failure returning
 * before the write that is the last step.
 */
#include "mcp/tools/repository_items.h"

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel::mcp {
namespace {

// repository.json lists every item of a workspace; far beyond any real one.
constexpr std::size_t kRepositoryFileCap = std::size_t{64} << 20;
constexpr std::string_view kRepositoryStore = "repository";

}  // namespace

bool edit_repository_items(const std::filesystem::path& workspace, MissingRepository missing,
                           const std::function<void(Json& items)>& edit) {
  // Held until the function returns, so that it spans the read, the edit and the write; let go
  // earlier, another tool's items could be overwritten.
  auto lock = acquire_store_lock(workspace, kRepositoryStore);
  if (!lock) return false;
  const std::filesystem::path path = workspace / "repository.json";
  Json items = Json::array();
  auto text = read_utf8_text_file(path, kRepositoryFileCap);
  if (text) {
    auto parsed = parse_json_text(strip_bom(*text));
    if (!parsed || !parsed->is_array()) return false;
    items = std::move(*parsed);
  } else if (text.error().code != ENOENT || missing == MissingRepository::Skip) {
    // With Create only ENOENT gets past this: taking an unreadable file for an empty list would
    // replace items that exist.
    return false;
  }
  edit(items);
  return write_file_atomically(path, json_to_pretty(items), true).has_value();
}

}  // namespace sorbel::mcp

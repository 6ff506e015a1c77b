#pragma once
// The workspace key: 32 random bytes under <workspace>/.sorbel/keys/secret.key that seal the
// secret fields of the workspace's connection files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/error.h"

namespace sorbel {

// An AES-256 key. Held by value; never printed or logged. The bytes are wiped when the value
// goes away so that a key does not linger in freed memory.
class WorkspaceKey {
 public:
  static constexpr std::size_t kSize = 32;

  explicit WorkspaceKey(std::span<const std::uint8_t, kSize> bytes);
  WorkspaceKey(const WorkspaceKey& other) = default;
  WorkspaceKey& operator=(const WorkspaceKey& other) = default;
  ~WorkspaceKey();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  bool operator==(const WorkspaceKey& other) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// <workspace>/.sorbel/keys/secret.key
std::filesystem::path workspace_key_path(const std::filesystem::path& workspace);

// Reads the workspace key; a key file that is missing or not exactly 32 bytes long is "no
// workspace key" unless `create` is set, in which case a new key is drawn from the system's
// secure random source and put in place without ever replacing an existing file. The keys
// folder is made private to the owner (0700) and the key file is readable by the owner only
// (0600). The file appears complete or not at all, so concurrent creators agree on one key:
// the losers re-read the winner's file (up to 50 times, 10 ms apart). Errors are Config errors
// whose messages never contain key bytes. Safe to call from several threads and processes.
Result<WorkspaceKey> load_or_create_workspace_key(const std::filesystem::path& workspace,
                                                  bool create);

}  // namespace sorbel

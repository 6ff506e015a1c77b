/*
 * Decides whether a connection may go ahead with the host key a server presented.
 * check_host_key_policy consults its sources in a fixed order: a pinned fingerprint settles the
 * matter alone, then the accept-any setting, then the workspace's known_hosts lines. An empty
 * optional means go ahead, and a string is the refusal to show. Both sides of a comparison pass
 * through normalize_fingerprint, so a prefix or surrounding blanks cannot cause a mismatch.
 */
#include "engine/context/ssh_host_keys.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "engine/base/append_line.h"
#include "engine/base/file_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"

namespace sorbel {

namespace {

constexpr std::string_view kPolicyVariable = "SORBEL_SFTP_HOST_KEY_POLICY";
// A known_hosts file is a few lines per server; anything far larger is not one.
constexpr std::size_t kMaxKnownHostsBytes = 8 * 1024 * 1024;

// Unset, or set to anything other than accept-any in whatever letter case, leaves the host key
// checks on.
bool accept_any_policy() {
  const char* value = std::getenv(std::string(kPolicyVariable).c_str());
  return value != nullptr && iequals_ascii(trim_unicode(value), "accept-any");
}

std::size_t first_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_ascii_space(text[i])) return i;
  return std::string_view::npos;
}

}  // namespace

// The prefix is removed as often as it is repeated, so "SHA256:SHA256:abc" gives "abc". The match
// is case-sensitive: "sha256:abc" stays as it is.
std::string normalize_fingerprint(std::string_view fingerprint) {
  std::string_view text = trim_unicode(fingerprint);
  while (text.starts_with("SHA256:")) text.remove_prefix(7);
  return std::string(text);
}

// The label must equal the whole text before the first space, so "host:22 SHA256:abc" yields "abc"
// for "host:22" and nothing for "host". A label may have several lines; their keys come back in
// file order.
std::vector<std::string> known_host_fingerprints(std::string_view file_text, std::string_view label) {
  std::vector<std::string> found;
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    // The last line may lack a line feed. Without the npos case, end + 1 would wrap to 0 and the
    // same text would be scanned for ever.
    file_text = end == std::string_view::npos ? std::string_view() : file_text.substr(end + 1);
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t split = first_space(line);
    if (split == std::string_view::npos) continue;
    if (line.substr(0, split) != label) continue;
    found.push_back(normalize_fingerprint(line.substr(split + 1)));
  }
  return found;
}

std::optional<std::filesystem::path> known_hosts_path() {
  const char* workspace = std::getenv("SORBEL_WORKSPACE");
  if (workspace == nullptr || *workspace == '\0') return std::nullopt;
  return std::filesystem::path(workspace) / ".sorbel" / "known_hosts";
}

std::optional<std::string> check_host_key_policy(std::string_view fingerprint,
                                                 const std::optional<std::string>& pinned,
                                                 std::string_view label) {
  const std::string presented = normalize_fingerprint(fingerprint);
  // A pin is final either way: a mismatch refuses even under accept-any, and known_hosts is
  // neither read nor written.
  if (pinned) {
    if (normalize_fingerprint(*pinned) == presented) return std::nullopt;
    return fmt::format(
        "sftp: {} presented host key {}, which does not match the pinned fingerprint {}. Refusing "
        "to connect.",
        label, fingerprint, trim_unicode(*pinned));
  }
  if (accept_any_policy()) return std::nullopt;

  const auto path = known_hosts_path();
  if (!path) {
    return fmt::format(
        "sftp: {} presented host key {}, and no workspace (SORBEL_WORKSPACE) is set in which host "
        "keys could be remembered. Refusing to connect - pin the key in the stage's "
        "hostFingerprint, or set {} to accept-any.",
        label, fingerprint, kPolicyVariable);
  }
  const std::string text = read_utf8_text_file(*path, kMaxKnownHostsBytes).value_or("");
  const std::vector<std::string> known = known_host_fingerprints(text, label);
  if (!known.empty()) {
    // One matching line is enough, so an old and a new key can both be listed for a label during a
    // rotation.
    for (const std::string& k : known)
      if (k == presented) return std::nullopt;
    return fmt::format(
        "sftp: {} presented host key {}, but this workspace has seen a different key for it. "
        "Refusing to connect - this is what a machine-in-the-middle looks like, and it is also "
        "what a legitimate key rotation looks like. If the change is expected, remove the line "
        "for {} from {} and the new key will be recorded on the next connection.",
        label, fingerprint, label, path->string());
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::nullopt;
  // A failed append only means the key is asked about again next time.
  (void)append_line_to_file(*path, fmt::format("{} {}", label, fingerprint));
  return std::nullopt;
}

}  // namespace sorbel

/*
 * Decides whether a server's host key may be accepted, returning nothing for yes and a complete
 * refusal text for no. A pinned fingerprint settles the matter alone; next comes the accept-any
 * setting from the environment, and last the workspace's known_hosts file. That file works by
 * trust on first use: an unknown label is recorded and accepted, a known one must match a recorded
 * key. Whatever prevents the file from being read or written leads to a refusal.
 */
#include "engine/context/remote/ssh_host_keys.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <system_error>

#include "engine/base/unique_fd.h"
#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"

namespace sorbel {

namespace {

constexpr std::string_view kPolicyVariable = "SORBEL_SFTP_HOST_KEY_POLICY";
// A known_hosts file is a few lines per server; anything far larger is not one.
constexpr std::size_t kMaxKnownHostsBytes = 8 * 1024 * 1024;

// Unset, empty or misspelt values all keep the strict check; only "accept-any", in any letter
// case, lifts it. The variable is read again on each call.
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

// Brings both sides of a comparison to the bare hash, so "SHA256:abc" and "abc" are equal.
// Repeated prefixes go too, but the match is case-sensitive.
std::string normalize_fingerprint(std::string_view fingerprint) {
  std::string_view text = trim_unicode(fingerprint);
  while (text.starts_with("SHA256:")) text.remove_prefix(7);
  return std::string(text);
}

// Each line is a label, a space and a fingerprint: for label "box", the line "box SHA256:abc"
// yields "abc". Blank lines, "#" comments and lines without a space are skipped. All matches are
// returned, since a server may have several lines.
std::vector<std::string> known_host_fingerprints(std::string_view file_text, std::string_view label) {
  std::vector<std::string> found;
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    std::string_view line = file_text.substr(0, end);
    // The last line may lack a newline. Without this test `end + 1` would wrap to 0 and the loop
    // would read the same text for ever.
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
  // The pin comes before the policy, so accept-any cannot override a mismatch. A matching pin
  // returns without touching known_hosts.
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
  auto changed_key = [&] {
    return fmt::format(
        "sftp: {} presented host key {}, but this workspace has seen a different key for it. "
        "Refusing to connect - this is what a machine-in-the-middle looks like, and it is also "
        "what a legitimate key rotation looks like. If the change is expected, remove the line "
        "for {} from {} and the new key will be recorded on the next connection.",
        label, fingerprint, label, path->string());
  };
  // The decision from the file's text; none when the label has no line yet.
  auto decide = [&](std::string_view text) -> std::optional<std::optional<std::string>> {
    // The result has two layers: an empty outer optional means the label is unknown, an empty
    // inner one means the key is accepted, and an inner text is the refusal.
    const std::vector<std::string> known = known_host_fingerprints(text, label);
    if (known.empty()) return std::nullopt;
    // One equal line is enough, so with both an old and a new key listed, either is accepted.
    for (const std::string& k : known)
      if (k == presented) return std::optional<std::string>();
    return std::optional<std::string>(changed_key());
  };
  auto cannot_read = [&](const std::string& reason) {
    return fmt::format(
        "sftp: {} presented host key {}, but the known-hosts file {} cannot be read ({}). Refusing "
        "to connect - a file that cannot be checked must not let every key in. Repair the file, or "
        "pin the key in the stage's hostFingerprint.",
        label, fingerprint, path->string(), reason);
  };
  auto cannot_record = [&](const std::string& reason) {
    return fmt::format(
        "sftp: {} presented host key {}, which this workspace has not seen, and it cannot be "
        "recorded in {} ({}). Refusing to connect - make the folder writable, or pin the key in "
        "the stage's hostFingerprint.",
        label, fingerprint, path->string(), reason);
  };

  // Only a missing file is a first use; one that exists but cannot be read refuses.
  auto text = read_utf8_text_file(*path, kMaxKnownHostsBytes);
  if (!text && text.error().code != ENOENT) return cannot_read(text.error().reason);
  if (text) {
    // This first look takes no lock, so a server already on file is settled without creating or
    // locking anything.
    if (auto decided = decide(*text)) return *decided;
  }

  std::error_code ec;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return cannot_record(ec.message());
  // Concurrent first connections to one server take turns: under the lock the file is read
  // again, so the second one finds the first one's line instead of adding a competing one.
  const int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_NOFOLLOW makes the open fail if known_hosts is itself a symbolic link, so the key is refused
  // rather than written elsewhere.
  if (fd < 0) return cannot_record(std::strerror(errno));
  // The lock belongs to this open file and goes when it is closed, so the descriptor must stay
  // open until the line is written.
  const UniqueFd owned(fd);
  if (::flock(fd, LOCK_EX) != 0) return cannot_record(std::strerror(errno));
  auto locked_text = read_utf8_text_file(*path, kMaxKnownHostsBytes);
  // Unlike the first read, a missing file is no excuse here: the open above has just created it.
  if (!locked_text) return cannot_read(locked_text.error().reason);
  if (auto decided = decide(*locked_text)) return *decided;
  std::string line;
  // If a hand edit left the last line without a newline, the new entry would be glued to it and
  // neither would be read properly.
  if (!locked_text->empty() && locked_text->back() != '\n') line.push_back('\n');
  line += fmt::format("{} {}\n", label, fingerprint);
  std::string_view rest(line);
  // A write can be cut short or interrupted by a signal, so the loop goes on with what is left.
  // Acceptance is returned only after the whole line is written.
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return cannot_record(std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return std::nullopt;
}

}  // namespace sorbel

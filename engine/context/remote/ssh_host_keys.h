#pragma once
// Whether an SSH server's host key is trusted, decided during the handshake of every SFTP
// connection. In this order: a fingerprint pinned in the stage's settings; the process-wide
// opt-out SORBEL_SFTP_HOST_KEY_POLICY=accept-any; else trust on first use, remembered in
// <SORBEL_WORKSPACE>/.sorbel/known_hosts, which refuses a server whose key has changed. Without
// a workspace only the first two can accept a key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// OpenSSH's form: "SHA256:" and the unpadded standard base64 of the key blob's digest.
// Surrounding white space removed, then every leading "SHA256:" removed.
std::string normalize_fingerprint(std::string_view fingerprint);

// The normalized fingerprints of the known_hosts lines whose label (the text before the first
// white space) equals `label` exactly, in file order. Blank lines, "#" comments and lines
// without white space are skipped; a carriage return before a line feed is tolerated.
std::vector<std::string> known_host_fingerprints(std::string_view file_text, std::string_view label);

// <SORBEL_WORKSPACE>/.sorbel/known_hosts; none when the variable is unset or empty.
std::optional<std::filesystem::path> known_hosts_path();

// The decision for the key whose fingerprint text is `fingerprint`, presented on the
// connection labelled "{host}:{port}": none to accept, or the refusal text. A key is trusted on
// first use only while the known_hosts file is missing or has no line for the label: a file that
// exists but cannot be read (or is not UTF-8), and a new key that cannot be recorded, refuse the
// connection and name the file. New lines are appended under an exclusive flock, after the file
// is read again under it, so two first connections never record competing keys.
std::optional<std::string> check_host_key_policy(std::string_view fingerprint,
                                                 const std::optional<std::string>& pinned,
                                                 std::string_view label);

}  // namespace sorbel

#pragma once
// One SFTP session over SSH for the length of one call (nothing pooled): connect with a 30 s
// limit on the TCP connection and the handshake, check the host key (ssh_host_keys.h),
// authenticate with exactly one method, start SFTP, run one body on the session, release
// everything. Every failure is a plain text that the caller labels.
//
// libssh is used in its blocking mode, on the caller's thread: there is no async runtime to
// build, so no failure of one is ever reported. A watch thread per connection
// (limits.h) bounds the connect phase, fails a connection on which nothing moved for the
// inactivity limit (30 s) after the handshake, and shuts it at once when the cancel flag is set.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// What a stage's settings give for SFTP access; an empty property counts as unset.
struct SftpCredentials {
  std::optional<std::string> password;
  // The private key itself (OpenSSH, PEM or PKCS#8 text), not a path.
  std::optional<std::string> privateKey;
  std::optional<std::string> keyPassphrase;
  // Pinned fingerprint of the server's host key, "SHA256:..." with or without the prefix.
  std::optional<std::string> hostFingerprint;
};

struct SftpListedFile {
  std::optional<std::uint64_t> size;  // absent when the server sent none
  std::string name;                   // the entry's name, not a path
  std::optional<std::uint32_t> modified;  // Unix seconds; absent when the server sent none
};

struct SftpPathStat {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> modified;
};

// The open session a body works on; only the bodies below use it.
class SftpSession;

// What differs between the callers of the connect sequence.
struct SftpConnectOptions {
  // Follows "authentication failed for user '{user}'" (the SFTP stages add
  // " (check credentials / host fingerprint)").
  std::string auth_failed_suffix;
  // Polled by the connection's watch; when set the connection is shut and the call fails with a
  // text ending in "cancelled". May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// The "sftp" subsystem channel as a byte stream, for a caller that speaks SFTP itself.
class SshChannelStream {
 public:
  virtual ~SshChannelStream() = default;
  // Up to `size` bytes (at least 1), or 0 at the end of the stream; blocks until some arrive.
  virtual std::expected<std::size_t, std::string> read_some(char* data, std::size_t size) = 0;
  virtual std::expected<void, std::string> write_all(const char* data, std::size_t size) = 0;
};

// Limit of the connect step (TCP connection, version exchange, key exchange, host-key check).
inline constexpr int kSftpConnectTimeoutSecs = 30;
// A directory listing holds at most this many entries before it is refused.
inline constexpr std::size_t kSftpMaxListedEntries = 1'000'000;
// A whole-file read stops with an error past this many bytes.
inline constexpr std::uint64_t kSftpMaxWholeFileBytes = 256ull * 1024 * 1024;

// Opens the session to host:port as `user` and runs `body` with `path` on it. The result is the
// body's error text unchanged, or one of: the host-key refusal text alone; "connect
// {host}:{port}: the server accepted the connection but did not complete the SSH handshake
// within 30000ms"; "connect {host}:{port}: {error}"; "private key: {error}"; "publickey auth:
// {error}"; "password auth: {error}"; "no credentials: set a password or a private key";
// "authentication failed for user '{user}'"; "open channel: {error}"; "request sftp subsystem:
// {error}"; "sftp session: {error}". With a private key only the key is tried. A failure after
// the handshake caused by a silent server ends in " (the server sent nothing for 30000ms)".
std::expected<void, std::string> sftp_connect_session(
    const std::string& path, const SftpCredentials& credentials, const std::string& host,
    std::uint16_t port, const std::string& user,
    const std::function<std::expected<void, std::string>(const std::string&, SftpSession&)>& body,
    const SftpConnectOptions& options = {});

// The same sequence up to the "sftp" subsystem request, then `body` on the channel's byte
// stream (no SFTP started); the texts are those of sftp_connect_session.
std::expected<void, std::string> ssh_connect_sftp_channel(
    const SftpCredentials& credentials, const std::string& host, std::uint16_t port,
    const std::string& user, const SftpConnectOptions& options,
    const std::function<std::expected<void, std::string>(SshChannelStream&)>& body);

// sftp_connect_session for a body with a value.
template <class T>
std::expected<T, std::string> sftp_connect(
    const std::string& path, const SftpCredentials& credentials, const std::string& host,
    std::uint16_t port, const std::string& user,
    std::expected<T, std::string> (*body)(const std::string&, SftpSession&)) {
  std::optional<T> value;
  auto done = sftp_connect_session(path, credentials, host, port, user,
                                   [&](const std::string& p, SftpSession& s) -> std::expected<void, std::string> {
                                     auto got = body(p, s);
                                     if (!got) return std::unexpected(std::move(got.error()));
                                     value = std::move(*got);
                                     return {};
                                   });
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(*value);
}

// The files of a directory in the server's order: "." and ".." left out, and every entry whose
// permission bits include 0x4000 (directories, and the device and socket types that share the
// bit); an entry without permission bits is kept. Error: "list {path}: {error}".
std::expected<std::vector<SftpListedFile>, std::string> sftp_list_files(const std::string& path,
                                                                        SftpSession& session);

// One entry of a directory listing with the attributes the server sent.
struct SftpDirEntry {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> modified;
  std::optional<std::uint32_t> permissions;
};

// Every entry of a directory except "." and "..", in the server's order, read whole before the
// directory is closed. Error: "read_dir {path}: {error}".
std::expected<std::vector<SftpDirEntry>, std::string> sftp_read_dir(const std::string& path,
                                                                   SftpSession& session);

// Size and modification time of one path. Error: "stat {path}: {error}".
std::expected<SftpPathStat, std::string> sftp_stat_path(const std::string& path, SftpSession& session);

// The whole file. Errors: "open {path}: {error}", "read {path}: {error}".
std::expected<std::string, std::string> sftp_read_whole_file(const std::string& path,
                                                             SftpSession& session);

// The file read in order, piece by piece (at most 32 KiB each) into `sink`, with no limit on its
// size; a sink that returns false stops the read. Errors: "open {path}: {error}", "read {path}:
// {error}", "read {path}: the receiver stopped reading".
std::expected<void, std::string> sftp_read_file_chunks(
    const std::string& path, SftpSession& session,
    const std::function<bool(std::string_view)>& sink);

}  // namespace sorbel

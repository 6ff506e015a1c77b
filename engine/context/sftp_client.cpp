/*
 * Runs one piece of work over an SFTP connection that lives exactly as long as the call.
 * Connecting goes through fixed stages: options, handshake, host-key check, login, channel, SFTP
 * start; the caller's body then receives the open session. The listing, stat and read functions
 * are what such a body calls, and they share the session's last-error state. Failures come back as
 * text that names the step or path, copied out of libssh before the handles are freed.
 */
#include "engine/context/sftp_client.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <fcntl.h>
#include <memory>

#include "engine/context/ssh_host_keys.h"

namespace sorbel {

// Lends the two libssh handles to a body without owning them. sftp_connect_session frees both once
// the body returns, so neither this object nor anything opened through it may be kept longer.
class SftpSession {
 public:
  SftpSession(ssh_session ssh, sftp_session sftp) : ssh_(ssh), sftp_(sftp) {}
  ssh_session ssh() const { return ssh_; }
  sftp_session sftp() const { return sftp_; }

 private:
  ssh_session ssh_;
  sftp_session sftp_;
};

namespace {

struct SshSessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct SshChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
// Closing a directory or file handle talks to the server through its SFTP session, so these
// handles must be destroyed before that session is freed.
struct SftpDirClose {
  void operator()(sftp_dir d) const { sftp_closedir(d); }
};
struct SftpFileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct SftpAttributesFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};

using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionFree>;
using SshKeyPtr = std::unique_ptr<ssh_key_struct, SshKeyFree>;
using SshChannelPtr = std::unique_ptr<ssh_channel_struct, SshChannelFree>;
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpFree>;
using SftpDirPtr = std::unique_ptr<sftp_dir_struct, SftpDirClose>;
using SftpFilePtr = std::unique_ptr<sftp_file_struct, SftpFileClose>;
using SftpAttributesPtr = std::unique_ptr<sftp_attributes_struct, SftpAttributesFree>;

// The text belongs to the session and may change with its next call, so it is copied.
std::string ssh_error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown SSH error");
}

// The SFTP status of the last request in words, with the SSH layer's text when it has one.
std::string sftp_error_text(const SftpSession& session) {
  // The status is that of the latest request, so it has to be read before another one is sent. The
  // callers build their message while the file or directory handle is still open, because closing
  // it is a request too.
  switch (sftp_get_error(session.sftp())) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return ssh_error_text(session.ssh());
  }
}

// The flags tell which fields the server sent. A size it left out is reported as absent, not as 0,
// which would look like an empty file.
std::optional<std::uint64_t> attr_size(const sftp_attributes_struct& a) {
  if ((a.flags & SSH_FILEXFER_ATTR_SIZE) == 0) return std::nullopt;
  return a.size;
}

// One flag covers access and modification time together. The value is in seconds since the Unix
// epoch.
std::optional<std::uint32_t> attr_modified(const sftp_attributes_struct& a) {
  if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) == 0) return std::nullopt;
  return a.mtime;
}

// The server key's OpenSSH fingerprint ("SHA256:..."), or the reason it could not be read.
std::expected<std::string, std::string> server_key_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr)
    return std::unexpected(fmt::format("no host key: {}", ssh_error_text(session)));
  // Owned from here on, so the early returns below free the key as well.
  SshKeyPtr key(raw);
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0)
    return std::unexpected(std::string("cannot hash the host key"));
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // The hash is released before the null check, so the failure path frees it too.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return std::unexpected(std::string("cannot format the host key's fingerprint"));
  std::string fingerprint(text);
  ssh_string_free_char(text);
  return fingerprint;
}

bool set_option(ssh_session session, ssh_options_e option, const void* value) {
  return ssh_options_set(session, option, value) == SSH_OK;
}

}  // namespace

// `path` plays no part in connecting; it is only passed on to `body`. The handles are declared in
// the order session, channel, SFTP, so an early return destroys them in reverse and the SSH
// session goes last.
std::expected<void, std::string> sftp_connect_session(
    const std::string& path, const SftpCredentials& credentials, const std::string& host,
    std::uint16_t port, const std::string& user,
    const std::function<std::expected<void, std::string>(const std::string&, SftpSession&)>& body) {
  SshSessionPtr ssh(ssh_new());
  if (!ssh) return std::unexpected(fmt::format("connect {}:{}: cannot create an SSH session", host, port));
  // libssh reads each option through an untyped pointer, so the variable must have the exact type
  // it expects: the port an unsigned int, not the 16-bit parameter, and the timeout a long.
  const unsigned int port_number = port;
  const long timeout = kSftpConnectTimeoutSecs;
  const bool no = false;
  // The machine's own ~/.ssh configuration and known_hosts never decide where this connects or
  // which key it trusts: the host-key policy does.
  if (!set_option(ssh.get(), SSH_OPTIONS_HOST, host.c_str()) ||
      !set_option(ssh.get(), SSH_OPTIONS_PORT, &port_number) ||
      !set_option(ssh.get(), SSH_OPTIONS_USER, user.c_str()) ||
      !set_option(ssh.get(), SSH_OPTIONS_TIMEOUT, &timeout) ||
      !set_option(ssh.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) ||
      !set_option(ssh.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") ||
      !set_option(ssh.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null")) {
    return std::unexpected(fmt::format("connect {}:{}: {}", host, port, ssh_error_text(ssh.get())));
  }

  const auto started = std::chrono::steady_clock::now();
  if (ssh_connect(ssh.get()) != SSH_OK) {
    const auto waited = std::chrono::steady_clock::now() - started;
    // libssh's error does not say which phase ran out of time, so the elapsed time decides. A
    // failure within 500 ms of the limit, or past it, gets the handshake message; a quicker one,
    // such as a refused connection, keeps libssh's text.
    if (waited >= std::chrono::seconds(kSftpConnectTimeoutSecs) - std::chrono::milliseconds(500)) {
      return std::unexpected(fmt::format(
          "connect {}:{}: the server accepted the connection but did not complete the SSH "
          "handshake within {}ms",
          host, port, kSftpConnectTimeoutSecs * 1000));
    }
    return std::unexpected(fmt::format("connect {}:{}: {}", host, port, ssh_error_text(ssh.get())));
  }
  // The host key is checked before any login, so a password is never sent to a server the policy
  // refuses.
  auto fingerprint = server_key_fingerprint(ssh.get());
  if (!fingerprint) return std::unexpected(fmt::format("connect {}:{}: {}", host, port, fingerprint.error()));
  if (auto refusal = check_host_key_policy(*fingerprint, credentials.hostFingerprint,
                                           fmt::format("{}:{}", host, port))) {
    return std::unexpected(std::move(*refusal));
  }

  // A private key takes precedence over a password, and a rejected key does not fall back to it.
  // The error branches below report a failed exchange; a plain denial is left to the common check
  // after them.
  int auth = SSH_AUTH_DENIED;
  if (credentials.privateKey) {
    ssh_key raw = nullptr;
    // Never null: without a passphrase the PEM decoder would ask for one on the terminal,
    // which would hang a headless run; the empty text makes an encrypted key fail instead.
    const char* passphrase = credentials.keyPassphrase ? credentials.keyPassphrase->c_str() : "";
    if (ssh_pki_import_privkey_base64(credentials.privateKey->c_str(), passphrase, nullptr, nullptr,
                                      &raw) != SSH_OK ||
        raw == nullptr) {
      return std::unexpected(std::string(
          "private key: the key text could not be read (not a supported key, or a wrong or "
          "missing passphrase)"));
    }
    SshKeyPtr key(raw);
    auth = ssh_userauth_publickey(ssh.get(), user.c_str(), key.get());
    if (auth == SSH_AUTH_ERROR) return std::unexpected(fmt::format("publickey auth: {}", ssh_error_text(ssh.get())));
  } else if (credentials.password) {
    auth = ssh_userauth_password(ssh.get(), user.c_str(), credentials.password->c_str());
    if (auth == SSH_AUTH_ERROR) return std::unexpected(fmt::format("password auth: {}", ssh_error_text(ssh.get())));
  } else {
    return std::unexpected(std::string("no credentials: set a password or a private key"));
  }
  // Anything short of full success ends here, including a partial login where the server wants a
  // further method.
  if (auth != SSH_AUTH_SUCCESS) return std::unexpected(fmt::format("authentication failed for user '{}'", user));

  SshChannelPtr channel(ssh_channel_new(ssh.get()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK)
    return std::unexpected(fmt::format("open channel: {}", ssh_error_text(ssh.get())));
  if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK)
    return std::unexpected(fmt::format("request sftp subsystem: {}", ssh_error_text(ssh.get())));
  // The SFTP session takes the channel over and frees it with itself.
  SftpPtr sftp(sftp_new_channel(ssh.get(), channel.release()));
  if (!sftp) return std::unexpected(fmt::format("sftp session: {}", ssh_error_text(ssh.get())));
  // Creating the session only sets up local state; this call negotiates the protocol with the
  // server and must succeed before any file request.
  if (sftp_init(sftp.get()) != SSH_OK)
    return std::unexpected(fmt::format("sftp session: {}", ssh_error_text(ssh.get())));

  SftpSession session(ssh.get(), sftp.get());
  // The result holds its own error string, so it stays valid after the teardown below. An error
  // from the body is returned unchanged, without the host in front.
  auto result = body(path, session);
  // The SFTP session closes its channel over the connection, so it goes before the disconnect. The
  // SSH handle itself is freed when `ssh` leaves scope.
  sftp.reset();
  ssh_disconnect(ssh.get());
  return result;
}

// Lists one directory without descending into others, in the order the server returns the entries.
// A failure part-way discards what was gathered, so a caller never takes a partial list for a full
// one.
std::expected<std::vector<SftpListedFile>, std::string> sftp_list_files(const std::string& path,
                                                                        SftpSession& session) {
  SftpDirPtr dir(sftp_opendir(session.sftp(), path.c_str()));
  if (!dir) return std::unexpected(fmt::format("list {}: {}", path, sftp_error_text(session)));
  std::vector<SftpListedFile> files;
  std::size_t seen = 0;
  while (true) {
    SftpAttributesPtr entry(sftp_readdir(session.sftp(), dir.get()));
    if (!entry) break;
    // Each entry read counts, including ".", ".." and directories that are skipped below, so the
    // limit bounds the work and not just the result. Exactly kSftpMaxListedEntries entries still
    // pass.
    if (++seen > kSftpMaxListedEntries)
      return std::unexpected(fmt::format("list {}: the directory holds more than {} entries", path,
                                         kSftpMaxListedEntries));
    const std::string name = entry->name != nullptr ? entry->name : "";
    if (name == "." || name == "..") continue;
    // 0x4000 is the directory bit of a POSIX mode: 0x41ED, a directory with mode 755, is skipped,
    // while 0x81A4, a regular file with mode 644, is kept. An entry without permissions is kept,
    // as its type is unknown.
    if ((entry->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (entry->permissions & 0x4000) != 0) continue;
    files.push_back({attr_size(*entry), name, attr_modified(*entry)});
  }
  // sftp_readdir returns null both at the end and on an error; only the end-of-directory mark
  // tells them apart.
  if (!sftp_dir_eof(dir.get())) return std::unexpected(fmt::format("list {}: {}", path, sftp_error_text(session)));
  return files;
}

std::expected<SftpPathStat, std::string> sftp_stat_path(const std::string& path, SftpSession& session) {
  SftpAttributesPtr attrs(sftp_stat(session.sftp(), path.c_str()));
  if (!attrs) return std::unexpected(fmt::format("stat {}: {}", path, sftp_error_text(session)));
  return SftpPathStat{attr_size(*attrs), attr_modified(*attrs)};
}

std::expected<std::string, std::string> sftp_read_whole_file(const std::string& path,
                                                             SftpSession& session) {
  SftpFilePtr file(sftp_open(session.sftp(), path.c_str(), O_RDONLY, 0));
  if (!file) return std::unexpected(fmt::format("open {}: {}", path, sftp_error_text(session)));
  std::string bytes;
  char buffer[32 * 1024];
  while (true) {
    const ssize_t got = sftp_read(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::unexpected(fmt::format("read {}: {}", path, sftp_error_text(session)));
    if (got == 0) return bytes;
    // Checked before appending, so `bytes` never grows past the limit. The count comes from data
    // received, not from the size the server reports.
    if (bytes.size() + static_cast<std::size_t>(got) > kSftpMaxWholeFileBytes)
      return std::unexpected(fmt::format("read {}: the file is larger than {} bytes", path, kSftpMaxWholeFileBytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Hands the file over piece by piece, so memory use stays at one buffer and no size limit applies.
// An empty file succeeds without calling `sink`.
std::expected<void, std::string> sftp_read_file_chunks(
    const std::string& path, SftpSession& session,
    const std::function<bool(std::string_view)>& sink) {
  SftpFilePtr file(sftp_open(session.sftp(), path.c_str(), O_RDONLY, 0));
  if (!file) return std::unexpected(fmt::format("open {}: {}", path, sftp_error_text(session)));
  char buffer[32 * 1024];
  while (true) {
    const ssize_t got = sftp_read(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::unexpected(fmt::format("read {}: {}", path, sftp_error_text(session)));
    if (got == 0) return {};
    // The view points into `buffer`, which the next read overwrites, so the sink must copy what it
    // keeps. Returning false ends the transfer as an error, even if that was the last piece.
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(got))))
      return std::unexpected(fmt::format("read {}: the receiver stopped reading", path));
  }
}

}  // namespace sorbel

#include "engine/context/sftp_client.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

#include "engine/context/putty_key.h"
#include "engine/context/remote_limits.h"
#include "engine/context/ssh_host_keys.h"

// A step of the connect sequence whose failure text is returned as it is.
#define TRY_TEXT(expr)                                   \
  do {                                                   \
    if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

namespace sorbel {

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

std::string ssh_error_text(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown SSH error");
}

// The SFTP status of the last request in words, with the SSH layer's text when it has one.
std::string sftp_error_text(const SftpSession& session) {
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

std::optional<std::uint64_t> attr_size(const sftp_attributes_struct& a) {
  if ((a.flags & SSH_FILEXFER_ATTR_SIZE) == 0) return std::nullopt;
  return a.size;
}

std::optional<std::uint32_t> attr_modified(const sftp_attributes_struct& a) {
  if ((a.flags & SSH_FILEXFER_ATTR_ACMODTIME) == 0) return std::nullopt;
  return a.mtime;
}

// The server key's OpenSSH fingerprint ("SHA256:..."), or the reason it could not be read.
std::expected<std::string, std::string> server_key_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || raw == nullptr)
    return std::unexpected(fmt::format("no host key: {}", ssh_error_text(session)));
  SshKeyPtr key(raw);
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0)
    return std::unexpected(std::string("cannot hash the host key"));
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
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

namespace {

// What one connection holds, released in reverse order: the SFTP session (which owns the
// channel once started), the channel, the watch (stopped before libssh closes the socket), the
// SSH session.
struct OpenSsh {
  SshSessionPtr ssh;
  std::unique_ptr<ConnectionWatch> watch;
  SshChannelPtr channel;
  std::chrono::milliseconds limit{0};

  // The failure text, told apart from a silent server or a cancel when the watch shut the socket.
  std::string explain(std::string text) const {
    if (!watch) return text;
    switch (watch->fired()) {
      case ConnectionWatch::Fired::Idle:
        return fmt::format("{} (the server sent nothing for {}ms)", text, limit.count());
      case ConnectionWatch::Fired::Cancelled: return fmt::format("{}: cancelled", text);
      default: return text;
    }
  }
};

std::expected<SshKeyPtr, std::string> decode_private_key(const SftpCredentials& credentials) {
  std::string text = *credentials.privateKey;
  if (is_putty_private_key(text)) {
    auto converted = putty_key_to_openssh(text, credentials.keyPassphrase);
    if (!converted) return std::unexpected(fmt::format("private key: {}", converted.error()));
    text = std::move(*converted);
  }
  ssh_key raw = nullptr;
  // Never null: without a passphrase the PEM decoder would ask for one on the terminal, which
  // would hang a headless run; the empty text makes an encrypted key fail instead.
  const char* passphrase = credentials.keyPassphrase ? credentials.keyPassphrase->c_str() : "";
  if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &raw) != SSH_OK ||
      raw == nullptr) {
    return std::unexpected(std::string(
        "private key: the key text could not be read (not a supported key, or a wrong or missing "
        "passphrase)"));
  }
  return SshKeyPtr(raw);
}

// Connect, host key, authentication, session channel and the "sftp" subsystem request.
std::expected<void, std::string> open_sftp_channel(OpenSsh& c, const SftpCredentials& credentials,
                                                   const std::string& host, std::uint16_t port,
                                                   const std::string& user,
                                                   const SftpConnectOptions& options) {
  c.limit = remote_time_limit();
  const auto deadline = std::chrono::steady_clock::now() + c.limit;
  const std::string timed_out = fmt::format(
      "connect {}:{}: the server accepted the connection but did not complete the SSH handshake "
      "within {}ms",
      host, port, c.limit.count());
  // The TCP connection is made here rather than by libssh, so that the watch holds the socket
  // from the start and the one limit covers connection, version and key exchange.
  auto addresses = resolve_tcp(host, std::to_string(port));
  if (!addresses) return std::unexpected(fmt::format("connect {}:{}: {}", host, port, addresses.error()));
  if (addresses->empty()) return std::unexpected(fmt::format("connect {}:{}: no address", host, port));
  int fd = -1;
  std::string last_error;
  for (const TcpAddress& address : *addresses) {
    auto connected = connect_tcp(address, deadline, options.cancel);
    if (connected) {
      fd = *connected;
      break;
    }
    if (connected.error().timed_out) return std::unexpected(timed_out);
    if (connected.error().cancelled) return std::unexpected(fmt::format("connect {}:{}: cancelled", host, port));
    last_error = connected.error().text;
  }
  if (fd < 0) return std::unexpected(fmt::format("connect {}:{}: {}", host, port, last_error));

  c.ssh.reset(ssh_new());
  if (!c.ssh) {
    ::close(fd);
    return std::unexpected(fmt::format("connect {}:{}: cannot create an SSH session", host, port));
  }
  const unsigned int port_number = port;
  socket_t socket = fd;
  // The watch owns every limit; libssh's own only guards against a watch that never fires.
  const long libssh_timeout = 24 * 3600;
  const bool no = false;
  if (!set_option(c.ssh.get(), SSH_OPTIONS_FD, &socket)) {
    ::close(fd);
    return std::unexpected(fmt::format("connect {}:{}: {}", host, port, ssh_error_text(c.ssh.get())));
  }
  // The machine's own ~/.ssh configuration and known_hosts never decide where this connects or
  // which key it trusts: the host-key policy does.
  if (!set_option(c.ssh.get(), SSH_OPTIONS_HOST, host.c_str()) ||
      !set_option(c.ssh.get(), SSH_OPTIONS_PORT, &port_number) ||
      !set_option(c.ssh.get(), SSH_OPTIONS_USER, user.c_str()) ||
      !set_option(c.ssh.get(), SSH_OPTIONS_TIMEOUT, &libssh_timeout) ||
      !set_option(c.ssh.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) ||
      !set_option(c.ssh.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") ||
      !set_option(c.ssh.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null")) {
    return std::unexpected(fmt::format("connect {}:{}: {}", host, port, ssh_error_text(c.ssh.get())));
  }
  c.watch = std::make_unique<ConnectionWatch>(fd, deadline, c.limit, options.cancel);

  if (ssh_connect(c.ssh.get()) != SSH_OK) {
    switch (c.watch->fired()) {
      case ConnectionWatch::Fired::ConnectLimit: return std::unexpected(timed_out);
      case ConnectionWatch::Fired::Cancelled:
        return std::unexpected(fmt::format("connect {}:{}: cancelled", host, port));
      default:
        return std::unexpected(fmt::format("connect {}:{}: {}", host, port, ssh_error_text(c.ssh.get())));
    }
  }
  auto fingerprint = server_key_fingerprint(c.ssh.get());
  if (!fingerprint) return std::unexpected(fmt::format("connect {}:{}: {}", host, port, fingerprint.error()));
  if (auto refusal = check_host_key_policy(*fingerprint, credentials.hostFingerprint,
                                           fmt::format("{}:{}", host, port))) {
    return std::unexpected(std::move(*refusal));
  }
  if (c.watch->fired() == ConnectionWatch::Fired::ConnectLimit) return std::unexpected(timed_out);
  c.watch->connected();

  int auth = SSH_AUTH_DENIED;
  if (credentials.privateKey) {
    auto key = decode_private_key(credentials);
    if (!key) return std::unexpected(std::move(key.error()));
    auth = ssh_userauth_publickey(c.ssh.get(), user.c_str(), key->get());
    if (auth == SSH_AUTH_ERROR)
      return std::unexpected(c.explain(fmt::format("publickey auth: {}", ssh_error_text(c.ssh.get()))));
  } else if (credentials.password) {
    auth = ssh_userauth_password(c.ssh.get(), user.c_str(), credentials.password->c_str());
    if (auth == SSH_AUTH_ERROR)
      return std::unexpected(c.explain(fmt::format("password auth: {}", ssh_error_text(c.ssh.get()))));
  } else {
    return std::unexpected(std::string("no credentials: set a password or a private key"));
  }
  if (auth != SSH_AUTH_SUCCESS)
    return std::unexpected(fmt::format("authentication failed for user '{}'{}", user, options.auth_failed_suffix));

  c.channel.reset(ssh_channel_new(c.ssh.get()));
  if (!c.channel || ssh_channel_open_session(c.channel.get()) != SSH_OK)
    return std::unexpected(c.explain(fmt::format("open channel: {}", ssh_error_text(c.ssh.get()))));
  if (ssh_channel_request_subsystem(c.channel.get(), "sftp") != SSH_OK)
    return std::unexpected(c.explain(fmt::format("request sftp subsystem: {}", ssh_error_text(c.ssh.get()))));
  return {};
}

class ChannelStream final : public SshChannelStream {
 public:
  explicit ChannelStream(OpenSsh& c) : c_(c) {}
  std::expected<std::size_t, std::string> read_some(char* data, std::size_t size) override {
    // A blocking read returns 0 only at the end of the channel, or spuriously while it stays
    // open; the latter is retried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const int got = ssh_channel_read(c_.channel.get(), data, static_cast<std::uint32_t>(size), 0);
      if (got == SSH_ERROR) return std::unexpected(c_.explain(ssh_error_text(c_.ssh.get())));
      if (got > 0 || ssh_channel_is_eof(c_.channel.get()) || !ssh_channel_is_open(c_.channel.get()))
        return static_cast<std::size_t>(got);
    }
    return std::size_t{0};
  }
  std::expected<void, std::string> write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      const int wrote = ssh_channel_write(c_.channel.get(), data, static_cast<std::uint32_t>(size));
      if (wrote == SSH_ERROR || wrote <= 0) return std::unexpected(c_.explain(ssh_error_text(c_.ssh.get())));
      data += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return {};
  }

 private:
  OpenSsh& c_;
};

}  // namespace

std::expected<void, std::string> sftp_connect_session(
    const std::string& path, const SftpCredentials& credentials, const std::string& host,
    std::uint16_t port, const std::string& user,
    const std::function<std::expected<void, std::string>(const std::string&, SftpSession&)>& body,
    const SftpConnectOptions& options) {
  OpenSsh c;
  TRY_TEXT(open_sftp_channel(c, credentials, host, port, user, options));
  // The SFTP session takes the channel over and frees it with itself.
  SftpPtr sftp(sftp_new_channel(c.ssh.get(), c.channel.release()));
  if (!sftp) return std::unexpected(c.explain(fmt::format("sftp session: {}", ssh_error_text(c.ssh.get()))));
  if (sftp_init(sftp.get()) != SSH_OK)
    return std::unexpected(c.explain(fmt::format("sftp session: {}", ssh_error_text(c.ssh.get()))));
  SftpSession session(c.ssh.get(), sftp.get());
  auto result = body(path, session);
  sftp.reset();
  if (!result) return std::unexpected(c.explain(std::move(result.error())));
  return result;
}

std::expected<void, std::string> ssh_connect_sftp_channel(
    const SftpCredentials& credentials, const std::string& host, std::uint16_t port,
    const std::string& user, const SftpConnectOptions& options,
    const std::function<std::expected<void, std::string>(SshChannelStream&)>& body) {
  OpenSsh c;
  TRY_TEXT(open_sftp_channel(c, credentials, host, port, user, options));
  ChannelStream stream(c);
  return body(stream);
}

std::expected<std::vector<SftpDirEntry>, std::string> sftp_read_dir(const std::string& path,
                                                                   SftpSession& session) {
  SftpDirPtr dir(sftp_opendir(session.sftp(), path.c_str()));
  if (!dir) return std::unexpected(fmt::format("read_dir {}: {}", path, sftp_error_text(session)));
  std::vector<SftpDirEntry> entries;
  std::size_t seen = 0;
  while (true) {
    SftpAttributesPtr entry(sftp_readdir(session.sftp(), dir.get()));
    if (!entry) break;
    if (++seen > kSftpMaxListedEntries)
      return std::unexpected(fmt::format("read_dir {}: the directory holds more than {} entries", path,
                                         kSftpMaxListedEntries));
    std::string name = entry->name != nullptr ? entry->name : "";
    if (name == "." || name == "..") continue;
    std::optional<std::uint32_t> permissions;
    if ((entry->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0) permissions = entry->permissions;
    entries.push_back({std::move(name), attr_size(*entry), attr_modified(*entry), permissions});
  }
  if (!sftp_dir_eof(dir.get())) return std::unexpected(fmt::format("read_dir {}: {}", path, sftp_error_text(session)));
  return entries;
}

std::expected<std::vector<SftpListedFile>, std::string> sftp_list_files(const std::string& path,
                                                                        SftpSession& session) {
  SftpDirPtr dir(sftp_opendir(session.sftp(), path.c_str()));
  if (!dir) return std::unexpected(fmt::format("list {}: {}", path, sftp_error_text(session)));
  std::vector<SftpListedFile> files;
  std::size_t seen = 0;
  while (true) {
    SftpAttributesPtr entry(sftp_readdir(session.sftp(), dir.get()));
    if (!entry) break;
    if (++seen > kSftpMaxListedEntries)
      return std::unexpected(fmt::format("list {}: the directory holds more than {} entries", path,
                                         kSftpMaxListedEntries));
    const std::string name = entry->name != nullptr ? entry->name : "";
    if (name == "." || name == "..") continue;
    if ((entry->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (entry->permissions & 0x4000) != 0) continue;
    files.push_back({attr_size(*entry), name, attr_modified(*entry)});
  }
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
    if (bytes.size() + static_cast<std::size_t>(got) > kSftpMaxWholeFileBytes)
      return std::unexpected(fmt::format("read {}: the file is larger than {} bytes", path, kSftpMaxWholeFileBytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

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
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(got))))
      return std::unexpected(fmt::format("read {}: the receiver stopped reading", path));
  }
}

}  // namespace sorbel
#undef TRY_TEXT

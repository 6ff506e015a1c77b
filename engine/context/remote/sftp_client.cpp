#include "engine/context/remote/sftp_client.h"

#include <fmt/format.h>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <memory>

#include "engine/base/bridge_module.h"
#include "engine/context/remote/putty_key.h"
#include "engine/context/remote/limits.h"
#include "engine/context/remote/ssh_bridge/ssh_bridge.h"
#include "engine/context/remote/ssh_host_keys.h"

// A step of the connect sequence whose failure text is returned as it is.
#define TRY_TEXT(expr)                                   \
  do {                                                   \
    if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

namespace sorbel {

class SftpSession {
 public:
  SftpSession(const SshBridge& bridge, SshSessionHandle* ssh, SftpHandle* sftp)
      : bridge_(bridge), ssh_(ssh), sftp_(sftp) {}
  const SshBridge& bridge() const { return bridge_; }
  SftpHandle* sftp() const { return sftp_; }
  // The SFTP status of the last request in words, with the SSH layer's text when it has one.
  std::string error_text() const { return bridge_.sftp_error_text(sftp_, ssh_); }

 private:
  const SshBridge& bridge_;
  SshSessionHandle* ssh_;
  SftpHandle* sftp_;
};

namespace {

// A bridge handle released by the bridge's own function.
template <class Handle, auto Member>
struct SshFree {
  const SshBridge* bridge = nullptr;
  void operator()(Handle* h) const { (bridge->*Member)(h); }
};

using SshSessionPtr = std::unique_ptr<SshSessionHandle, SshFree<SshSessionHandle, &SshBridge::session_free>>;
using SshKeyPtr = std::unique_ptr<SshKeyHandle, SshFree<SshKeyHandle, &SshBridge::key_free>>;
using SshChannelPtr = std::unique_ptr<SshChannelHandle, SshFree<SshChannelHandle, &SshBridge::channel_free>>;
using SftpPtr = std::unique_ptr<SftpHandle, SshFree<SftpHandle, &SshBridge::sftp_free>>;
using SftpDirPtr = std::unique_ptr<SftpDirHandle, SshFree<SftpDirHandle, &SshBridge::close_dir>>;
using SftpFilePtr = std::unique_ptr<SftpFileHandle, SshFree<SftpFileHandle, &SshBridge::close_file>>;

}  // namespace

namespace {

// What one connection holds, released in reverse order: the SFTP session (which owns the
// channel once started), the channel, the watch (stopped before libssh closes the socket), the
// SSH session.
struct OpenSsh {
  const SshBridge* bridge = nullptr;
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

std::expected<SshKeyPtr, std::string> decode_private_key(const SshBridge& bridge,
                                                         const SftpCredentials& credentials) {
  std::string text = *credentials.privateKey;
  if (is_putty_private_key(text)) {
    auto converted = putty_key_to_openssh(text, credentials.keyPassphrase);
    if (!converted) return std::unexpected(fmt::format("private key: {}", converted.error()));
    text = std::move(*converted);
  }
  // Never absent: without a passphrase the PEM decoder would ask for one on the terminal, which
  // would hang a headless run; the empty text makes an encrypted key fail instead.
  SshKeyHandle* raw = bridge.import_private_key(text, credentials.keyPassphrase.value_or(""));
  if (raw == nullptr) {
    return std::unexpected(std::string(
        "private key: the key text could not be read (not a supported key, or a wrong or missing "
        "passphrase)"));
  }
  return SshKeyPtr(raw, {&bridge});
}

// libssh is loaded with the first connection; a failure names the module file.
std::expected<void, std::string> load_ssh_bridge(OpenSsh& c) {
  auto bridge = bridge_table<SshBridge>("ssh");
  if (!bridge) return std::unexpected(bridge.error().message());
  c.bridge = *bridge;
  return {};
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

  const SshBridge& b = *c.bridge;
  c.ssh = SshSessionPtr(b.session_new(), {&b});
  if (!c.ssh) {
    ::close(fd);
    return std::unexpected(fmt::format("connect {}:{}: cannot create an SSH session", host, port));
  }
  // The watch owns every limit; libssh's own only guards against a watch that never fires.
  const long libssh_timeout = 24 * 3600;
  switch (b.configure(c.ssh.get(), fd, host, port, user, libssh_timeout)) {
    case 0: break;
    case 1:
      ::close(fd);
      return std::unexpected(fmt::format("connect {}:{}: {}", host, port, b.error_text(c.ssh.get())));
    default:
      return std::unexpected(fmt::format("connect {}:{}: {}", host, port, b.error_text(c.ssh.get())));
  }
  c.watch = std::make_unique<ConnectionWatch>(fd, deadline, c.limit, options.cancel);

  if (!b.connect(c.ssh.get())) {
    switch (c.watch->fired()) {
      case ConnectionWatch::Fired::ConnectLimit: return std::unexpected(timed_out);
      case ConnectionWatch::Fired::Cancelled:
        return std::unexpected(fmt::format("connect {}:{}: cancelled", host, port));
      default:
        return std::unexpected(fmt::format("connect {}:{}: {}", host, port, b.error_text(c.ssh.get())));
    }
  }
  std::string fingerprint_text, fingerprint_failure;
  std::expected<std::string, std::string> fingerprint =
      b.server_fingerprint(c.ssh.get(), &fingerprint_text, &fingerprint_failure)
          ? std::expected<std::string, std::string>(std::move(fingerprint_text))
          : std::unexpected(std::move(fingerprint_failure));
  if (!fingerprint) return std::unexpected(fmt::format("connect {}:{}: {}", host, port, fingerprint.error()));
  if (auto refusal = check_host_key_policy(*fingerprint, credentials.hostFingerprint,
                                           fmt::format("{}:{}", host, port))) {
    return std::unexpected(std::move(*refusal));
  }
  if (c.watch->fired() == ConnectionWatch::Fired::ConnectLimit) return std::unexpected(timed_out);
  c.watch->connected();

  SshAuthOutcome auth = SshAuthOutcome::Refused;
  if (credentials.privateKey) {
    auto key = decode_private_key(b, credentials);
    if (!key) return std::unexpected(std::move(key.error()));
    auth = b.auth_publickey(c.ssh.get(), user, key->get());
    if (auth == SshAuthOutcome::Error)
      return std::unexpected(c.explain(fmt::format("publickey auth: {}", b.error_text(c.ssh.get()))));
  } else if (credentials.password) {
    auth = b.auth_password(c.ssh.get(), user, *credentials.password);
    if (auth == SshAuthOutcome::Error)
      return std::unexpected(c.explain(fmt::format("password auth: {}", b.error_text(c.ssh.get()))));
  } else {
    return std::unexpected(std::string("no credentials: set a password or a private key"));
  }
  if (auth != SshAuthOutcome::Success)
    return std::unexpected(fmt::format("authentication failed for user '{}'{}", user, options.auth_failed_suffix));

  int step = 0;
  c.channel = SshChannelPtr(b.open_sftp_channel(c.ssh.get(), &step), {&b});
  if (!c.channel && step == 2)
    return std::unexpected(c.explain(fmt::format("request sftp subsystem: {}", b.error_text(c.ssh.get()))));
  if (!c.channel)
    return std::unexpected(c.explain(fmt::format("open channel: {}", b.error_text(c.ssh.get()))));
  return {};
}

class ChannelStream final : public SshChannelStream {
 public:
  explicit ChannelStream(OpenSsh& c) : c_(c) {}
  std::expected<std::size_t, std::string> read_some(char* data, std::size_t size) override {
    // A blocking read returns 0 only at the end of the channel, or spuriously while it stays
    // open; the latter is retried.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const SshBridge& b = *c_.bridge;
      const int got = b.channel_read(c_.channel.get(), data, static_cast<std::uint32_t>(size));
      if (got < 0) return std::unexpected(c_.explain(b.error_text(c_.ssh.get())));
      if (got > 0 || b.channel_ended(c_.channel.get()))
        return static_cast<std::size_t>(got);
    }
    return std::size_t{0};
  }
  std::expected<void, std::string> write_all(const char* data, std::size_t size) override {
    while (size > 0) {
      const SshBridge& b = *c_.bridge;
      const int wrote = b.channel_write(c_.channel.get(), data, static_cast<std::uint32_t>(size));
      if (wrote <= 0) return std::unexpected(c_.explain(b.error_text(c_.ssh.get())));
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
  TRY_TEXT(load_ssh_bridge(c));
  TRY_TEXT(open_sftp_channel(c, credentials, host, port, user, options));
  const SshBridge& b = *c.bridge;
  // The SFTP session takes the channel over and frees it with itself.
  SftpPtr sftp(b.sftp_start(c.ssh.get(), c.channel.release()), {&b});
  if (!sftp) return std::unexpected(c.explain(fmt::format("sftp session: {}", b.error_text(c.ssh.get()))));
  SftpSession session(b, c.ssh.get(), sftp.get());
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
  TRY_TEXT(load_ssh_bridge(c));
  TRY_TEXT(open_sftp_channel(c, credentials, host, port, user, options));
  ChannelStream stream(c);
  return body(stream);
}

std::expected<std::vector<SftpDirEntry>, std::string> sftp_read_dir(const std::string& path,
                                                                   SftpSession& session) {
  const SshBridge& b = session.bridge();
  SftpDirPtr dir(b.open_dir(session.sftp(), path), {&b});
  if (!dir) return std::unexpected(fmt::format("read_dir {}: {}", path, session.error_text()));
  std::vector<SftpDirEntry> entries;
  std::size_t seen = 0;
  SftpAttributes entry;
  while (b.read_dir(session.sftp(), dir.get(), &entry)) {
    if (++seen > kSftpMaxListedEntries)
      return std::unexpected(fmt::format("read_dir {}: the directory holds more than {} entries", path,
                                         kSftpMaxListedEntries));
    if (entry.name == "." || entry.name == "..") continue;
    entries.push_back({std::move(entry.name), entry.size, entry.modified, entry.permissions});
  }
  if (!b.dir_eof(dir.get())) return std::unexpected(fmt::format("read_dir {}: {}", path, session.error_text()));
  return entries;
}

std::expected<std::vector<SftpListedFile>, std::string> sftp_list_files(const std::string& path,
                                                                        SftpSession& session) {
  const SshBridge& b = session.bridge();
  SftpDirPtr dir(b.open_dir(session.sftp(), path), {&b});
  if (!dir) return std::unexpected(fmt::format("list {}: {}", path, session.error_text()));
  std::vector<SftpListedFile> files;
  std::size_t seen = 0;
  SftpAttributes entry;
  while (b.read_dir(session.sftp(), dir.get(), &entry)) {
    if (++seen > kSftpMaxListedEntries)
      return std::unexpected(fmt::format("list {}: the directory holds more than {} entries", path,
                                         kSftpMaxListedEntries));
    if (entry.name == "." || entry.name == "..") continue;
    if (entry.permissions && (*entry.permissions & 0x4000) != 0) continue;
    files.push_back({entry.size, entry.name, entry.modified});
  }
  if (!b.dir_eof(dir.get())) return std::unexpected(fmt::format("list {}: {}", path, session.error_text()));
  return files;
}

std::expected<SftpPathStat, std::string> sftp_stat_path(const std::string& path, SftpSession& session) {
  SftpAttributes attributes;
  if (!session.bridge().stat(session.sftp(), path, &attributes))
    return std::unexpected(fmt::format("stat {}: {}", path, session.error_text()));
  return SftpPathStat{attributes.size, attributes.modified};
}

std::expected<std::string, std::string> sftp_read_whole_file(const std::string& path,
                                                             SftpSession& session) {
  const SshBridge& b = session.bridge();
  SftpFilePtr file(b.open_read(session.sftp(), path), {&b});
  if (!file) return std::unexpected(fmt::format("open {}: {}", path, session.error_text()));
  std::string bytes;
  char buffer[32 * 1024];
  while (true) {
    const long long got = b.read_file(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::unexpected(fmt::format("read {}: {}", path, session.error_text()));
    if (got == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(got) > kSftpMaxWholeFileBytes)
      return std::unexpected(fmt::format("read {}: the file is larger than {} bytes", path, kSftpMaxWholeFileBytes));
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, std::string> sftp_read_file_chunks(
    const std::string& path, SftpSession& session,
    const std::function<bool(std::string_view)>& sink) {
  const SshBridge& b = session.bridge();
  SftpFilePtr file(b.open_read(session.sftp(), path), {&b});
  if (!file) return std::unexpected(fmt::format("open {}: {}", path, session.error_text()));
  char buffer[32 * 1024];
  while (true) {
    const long long got = b.read_file(file.get(), buffer, sizeof buffer);
    if (got < 0) return std::unexpected(fmt::format("read {}: {}", path, session.error_text()));
    if (got == 0) return {};
    if (!sink(std::string_view(buffer, static_cast<std::size_t>(got))))
      return std::unexpected(fmt::format("read {}: the receiver stopped reading", path));
  }
}

}  // namespace sorbel
#undef TRY_TEXT
